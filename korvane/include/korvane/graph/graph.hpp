#pragma once

// The tensor graph: one tensor computation as a directed acyclic graph whose
// nodes are primitive operators (`op::HLIROp`) and whose edges give each
// operator its operands (the sources of its incoming edges in ascending edge
// index). The compiler stores its intermediate results in the same graph.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/graph/stable_graph.hpp"
#include "korvane/op/op.hpp"
#include "korvane/shape/dtype.hpp"
#include "korvane/shape/expression.hpp"
#include "korvane/shape/tracker.hpp"

namespace korvane::frontend::tensor {
struct GraphTensor;
}  // namespace korvane::frontend::tensor

namespace korvane::graph {

using dtype::DType;
using shape::ShapeTracker;
using shape::expression::DynMap;
using shape::expression::Expression;

// One chunk of a tensor graph between graph breaks.
struct SubgraphDescriptor {
  // (the break's shape, the break node, the element type) per graph break
  // feeding the chunk.
  std::vector<std::tuple<ShapeTracker, NodeIndex, DType>> boundary_inputs;
  // The graph-break nodes this chunk feeds.
  std::vector<NodeIndex> boundary_outputs;
  // The op-graph nodes of the chunk (never a graph break).
  std::set<NodeIndex> nodes;
};

// Chunks whose normalised rule programs agree.
struct ChunkGroup {
  std::vector<std::size_t> members;  // chunk positions, ascending
  std::size_t representative = 0;    // the first member
};

using OpGraph = StableGraph<std::unique_ptr<op::HLIROp>>;

class Graph {
 public:
  // An empty graph: no nodes, empty lists, no templates, empty `dyn_map`.
  Graph() = default;
  // Tensor handles point at their graph: it neither copies nor moves.
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  Graph(Graph&&) = delete;
  Graph& operator=(Graph&&) = delete;

  // Adds the operator as a new node, then one edge from each input node to
  // it, in list order; returns the new node. Nothing is checked.
  NodeIndex add_op(std::unique_ptr<op::HLIROp> op, std::span<const NodeIndex> inputs = {});
  NodeIndex add_op(std::unique_ptr<op::HLIROp> op, std::initializer_list<NodeIndex> inputs) {
    return add_op(std::move(op), std::span<const NodeIndex>(inputs.begin(), inputs.size()));
  }
  template <typename T>
    requires std::derived_from<std::decay_t<T>, op::HLIROp>
  NodeIndex add_op(T&& op, std::initializer_list<NodeIndex> inputs = {}) {
    return add_op(std::make_unique<std::decay_t<T>>(std::forward<T>(op)), inputs);
  }
  template <typename T>
    requires std::derived_from<std::decay_t<T>, op::HLIROp>
  NodeIndex add_op(T&& op, std::span<const NodeIndex> inputs) {
    return add_op(std::make_unique<std::decay_t<T>>(std::forward<T>(op)), inputs);
  }

  // A new `Input` node (label `name`, dtype F32, `node` its own index) and a
  // one-dimensional F32 handle of `size` elements to it.
  frontend::tensor::GraphTensor named_tensor(std::string_view name, std::size_t size);

  // The operands of a node: the sources of its incoming edges in ascending
  // edge index; empty for a node without inputs or an unknown index.
  std::vector<NodeIndex> get_sources(NodeIndex node) const;

  // An `Iota` node producing expr(i) for i in [0, product of `shape`), expr
  // and the range simplified; the handle has `shape` and dtype Int.
  frontend::tensor::GraphTensor iota(Expression expr, std::span<const Expression> shape);
  frontend::tensor::GraphTensor iota(Expression expr, std::initializer_list<Expression> shape);

  OpGraph op_graph;
  std::vector<eqsat_utils::SerializedEGraph> egraphs;  // one per chunk group
  std::vector<SubgraphDescriptor> chunks;
  std::vector<ChunkGroup> chunk_groups;
  std::vector<std::unique_ptr<op::CustomOp>> custom_ops;  // always empty
  std::optional<std::vector<std::shared_ptr<op::EqsatOp>>> op_templates;
  DynMap dyn_map;  // always empty
};

}  // namespace korvane::graph
