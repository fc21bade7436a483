// Search-space building: templates, the split at graph breaks, and the
// engine passes per chunk group.

#include "korvane/graph/search_space.hpp"

#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <typeinfo>
#include <set>
#include <string>
#include <utility>

#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/graph/search.hpp"
#include "korvane/hlir/ops.hpp"
#include "search_checks.hpp"

namespace korvane::graph {

std::string GraphBreak::debug() const { return fmt::format("GraphBreak {{ shape: {} }}", shape.to_string()); }

std::string GraphBreak::to_eqsat(std::span<const op::EqsatInput>) const {
  // split_at_graph_breaks leaves breaks out of every chunk's node set, so translating one panics.
  dorvik_error::panic("a GraphBreak has no rule-engine term: it belongs to no chunk");
}

OpTemplates make_op_templates() {
  using namespace hlir;
  OpTemplates ops;
  // Nineteen templates, one per kind. same_kinds compares other lists against this one position by
  // position, so the order here is part of the contract.
  ops.reserve(19);
  ops.push_back(std::make_shared<Input>(0, std::string(), DType::F32));
  ops.push_back(std::make_shared<Output>(0));
  ops.push_back(std::make_shared<CustomOpKind>(0, DType::F32));
  ops.push_back(std::make_shared<Constant>(0.0f));
  ops.push_back(std::make_shared<Cast>(Expression(), DType::F32));
  ops.push_back(std::make_shared<Iota>(Expression(), Expression()));
  ops.push_back(std::make_shared<Exp2>());
  ops.push_back(std::make_shared<Log2>());
  ops.push_back(std::make_shared<Sin>());
  ops.push_back(std::make_shared<Recip>());
  ops.push_back(std::make_shared<Sqrt>());
  ops.push_back(std::make_shared<Add>());
  ops.push_back(std::make_shared<Mul>());
  ops.push_back(std::make_shared<Mod>());
  ops.push_back(std::make_shared<LessThan>());
  ops.push_back(std::make_shared<Gather>());
  ops.push_back(std::make_shared<Scatter>());
  ops.push_back(std::make_shared<SumReduce>());
  ops.push_back(std::make_shared<MaxReduce>());
  return ops;
}

namespace {

const GraphBreak* break_at(const Graph& graph, NodeIndex n) {
  // Null when the node is absent or holds another op type; input_at below works the same way.
  const auto* w = graph.op_graph.node_weight(n);
  return w == nullptr ? nullptr : (*w)->as<GraphBreak>();
}

const hlir::Input* input_at(const Graph& graph, NodeIndex n) {
  const auto* w = graph.op_graph.node_weight(n);
  return w == nullptr ? nullptr : (*w)->as<hlir::Input>();
}

std::string engine_error_debug(const eqsat_utils::EngineError& e) {
  // Maps the error kind's enum value to its name; a value past the table prints "?".
  static constexpr const char* kinds[] = {"Parse", "Type", "Unknown", "Arity", "Duplicate", "Unbound", "Run"};
  const auto k = static_cast<std::size_t>(e.kind);
  return fmt::format("Error {{ kind: {}, message: {} }}", k < std::size(kinds) ? kinds[k] : "?",
                     hlir::quoted_debug(e.message));
}

// One list of the templates of every search space, their sort names and the
// engine states with their two preludes run: built once per process, never
// changed afterwards. What a kind declares to the rule engine (constructor,
// rules, cleanup flag) depends only on its kind, never on field values, so
// any list of the same kinds in the same order shares them.
struct StandardKinds {
  OpTemplates ops;
  std::vector<std::string> names;  // sort name of each template
  std::optional<eqsat_utils::PreparedPreludes> preludes;  // none when the engine rejects them
};

const StandardKinds& standard_kinds() {
  // Built on the first call under the language's thread-safe static initialisation and never
  // deleted, so references to it stay valid for the rest of the process.
  static const StandardKinds* kinds = [] {
    auto* k = new StandardKinds{make_op_templates(), {}, std::nullopt};
    for (const auto& op : k->ops) k->names.push_back(op->sort().name);
    // When the engine rejects the preludes, preludes stays empty and run_or_fail takes the full
    // path.
    if (auto prepared = eqsat_utils::prepare_preludes(k->ops, false)) k->preludes = std::move(*prepared);
    return k;
  }();
  return *kinds;
}

bool same_kinds(std::span<const std::shared_ptr<op::EqsatOp>> ops, const StandardKinds& standard) {
  // Requires the same length and, at each position, the same dynamic type; a null entry never
  // matches.
  if (ops.size() != standard.ops.size()) return false;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == nullptr || typeid(*ops[i]) != typeid(*standard.ops[i])) return false;
  }
  return true;
}

eqsat_utils::SerializedEGraph run_or_fail(const std::string& program, const std::string& root, const OpTemplates& ops,
                                          bool cleanup) {
  const StandardKinds& standard = standard_kinds();
  // The prepared preludes serve only runs without cleanup over the standard kinds; anything else
  // runs the engine with its own templates.
  const bool prepared = !cleanup && standard.preludes && same_kinds(ops, standard);
  auto egraph = prepared ? eqsat_utils::run_eqsat(program, root, *standard.preludes)
                         : eqsat_utils::run_eqsat(program, root, ops, cleanup);
  // An engine failure panics with its kind and quoted message.
  if (!egraph) checks::unwrap_failed(engine_error_debug(egraph.error()));
  return std::move(*egraph);
}

}  // namespace

// Lets lowering reuse the shared names instead of collecting them per call; returns null for any
// other list.
const std::vector<std::string>* standard_template_names(std::span<const std::shared_ptr<op::EqsatOp>> templates) {
  const StandardKinds& standard = standard_kinds();
  return same_kinds(templates, standard) ? &standard.names : nullptr;
}

std::vector<SubgraphDescriptor> split_at_graph_breaks(const Graph& graph) {
  const auto& g = graph.op_graph;

  // The breaks, in ascending node order.
  std::set<NodeIndex> breaks;
  for (NodeIndex n : g.node_indices()) {
    if (break_at(graph, n) != nullptr) breaks.insert(n);
  }
  // Without breaks, the whole graph is one chunk with no boundary.
  if (breaks.empty()) {
    SubgraphDescriptor all;
    for (NodeIndex n : g.node_indices()) all.nodes.insert(n);
    return {std::move(all)};
  }
  for (NodeIndex b : breaks) {
    // A break needs an operand, since boundary building reads its first source.
    if (g.sources(b).empty()) dorvik_error::panic("GraphBreak must have exactly one input");
  }

  auto topo = g.toposort();
  // Chunk numbers below follow topological order, so a cycle panics with the sort's error.
  if (!topo) dorvik_error::panic(fmt::format("HLIR graph has a cycle: {}", topo.error().debug()));

  // Break numbers in topological order.
  absl::flat_hash_map<NodeIndex, std::size_t> number;
  for (NodeIndex n : *topo) {
    // Taking number.size() before the insertion numbers the breaks 0, 1, 2 and so on in
    // topological order.
    if (breaks.contains(n)) number.emplace(n, number.size());
  }
  const std::size_t n_chunks = breaks.size() + 1;

  // Each node lands in the chunk after the last break above it.
  absl::flat_hash_map<NodeIndex, std::size_t> chunk_of;
  for (NodeIndex n : *topo) {
    if (breaks.contains(n)) continue;
    // A node with no break above it stays in chunk 0. Break k as a source gives at least chunk k +
    // 1, and other sources pass down their own chunk. For example, a node reading break 0 and a
    // chunk-2 node lands in chunk 2.
    std::size_t c = 0;
    for (NodeIndex s : g.sources(n)) {
      if (breaks.contains(s)) {
        c = std::max(c, number.at(s) + 1);
      } else if (auto it = chunk_of.find(s); it != chunk_of.end()) {
        c = std::max(c, it->second);
      }
    }
    chunk_of[n] = c;
  }

  std::vector<std::set<NodeIndex>> sets(n_chunks);
  for (NodeIndex n : *topo) {
    // Breaks belong to no chunk; Inputs are placed separately below.
    if (breaks.contains(n) || input_at(graph, n) != nullptr) continue;
    if (auto it = chunk_of.find(n); it != chunk_of.end()) sets[it->second].insert(n);
  }

  // Inputs go into every chunk that reads them.
  for (NodeIndex n : g.node_indices()) {
    if (input_at(graph, n) == nullptr) continue;
    std::set<std::size_t> readers;
    for (NodeIndex t : g.targets(n)) {
      if (breaks.contains(t)) {
        // A break k that reads the Input places it in chunk k + 1.
        readers.insert(number.at(t) + 1);
      } else if (auto it = chunk_of.find(t); it != chunk_of.end()) {
        readers.insert(it->second);
      }
    }
    // An Input that nothing reads goes to chunk 0.
    if (readers.empty()) readers.insert(0);
    for (std::size_t c : readers) sets[c].insert(n);
  }

  // A chunk holds every non-break node its members need.
  for (auto& set : sets) {
    std::vector<NodeIndex> stack(set.begin(), set.end());
    while (!stack.empty()) {
      const NodeIndex n = stack.back();
      stack.pop_back();
      for (NodeIndex s : g.sources(n)) {
        // Sources are pulled in up to the nearest break, so a node may sit in more than one chunk.
        if (breaks.contains(s)) continue;
        if (set.insert(s).second) stack.push_back(s);
      }
    }
  }

  std::vector<SubgraphDescriptor> chunks(n_chunks);
  for (std::size_t c = 0; c < n_chunks; ++c) {
    SubgraphDescriptor& d = chunks[c];
    d.nodes = sets[c];
    for (NodeIndex b : breaks) {
      const std::size_t k = number.at(b);
      const NodeIndex operand = g.sources(b).front();
      // Break k feeds chunk k + 1, which receives the break's shape, the break node, and the
      // operand's dtype when the operand is an Input, otherwise F32.
      if (k + 1 == c) {
        const hlir::Input* in = input_at(graph, operand);
        d.boundary_inputs.emplace_back(break_at(graph, b)->shape, b, in != nullptr ? in->dtype : DType::F32);
      }
      // Chunk k lists break k as an output when the break's operand is in the chunk or was
      // assigned to it.
      if (k == c) {
        const auto it = chunk_of.find(operand);
        if (d.nodes.contains(operand) || (it != chunk_of.end() && it->second == c)) d.boundary_outputs.push_back(b);
      }
    }
  }
  return chunks;
}

void build_grouped_egraphs(Graph& graph, const std::vector<SubgraphDescriptor>& chunks, const OpTemplates& ops,
                           bool cleanup) {
  std::vector<std::pair<std::string, std::string>> programs;
  programs.reserve(chunks.size());
  for (const auto& chunk : chunks) programs.push_back(eqsat_utils::hlir_subgraph_to_eqsat(graph, chunk));

  // Chunks whose normalised programs hash equally form one group.
  std::map<std::uint64_t, std::vector<std::size_t>> by_hash;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    by_hash[eqsat_utils::hash_eqsat_normalized(programs[i].first)].push_back(i);
  }
  std::vector<ChunkGroup> groups;
  groups.reserve(by_hash.size());
  // std::map visits hashes in order, and members were pushed in ascending index, so front() is the
  // group's lowest chunk. Sorting by it then orders groups by first chunk. For example, hashes A,
  // B, A, B over chunks 0 to 3 give groups {0, 2} and {1, 3}.
  for (auto& [hash, members] : by_hash) {
    ChunkGroup group;
    group.representative = members.front();
    group.members = std::move(members);
    groups.push_back(std::move(group));
  }
  std::sort(groups.begin(), groups.end(),
            [](const ChunkGroup& a, const ChunkGroup& b) { return a.representative < b.representative; });

  progress::write_out(stdout, fmt::format("   {}  {} unique groups from {} chunks\n",
                                          progress::label("Groups", 6, progress::Colour::Cyan,
                                                          progress::stdout_colour()),
                                          groups.size(), chunks.size()));

  std::vector<eqsat_utils::SerializedEGraph> egraphs;
  egraphs.reserve(groups.size());
  // Builds one e-graph per group from the representative's program, so egraphs[g] pairs with
  // chunk_groups[g].
  for (const ChunkGroup& group : groups) {
    const auto& [text, root] = checks::at(programs, group.representative);
    egraphs.push_back(run_or_fail(text, root, ops, cleanup));
  }
  graph.egraphs = std::move(egraphs);
  graph.chunk_groups = std::move(groups);
}

void build_search_space(Graph& graph) {
  // Cleanup is off on both paths, so a run can use the prepared preludes when the kinds match.
  OpTemplates ops = make_op_templates();
  std::vector<SubgraphDescriptor> chunks = split_at_graph_breaks(graph);

  if (chunks.size() > 1) {
    progress::write_out(stdout, fmt::format("   {}  {} chunks from graph breaks\n",
                                            progress::label("Split", 6, progress::Colour::Cyan,
                                                            progress::stdout_colour()),
                                            chunks.size()));
    build_grouped_egraphs(graph, chunks, ops, false);
  } else {
    // A single chunk is translated from the whole graph and forms the only group, with chunk 0 as
    // both member and representative.
    const auto [program, root] = eqsat_utils::hlir_to_eqsat(graph);
    std::vector<eqsat_utils::SerializedEGraph> egraphs;
    egraphs.push_back(run_or_fail(program, root, ops, false));
    graph.egraphs = std::move(egraphs);
    graph.chunk_groups = {ChunkGroup{{0}, 0}};
  }
  graph.chunks = std::move(chunks);
  // op_templates is set last; search_runtime refuses a graph without it.
  graph.op_templates = std::move(ops);
}

}  // namespace korvane::graph
