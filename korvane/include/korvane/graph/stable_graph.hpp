#pragma once

// A directed graph whose node and edge indices stay valid when other nodes or
// edges are removed. Removed slots stay vacant and are never reused, so an
// index names the same node for the life of the graph. Edges carry no value.
//
// The incoming and outgoing edges of a node are kept in ascending edge index,
// which is the order in which they were added; the tensor compiler reads the
// operands of a node in that order.

#include <fmt/format.h>

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorvik_error/panic.hpp"

namespace korvane::graph {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

// Debug form of a node index, e.g. "NodeIndex(3)".
inline std::string node_debug(NodeIndex n) { return fmt::format("NodeIndex({})", n); }

// A topological sort met a cycle; `node` lies on it.
struct Cycle {
  NodeIndex node = 0;
  std::string debug() const { return fmt::format("Cycle({})", node_debug(node)); }
  bool operator==(const Cycle&) const = default;
};

template <typename N>
class StableGraph {
 public:
  StableGraph() = default;

  std::size_t node_count() const noexcept { return node_count_; }
  std::size_t edge_count() const noexcept { return edge_count_; }
  // One past the largest node / edge index ever handed out.
  std::size_t node_bound() const noexcept { return nodes_.size(); }
  std::size_t edge_bound() const noexcept { return edges_.size(); }

  NodeIndex add_node(N weight) {
    nodes_.push_back(NodeSlot{std::optional<N>(std::move(weight)), {}, {}});
    ++node_count_;
    return static_cast<NodeIndex>(nodes_.size() - 1);
  }

  // Adds an edge from `source` to `target`. Both must be live nodes.
  EdgeIndex add_edge(NodeIndex source, NodeIndex target) {
    require_node(source);
    require_node(target);
    const auto e = static_cast<EdgeIndex>(edges_.size());
    edges_.push_back(EdgeSlot{source, target, true});
    nodes_[source].out.push_back(e);
    nodes_[target].in.push_back(e);
    ++edge_count_;
    return e;
  }

  bool contains_node(NodeIndex n) const noexcept { return n < nodes_.size() && nodes_[n].weight.has_value(); }
  bool contains_edge(EdgeIndex e) const noexcept { return e < edges_.size() && edges_[e].live; }

  // The weight of a live node, or null.
  N* node_weight(NodeIndex n) noexcept { return contains_node(n) ? &*nodes_[n].weight : nullptr; }
  const N* node_weight(NodeIndex n) const noexcept { return contains_node(n) ? &*nodes_[n].weight : nullptr; }

  // The weight of a live node; a vacant or unknown index is an invariant failure.
  N& operator[](NodeIndex n) {
    require_node(n);
    return *nodes_[n].weight;
  }
  const N& operator[](NodeIndex n) const {
    require_node(n);
    return *nodes_[n].weight;
  }

  // Removes a node and every edge touching it; returns its weight, or nothing
  // when the index is not a live node.
  std::optional<N> remove_node(NodeIndex n) {
    if (!contains_node(n)) return std::nullopt;
    // Copies: remove_edge edits the lists.
    const EdgeList in = nodes_[n].in;
    const EdgeList out = nodes_[n].out;
    for (EdgeIndex e : in) remove_edge(e);
    for (EdgeIndex e : out) remove_edge(e);
    std::optional<N> weight = std::move(nodes_[n].weight);
    nodes_[n].weight.reset();
    --node_count_;
    return weight;
  }

  // Removes an edge; false when it is not live.
  bool remove_edge(EdgeIndex e) {
    if (!contains_edge(e)) return false;
    EdgeSlot& slot = edges_[e];
    slot.live = false;
    erase_from(nodes_[slot.source].out, e);
    erase_from(nodes_[slot.target].in, e);
    --edge_count_;
    return true;
  }

  // (source, target) of a live edge.
  std::optional<std::pair<NodeIndex, NodeIndex>> edge_endpoints(EdgeIndex e) const {
    if (!contains_edge(e)) return std::nullopt;
    return std::pair{edges_[e].source, edges_[e].target};
  }

  // Live node indices, ascending.
  std::vector<NodeIndex> node_indices() const {
    std::vector<NodeIndex> out;
    out.reserve(node_count_);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].weight.has_value()) out.push_back(static_cast<NodeIndex>(i));
    }
    return out;
  }

  // Live edge indices, ascending.
  std::vector<EdgeIndex> edge_indices() const {
    std::vector<EdgeIndex> out;
    out.reserve(edge_count_);
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      if (edges_[i].live) out.push_back(static_cast<EdgeIndex>(i));
    }
    return out;
  }

  // Incoming / outgoing edges of a node in ascending edge index; empty for an
  // index that is not a live node.
  std::vector<EdgeIndex> incoming_edges(NodeIndex n) const {
    return contains_node(n) ? std::vector<EdgeIndex>(nodes_[n].in.begin(), nodes_[n].in.end())
                            : std::vector<EdgeIndex>{};
  }
  std::vector<EdgeIndex> outgoing_edges(NodeIndex n) const {
    return contains_node(n) ? std::vector<EdgeIndex>(nodes_[n].out.begin(), nodes_[n].out.end())
                            : std::vector<EdgeIndex>{};
  }

  // Number of incoming / outgoing edges; 0 for an index that is not a live
  // node.
  std::size_t in_degree(NodeIndex n) const { return contains_node(n) ? nodes_[n].in.size() : 0; }
  std::size_t out_degree(NodeIndex n) const { return contains_node(n) ? nodes_[n].out.size() : 0; }

  // Calls f(source) for each incoming edge / f(target) for each outgoing
  // edge, in ascending edge index, as `sources` / `targets` list them.
  template <typename F>
  void for_each_source(NodeIndex n, F&& f) const {
    if (!contains_node(n)) return;
    for (EdgeIndex e : nodes_[n].in) f(edges_[e].source);
  }
  template <typename F>
  void for_each_target(NodeIndex n, F&& f) const {
    if (!contains_node(n)) return;
    for (EdgeIndex e : nodes_[n].out) f(edges_[e].target);
  }

  // Sources of the incoming edges / targets of the outgoing edges, in
  // ascending edge index (a node reached twice appears twice).
  std::vector<NodeIndex> sources(NodeIndex n) const {
    std::vector<NodeIndex> out;
    if (!contains_node(n)) return out;
    out.reserve(nodes_[n].in.size());
    for (EdgeIndex e : nodes_[n].in) out.push_back(edges_[e].source);
    return out;
  }
  std::vector<NodeIndex> targets(NodeIndex n) const {
    std::vector<NodeIndex> out;
    if (!contains_node(n)) return out;
    out.reserve(nodes_[n].out.size());
    for (EdgeIndex e : nodes_[n].out) out.push_back(edges_[e].target);
    return out;
  }

  // Every live node after all sources of its incoming edges: the reverse of
  // the depth-first finishing order, the searches started from each not yet
  // visited node in ascending index order and following outgoing edges in
  // edge order. A cycle gives the first node found to close one.
  std::expected<std::vector<NodeIndex>, Cycle> toposort() const {
    enum : std::uint8_t { kNew = 0, kOpen = 1, kDone = 2 };
    std::vector<std::uint8_t> state(nodes_.size(), kNew);
    std::vector<NodeIndex> finished;
    finished.reserve(node_count_);
    std::vector<std::pair<NodeIndex, std::size_t>> stack;
    for (std::size_t start = 0; start < nodes_.size(); ++start) {
      if (!nodes_[start].weight.has_value() || state[start] != kNew) continue;
      stack.emplace_back(static_cast<NodeIndex>(start), 0);
      state[start] = kOpen;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const EdgeList& out = nodes_[node].out;
        if (next < out.size()) {
          const NodeIndex target = edges_[out[next]].target;
          ++next;
          if (state[target] == kOpen) return std::unexpected(Cycle{target});
          if (state[target] == kNew) {
            state[target] = kOpen;
            stack.emplace_back(target, 0);
          }
        } else {
          state[node] = kDone;
          finished.push_back(node);
          stack.pop_back();
        }
      }
    }
    std::reverse(finished.begin(), finished.end());
    return finished;
  }

 private:
  // Tensor-graph nodes have few operands and consumers: lists of up to
  // four edges live in the slot itself.
  using EdgeList = absl::InlinedVector<EdgeIndex, 4>;

  struct NodeSlot {
    std::optional<N> weight;
    EdgeList in;
    EdgeList out;
  };
  struct EdgeSlot {
    NodeIndex source;
    NodeIndex target;
    bool live;
  };

  void require_node(NodeIndex n) const {
    if (!contains_node(n)) {
      dorvik_error::panic(fmt::format("{} is not a node of the graph (node bound {})", node_debug(n), nodes_.size()));
    }
  }

  static void erase_from(EdgeList& list, EdgeIndex e) {
    const auto it = std::lower_bound(list.begin(), list.end(), e);
    if (it != list.end() && *it == e) list.erase(it);
  }

  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
};

}  // namespace korvane::graph
