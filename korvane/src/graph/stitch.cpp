// Chunk remapping and stitching of lowered chunk graphs.

#include "korvane/graph/stitch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "korvane/hlir/ops.hpp"
#include "search_checks.hpp"

namespace korvane::graph {

namespace {

// Null when the op graph holds no weight at `n` or when its op is not an Input.
const hlir::Input* input_at(const Graph& graph, NodeIndex n) {
  const auto* w = graph.op_graph.node_weight(n);
  return w == nullptr ? nullptr : (*w)->as<hlir::Input>();
}

const hlir::Output* output_at(const Graph& graph, NodeIndex n) {
  const auto* w = graph.op_graph.node_weight(n);
  return w == nullptr ? nullptr : (*w)->as<hlir::Output>();
}

// Reports both counts as strings through `checks::assert_eq_failed` when they differ. The pairing
// loops that follow index the target list with the rep list's positions, so they depend on this
// check.
void expect_same_count(std::string_view what, std::size_t rep, std::size_t target) {
  if (rep != target) {
    checks::assert_eq_failed(fmt::format("{} count mismatch: rep has {}, target has {}", what, rep, target),
                             std::to_string(rep), std::to_string(target));
  }
}

}  // namespace

// Maps rep's node indices to target's. Boundary inputs and outputs go first, then inputs read by
// only one chunk, then internal outputs. The output step skips keys and values that the earlier
// steps already placed, so the order of the steps matters.
ChunkRemaps build_chunk_remaps(const SubgraphDescriptor& rep, const SubgraphDescriptor& target, const Graph& graph) {
  ChunkRemaps out;
  IndexRemap& nodes = out.nodes;

  // Boundary inputs and outputs, by position.
  for (std::size_t i = 0; i < std::min(rep.boundary_inputs.size(), target.boundary_inputs.size()); ++i) {
    nodes[std::get<1>(rep.boundary_inputs[i])] = std::get<1>(target.boundary_inputs[i]);
  }
  for (std::size_t i = 0; i < std::min(rep.boundary_outputs.size(), target.boundary_outputs.size()); ++i) {
    nodes[rep.boundary_outputs[i]] = target.boundary_outputs[i];
  }

  // Inputs only one of the two chunks reads, paired in ascending order;
  // inputs both read are shared and stay.
  auto inputs_of = [&](const SubgraphDescriptor& c) {
    std::vector<NodeIndex> v;
    for (NodeIndex n : c.nodes) {
      if (input_at(graph, n) != nullptr) v.push_back(n);
    }
    return v;  // ascending: `nodes` is ordered
  };
  // `std::set_difference` needs both ranges sorted. That holds only because `inputs_of` keeps the
  // ascending order of `nodes`.
  const auto rep_inputs = inputs_of(rep);
  const auto target_inputs = inputs_of(target);
  std::vector<NodeIndex> rep_only;
  std::vector<NodeIndex> target_only;
  // Example: rep inputs {2,3,7} and target inputs {2,4,8} give rep_only {3,7} and target_only
  // {4,8}, so 3→4 and 7→8. Input 2 is shared and gets no entry.
  std::set_difference(rep_inputs.begin(), rep_inputs.end(), target_inputs.begin(), target_inputs.end(),
                      std::back_inserter(rep_only));
  std::set_difference(target_inputs.begin(), target_inputs.end(), rep_inputs.begin(), rep_inputs.end(),
                      std::back_inserter(target_only));
  expect_same_count("Chunk-specific input", rep_only.size(), target_only.size());
  // The i-th rep-only input is paired with the i-th target-only input. A key already set by the
  // boundary step is overwritten here.
  for (std::size_t i = 0; i < rep_only.size(); ++i) nodes[rep_only[i]] = target_only[i];

  // Outputs inside the chunks, by the node they deliver.
  std::vector<std::size_t> rep_outputs;
  for (NodeIndex n : rep.nodes) {
    // The collected value is `o->node`, the node the Output delivers, not the Output node itself.
    // Outputs whose delivered node is already a key are left out.
    if (const auto* o = output_at(graph, n); o != nullptr && !nodes.contains(o->node)) rep_outputs.push_back(o->node);
  }
  absl::flat_hash_set<std::size_t> mapped_values;
  // Every image already in the map. Target outputs that deliver one of these are skipped,
  // mirroring the key test on the rep side.
  for (const auto& [k, v] : nodes) mapped_values.insert(v);
  std::vector<std::size_t> target_outputs;
  for (NodeIndex n : target.nodes) {
    if (const auto* o = output_at(graph, n); o != nullptr && !mapped_values.contains(o->node)) {
      target_outputs.push_back(o->node);
    }
  }
  // Sorting both lists pairs the outputs by ascending delivered node.
  std::sort(rep_outputs.begin(), rep_outputs.end());
  std::sort(target_outputs.begin(), target_outputs.end());
  expect_same_count("Internal Output node", rep_outputs.size(), target_outputs.size());
  for (std::size_t i = 0; i < rep_outputs.size(); ++i) {
    // Equal pairs are skipped, so the map holds no identity entries. For example, rep [10,12] and
    // target [10,30] add only 12→30.
    if (rep_outputs[i] != target_outputs[i]) nodes[rep_outputs[i]] = target_outputs[i];
  }

  // Custom operators: no tensor-graph node type stands for one, so both
  // lists are empty and the map stays empty.
  const std::vector<std::size_t> rep_custom;
  const std::vector<std::size_t> target_custom;
  expect_same_count("CustomOpKind", rep_custom.size(), target_custom.size());

  // Only `out.nodes` is filled here.
  return out;
}

// Rewrites each Input or Output op whose `node` is a key of `map` into a new op that carries the
// mapped index. A rewritten Input keeps its label and dtype. Node indices, edges and all other ops
// are left as they were.
void remap_llir_io_nodes(op::LLIRGraph& llir, const IndexRemap& map) {
  if (map.empty()) return;
  for (NodeIndex n : llir.node_indices()) {
    op::LLIROp& slot = llir[n];
    if (auto in = slot.as_input()) {
      if (auto it = map.find(in->node); it != map.end()) {
        slot = op::LLIROp::create(std::make_unique<hlir::Input>(it->second, in->label, in->dtype));
      }
    } else if (auto out = slot.as_output()) {
      if (auto it = map.find(out->node); it != map.end()) {
        slot = op::LLIROp::create(std::make_unique<hlir::Output>(it->second));
      }
    }
  }
}

}  // namespace korvane::graph

namespace korvane::eqsat_utils {

using graph::NodeIndex;

namespace {

// Writes the bytes as given, with no newline added, so callers end their messages with "\n".
void warn(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Merges the chunk graphs in `graphs` order. `chunks` is used only to collect the boundary sets. A
// chunk that reads a boundary value must come after the chunk that produces it; otherwise the read
// is only warned about, and the edges leaving that Input are dropped.
op::LLIRGraph stitch_llir_graphs(std::span<const op::LLIRGraph> graphs,
                                 std::span<const graph::SubgraphDescriptor> chunks) {
  absl::flat_hash_set<std::size_t> boundary_out;
  absl::flat_hash_set<std::size_t> boundary_in;
  // The union of every chunk's boundary values, keyed by the value's node index, not by any
  // chunk-local node.
  for (const auto& c : chunks) {
    for (NodeIndex b : c.boundary_outputs) boundary_out.insert(b);
    for (const auto& entry : c.boundary_inputs) boundary_in.insert(std::get<1>(entry));
  }

  op::LLIRGraph stitched;
  // Maps a boundary value to the stitched node that computes it. It is a `std::map` so that the
  // warning below lists the keys in ascending order.
  std::map<std::size_t, NodeIndex> boundary_producers;
  // Non-boundary Inputs that read the same node share one stitched node, even across chunks.
  absl::flat_hash_map<std::size_t, NodeIndex> input_table;

  constexpr NodeIndex kUnmapped = static_cast<NodeIndex>(-1);
  std::vector<NodeIndex> this_map;  // chunk node -> stitched node, kUnmapped when none
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    const op::LLIRGraph& g = graphs[i];
    // Reset for each chunk and sized to `node_bound` so that indices of removed nodes still fit.
    this_map.assign(g.node_bound(), kUnmapped);
    // Live node indices of the chunk graph, ascending.
    const auto each_node = [&g](auto&& f) {
      for (std::size_t k = 0; k < g.node_bound(); ++k) {
        if (g.contains_node(static_cast<NodeIndex>(k))) f(static_cast<NodeIndex>(k));
      }
    };

    // Nodes.
    each_node([&](NodeIndex n) {
      const op::LLIROp& op = g[n];
      // Boundary Outputs are dropped. Their producer stands in for them through
      // `boundary_producers`.
      if (auto out = op.as_output(); out && boundary_out.contains(out->node)) return;
      auto in = op.as_input();
      // Boundary Inputs are mapped in the third pass, after this chunk's producers are recorded.
      if (in && boundary_in.contains(in->node)) return;
      if (in) {
        if (auto it = input_table.find(in->node); it != input_table.end()) {
          this_map[n] = it->second;
          return;
        }
      }
      const NodeIndex added = stitched.add_node(op);
      this_map[n] = added;
      // Only the first Input for a value is recorded, so later chunks reuse it.
      if (in) input_table[in->node] = added;
    });

    // Producers of boundary values.
    each_node([&](NodeIndex n) {
      auto out = g[n].as_output();
      if (!out || !boundary_out.contains(out->node)) return;
      const auto incoming = g.incoming_edges(n);
      // Only an empty incoming list is rejected. With several incoming edges, the source of the
      // last one is used.
      if (incoming.empty()) dorvik_error::panic("Boundary Output must have exactly one input");
      const NodeIndex source = g.edge_endpoints(incoming.back())->first;
      // The source is unmapped when the first pass skipped it. For example, a boundary Input wired
      // straight to a boundary Output leaves the source unmapped, because boundary Inputs are
      // mapped only in the third pass.
      if (this_map[source] != kUnmapped) {
        // A later chunk that produces the same value overwrites the earlier producer.
        boundary_producers[out->node] = this_map[source];
      } else {
        warn(fmt::format("[stitch] WARNING: chunk {}: boundary Output node={} predecessor {} not in this_map!\n", i,
                         out->node, source));
      }
    });

    // Consumers of boundary values.
    each_node([&](NodeIndex n) {
      auto in = g[n].as_input();
      if (!in || !boundary_in.contains(in->node)) return;
      if (auto it = boundary_producers.find(in->node); it != boundary_producers.end()) {
        // The consumer takes the producer's stitched node, so its outgoing edges attach directly
        // to the producer.
        this_map[n] = it->second;
      } else {
        warn(fmt::format("[stitch] WARNING: chunk {}: boundary Input node={} has no producer in boundary_producers!\n",
                         i, in->node));
        std::vector<std::size_t> keys;
        for (const auto& [k, v] : boundary_producers) keys.push_back(k);
        warn(fmt::format("[stitch]   available producers: [{}]\n", fmt::join(keys, ", ")));
      }
    });

    // Edges, in the chunk graph's edge order, so operand order is kept.
    for (std::size_t k = 0; k < g.edge_bound(); ++k) {
      const auto endpoints = g.edge_endpoints(static_cast<graph::EdgeIndex>(k));
      if (!endpoints) continue;
      const NodeIndex s = this_map[endpoints->first];
      const NodeIndex t = this_map[endpoints->second];
      // Edges that touch dropped boundary Outputs are skipped. So are edges whose two ends
      // collapse onto one stitched node, which would otherwise become self-loops.
      if (s == kUnmapped || t == kUnmapped || s == t) continue;
      stitched.add_edge(s, t);
    }
  }
  return stitched;
}

}  // namespace korvane::eqsat_utils
