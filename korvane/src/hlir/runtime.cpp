/*
 * Runs a lowered graph on the host: load_llir copies the graph's nodes and edges into a graph of
 * native ops, set_data attaches float values to an input, execute runs every node in topological
 * order, and get_f32 reads an output's values. Every value lives in buffers, keyed by the runtime
 * node index rather than the tensor id. After execute, buffers holds only the outputs' entries. So
 * inputs must be set again before each execute, and get_f32 works only after one.
 */
#include "korvane/hlir/runtime.hpp"

#include <absl/container/flat_hash_set.h>

#include "checks.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::hlir {

// Reports zero and a fixed text without running the graph.
std::pair<std::size_t, std::string> NativeRuntime::profile(const op::LLIRGraph&, const DynMap&, std::size_t) {
  return {0, "0 ms"};
}

void NativeRuntime::load_llir(const op::LLIRGraph& llir) {
  graph::StableGraph<std::shared_ptr<NativeOp>> rebuilt;
  constexpr NodeIndex kNone = static_cast<NodeIndex>(-1);
  // Maps each LLIR node index to its index in the rebuilt graph; slots of removed nodes stay
  // kNone.
  std::vector<NodeIndex> index_of(llir.node_bound(), kNone);
  for (std::size_t i = 0; i < llir.node_bound(); ++i) {
    const auto n = static_cast<NodeIndex>(i);
    if (!llir.contains_node(n)) continue;
    const op::LLIROp& op = llir[n];
    std::shared_ptr<NativeOp> node_op;
    if (auto native = op.as_native()) {
      node_op = std::move(native);
    } else if (auto input = op.as_input()) {
      node_op = std::make_shared<Input>(input->node, input->label, input->dtype);
    } else if (auto output = op.as_output()) {
      node_op = std::make_shared<Output>(output->node);
    } else {
      // Any other kind of op is rejected through checks::unwrap_none.
      checks::unwrap_none();
    }
    index_of[n] = rebuilt.add_node(std::move(node_op));
  }
  for (std::size_t i = 0; i < llir.edge_bound(); ++i) {
    const auto endpoints = llir.edge_endpoints(static_cast<graph::EdgeIndex>(i));
    if (!endpoints) continue;
    // Both ends of a live edge are live nodes, so both have an index here.
    rebuilt.add_edge(index_of[endpoints->first], index_of[endpoints->second]);
  }
  // The old graph is replaced only once every node and edge has been rebuilt.
  graph = std::move(rebuilt);
}

void NativeRuntime::set_data(const frontend::tensor::GraphTensor& tensor, std::vector<float> values) {
  set_data(tensor.id, std::move(values));
}

void NativeRuntime::set_data(NodeIndex tensor_id, std::vector<float> values) {
  for (std::size_t i = 0; i < graph.node_bound(); ++i) {
    const auto n = static_cast<NodeIndex>(i);
    if (!graph.contains_node(n)) continue;
    const auto* input = graph[n]->as<Input>();
    // Matches on the tensor id held in the Input op, but stores the buffer under the runtime index
    // n, which is the key execute looks up.
    if (input != nullptr && input->node == tensor_id) {
      buffers.insert_or_assign(n, NativeData::f32s(std::move(values)));
      return;
    }
  }
  // Reached when no Input in the graph refers to the tensor.
  dorvik_error::panic(fmt::format("{} is not an Input node in the graph", graph::node_debug(tensor_id)));
}

void NativeRuntime::execute(const DynMap& dyn_map) {
  const auto order = graph.toposort();
  if (!order) checks::unwrap_failed(order.error().debug());
  for (NodeIndex n : *order) {
    const NativeOp& op = *graph[n];
    if (op.as<Input>() != nullptr) continue;
    if (op.as<Output>() != nullptr) {
      if (graph.in_degree(n) == 0) checks::unwrap_none();
      // An Output copies the buffer of its first source in for_each_source order; any further
      // sources are ignored.
      NodeIndex first = 0;
      bool seen = false;
      graph.for_each_source(n, [&](NodeIndex s) {
        if (!seen) first = s;
        seen = true;
      });
      const auto it = buffers.find(first);
      if (it == buffers.end()) checks::missing_key(graph::node_debug(first));
      NativeData copy = it->second;
      buffers.insert_or_assign(n, std::move(copy));
      continue;
    }
    std::vector<const NativeData*> operands;
    operands.reserve(graph.in_degree(n));
    // Operands follow for_each_source order, and each source must already hold a buffer; the
    // topological order ensures this unless an Input was never set.
    graph.for_each_source(n, [&](NodeIndex source) {
      const auto it = buffers.find(source);
      if (it == buffers.end()) checks::missing_key(graph::node_debug(source));
      operands.push_back(&it->second);
    });
    // The result is inserted only after op.execute returns, so the operand pointers are never held
    // across an insertion.
    NativeData result = op.execute(std::move(operands), dyn_map);
    buffers.insert_or_assign(n, std::move(result));
  }
  // Only the outputs' buffers stay.
  absl::erase_if(buffers, [&](const auto& entry) {
    const NodeIndex n = entry.first;
    return !graph.contains_node(n) || graph[n]->as<Output>() == nullptr;
  });
}

// Finds the Output whose tensor id is id and returns its f32 values; fails if none matches, if its
// buffer is absent because execute has not run, or if the buffer holds no f32s.
const std::vector<float>& NativeRuntime::get_f32(NodeIndex id) const {
  for (std::size_t i = 0; i < graph.node_bound(); ++i) {
    const auto n = static_cast<NodeIndex>(i);
    if (!graph.contains_node(n)) continue;
    const auto* output = graph[n]->as<Output>();
    if (output == nullptr || output->node != id) continue;
    const auto it = buffers.find(n);
    if (it == buffers.end()) checks::unwrap_none();
    const auto* values = it->second.as_f32();
    if (values == nullptr) dorvik_error::panic("explicit panic");
    return *values;
  }
  checks::unwrap_none();
}

}  // namespace korvane::hlir
