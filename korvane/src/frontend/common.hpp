#pragma once

// Helpers shared by the front-end operations.

#include <fmt/format.h>

#include <memory>
#include <string>

#include "../hlir/checks.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::frontend::tensor::detail {

// The result handle of most operations: the first operand's contiguous shape,
// the given node, the first operand's graph and dtype.
inline GraphTensor contiguous_result(const GraphTensor& first, NodeIndex node) {
  GraphTensor out;
  out.shape = first.shape.contiguous();
  out.id = node;
  out.graph_ref = first.graph_ref;
  out.dtype = first.dtype;
  return out;
}

// A handle with no dims to a node of `g`.
inline GraphTensor scalar_handle(graph::Graph* g, NodeIndex node, DType dtype) {
  GraphTensor out;
  out.shape = ShapeTracker();
  out.id = node;
  out.graph_ref = g;
  out.dtype = dtype;
  return out;
}

// The constant v broadcast to x's shape and cast to x's dtype: a `Constant`
// node, a `Cast` node unless x is F32, and x's dims appended as broadcast
// dims.
inline GraphTensor broadcast_constant(const GraphTensor& x, float v) {
  graph::Graph& g = x.graph();
  const NodeIndex c = g.add_op(std::make_unique<hlir::Constant>(v));
  return scalar_handle(&g, c, dtype::DType::F32).cast(x.dtype).expand_rhs(x.shape);
}

// A two-input node (Add, Mul, LessThan) over a and b.
template <typename K>
NodeIndex add_binary_node(const GraphTensor& a, const GraphTensor& b) {
  auto op = std::make_unique<K>();
  op->input_shapes = {a.shape, b.shape};
  return a.graph().add_op(std::move(op), {a.id, b.id});
}

// A one-input element-wise node (Exp2, Log2, Sqrt, Recip) over x.
template <typename K>
GraphTensor unary_node(const GraphTensor& x) {
  auto op = std::make_unique<K>();
  op->input_shape = x.shape;
  const NodeIndex node = x.graph().add_op(std::move(op), {x.id});
  return contiguous_result(x, node);
}

inline std::string dims_text(std::span<const Expression> dims) { return hlir::expr_list_debug(dims); }

}  // namespace korvane::frontend::tensor::detail
