/*
 * Builds a low-level graph from a tensor graph without the rule engine and runs it on the native
 * interpreter. `lower_directly` sends each node through `lower_node`, which picks a lowering by
 * operator kind and fills the kernel's shape and stride fields from the node's recorded input
 * shape trackers. The graph's edges are then copied. `run_graph` marks the result as output, loads
 * the lowered graph into a `NativeRuntime`, sets the input values, executes with the graph's
 * dynamic map and reads the result back as floats.
 */
#pragma once

// Test support: lowers a tensor graph straight to a low-level graph, node for
// node, filling each operator's lowered-side fields from its graph-side
// fields exactly as its rule-engine term carries them (the rule engine is
// not involved). Lets the front end's expansions be run on the native
// interpreter.

#include <memory>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/runtime.hpp"
#include "korvane/op/op.hpp"

namespace korvane_test {

using korvane::graph::NodeIndex;
using korvane::op::LLIROp;
using korvane::shape::ShapeTracker;
using korvane::shape::expression::Expression;

// Copies a tracker's dimension or stride list into a plain vector, the form the lowered kernels'
// fields hold.
inline std::vector<Expression> list_of(const korvane::shape::tracker::DimList& l) { return {l.begin(), l.end()}; }

// The iteration shape comes from the first input alone. Each operand keeps its own strides, so a
// broadcast operand differs only in its stride list.
template <typename K>
LLIROp lower_binary(const K& k) {
  auto op = std::make_unique<K>();
  op->shape = list_of(k.input_shapes.at(0).dims);
  op->a_strides = list_of(k.input_shapes.at(0).strides);
  op->b_strides = list_of(k.input_shapes.at(1).strides);
  return LLIROp::create(std::move(op));
}

template <typename K>
LLIROp lower_unary(const K& k) {
  auto op = std::make_unique<K>();
  op->shape = list_of(k.input_shape.dims);
  op->strides = list_of(k.input_shape.strides);
  return LLIROp::create(std::move(op));
}

// The reduced dimension is removed from a copy of the tracker, giving the output's shape and
// strides. Its size and stride become the inner loop. Example: dims [2, 3] reduced over dim 1 give
// shape [2], iters 3, and that dimension's stride as iter_stride.
template <typename K>
LLIROp lower_reduce(const K& k) {
  ShapeTracker r = k.input_shape;
  r.remove_dim(k.dim);
  auto op = std::make_unique<K>();
  op->shape = list_of(r.dims);
  op->strides = list_of(r.strides);
  op->iters = k.input_shape.dims.at(k.dim);
  op->iter_stride = k.input_shape.strides.at(k.dim);
  return LLIROp::create(std::move(op));
}

// Kinds are tried in turn and the first match returns. Cast through Output carry the same fields
// on both sides and are copied whole; any other kind panics.
inline LLIROp lower_node(const korvane::op::HLIROp& node) {
  namespace h = korvane::hlir;
  if (const auto* k = node.as<h::Add>()) return lower_binary(*k);
  if (const auto* k = node.as<h::Mul>()) return lower_binary(*k);
  if (const auto* k = node.as<h::LessThan>()) return lower_binary(*k);
  if (const auto* k = node.as<h::Exp2>()) return lower_unary(*k);
  if (const auto* k = node.as<h::Log2>()) return lower_unary(*k);
  if (const auto* k = node.as<h::Sqrt>()) return lower_unary(*k);
  if (const auto* k = node.as<h::Recip>()) return lower_unary(*k);
  if (const auto* k = node.as<h::SumReduce>()) return lower_reduce(*k);
  if (const auto* k = node.as<h::MaxReduce>()) return lower_reduce(*k);
  // Input 0 is the index tensor and input 1 the data tensor.
  if (const auto* k = node.as<h::Gather>()) {
    auto op = std::make_unique<h::Gather>();
    op->index_shape = list_of(k->input_shapes.at(0).dims);
    op->index_strides = list_of(k->input_shapes.at(0).strides);
    op->data_shape = list_of(k->input_shapes.at(1).dims);
    op->data_strides = list_of(k->input_shapes.at(1).strides);
    return LLIROp::create(std::move(op));
  }
  if (const auto* k = node.as<h::Cast>()) return LLIROp::create(std::make_unique<h::Cast>(*k));
  if (const auto* k = node.as<h::Iota>()) return LLIROp::create(std::make_unique<h::Iota>(*k));
  if (const auto* k = node.as<h::Constant>()) return LLIROp::create(std::make_unique<h::Constant>(*k));
  if (const auto* k = node.as<h::Input>()) return LLIROp::create(std::make_unique<h::Input>(*k));
  if (const auto* k = node.as<h::Output>()) return LLIROp::create(std::make_unique<h::Output>(*k));
  dorvik_error::panic("no direct lowering for this node");
}

inline korvane::op::LLIRGraph lower_directly(const korvane::graph::Graph& g) {
  korvane::op::LLIRGraph out;
  for (NodeIndex n : g.op_graph.node_indices()) out.add_node(lower_node(*g.op_graph[n]));
  // Endpoints are passed through unchanged, so nodes must be added in the order node_indices
  // visits them for each index to name the same operator.
  for (auto e : g.op_graph.edge_indices()) {
    const auto [s, t] = *g.op_graph.edge_endpoints(e);
    out.add_edge(s, t);
  }
  return out;
}

// Marks `result` as the output, lowers the graph, feeds the inputs in order
// and returns the result's values.
inline std::vector<float> run_graph(korvane::graph::Graph& g,
                                    const std::vector<std::pair<korvane::frontend::GraphTensor, std::vector<float>>>& inputs,
                                    const korvane::frontend::GraphTensor& result) {
  result.output();
  korvane::hlir::NativeRuntime rt;
  rt.load_llir(lower_directly(g));
  for (const auto& [t, values] : inputs) rt.set_data(t, values);
  rt.execute(g.dyn_map);
  return rt.get_f32(result.id);
}

}  // namespace korvane_test
