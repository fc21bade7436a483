#pragma once

// Fitting per-chunk lowered graphs together.
//
// - `build_chunk_remaps` pairs the node identities of a group's
//   representative chunk with those of another member chunk, so that the
//   representative's choice can be reused for that member;
// - `remap_llir_io_nodes` rewrites the `Input` and `Output` operators of a
//   lowered graph through such a pairing;
// - `stitch_llir_graphs` joins the per-chunk graphs into one, connecting each
//   boundary `Input` to the operator that produces the value in an earlier
//   chunk.
// A graph break appears as a boundary `Output` in the chunk that feeds it and
// a boundary `Input` in the chunk that reads it, both carrying the break's
// node index.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "korvane/graph/graph.hpp"
#include "korvane/op/op.hpp"

namespace korvane::graph {

// Node index (or custom-operator id) in the representative -> the
// corresponding one in the target chunk.
using IndexRemap = absl::flat_hash_map<std::size_t, std::size_t>;

struct ChunkRemaps {
  IndexRemap nodes;
  IndexRemap custom_ops;
};

// Boundary inputs and outputs paired by position; chunk-specific `Input`
// nodes, internal `Output` targets and custom-operator ids paired in
// ascending order. Count mismatches are equality-assertion invariant
// failures: "Chunk-specific input count mismatch: rep has {}, target has {}",
// "Internal Output node count mismatch: rep has {}, target has {}",
// "CustomOpKind count mismatch: rep has {}, target has {}".
ChunkRemaps build_chunk_remaps(const SubgraphDescriptor& representative, const SubgraphDescriptor& target,
                               const Graph& graph);

// Replaces every `Input` / `Output` whose `node` is a key of `map` by a new
// operator with the mapped `node` (an `Input` keeps its label and dtype).
// Other nodes and all edges stay.
void remap_llir_io_nodes(op::LLIRGraph& llir, const IndexRemap& map);

}  // namespace korvane::graph

namespace korvane::eqsat_utils {

// One graph from the per-chunk graphs (the i-th belongs to the i-th chunk;
// producers' chunks must precede their consumers'). Boundary `Output`s and
// `Input`s disappear; `Input`s of one tensor-graph node are merged; operator
// handles are shared. A boundary `Output` without incoming edge is the
// invariant failure "Boundary Output must have exactly one input"; a missing
// producer or predecessor writes a "[stitch] WARNING" line to standard error
// and the edge is dropped.
op::LLIRGraph stitch_llir_graphs(std::span<const op::LLIRGraph> graphs,
                                 std::span<const graph::SubgraphDescriptor> chunks);

}  // namespace korvane::eqsat_utils
