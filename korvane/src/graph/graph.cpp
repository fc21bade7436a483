/*
 * Builds the high-level op graph. An added op becomes a node with one edge from each input, and a
 * named tensor is an F32 Input node wrapped in a GraphTensor that points back at this graph.
 */
#include "korvane/graph/graph.hpp"

#include "korvane/frontend/tensor.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::graph {

NodeIndex Graph::add_op(std::unique_ptr<op::HLIROp> op, std::span<const NodeIndex> inputs) {
  const NodeIndex node = op_graph.add_node(std::move(op));
  for (NodeIndex input : inputs) op_graph.add_edge(input, node);
  return node;
}

frontend::tensor::GraphTensor Graph::named_tensor(std::string_view name, std::size_t size) {
  const NodeIndex node = op_graph.add_node(std::make_unique<hlir::Input>(0, std::string(name), DType::F32));
  // The Input's own index exists only once add_node returns, so it is written back afterwards.
  op_graph[node]->as_mut<hlir::Input>()->node = node;
  frontend::tensor::GraphTensor t;
  t.shape = ShapeTracker(size);
  t.id = node;
  t.graph_ref = this;
  t.dtype = DType::F32;
  return t;
}

std::vector<NodeIndex> Graph::get_sources(NodeIndex node) const { return op_graph.sources(node); }

}  // namespace korvane::graph
