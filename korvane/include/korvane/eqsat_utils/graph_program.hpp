#pragma once

// Tensor graphs as rule-program text.
//
// - `hlir_to_eqsat` writes a whole tensor graph as a let-binding program, one
//   let per node, and names the root term; `hlir_subgraph_to_eqsat` does the
//   same for one chunk of a graph cut at graph breaks.
// - `op_defs_string` writes the datatype block of the graph terms from the
//   constructor descriptions of the operator kinds, `op_cleanups_string`
//   their delete rules.
// - `early_eqsat` and `full_eqsat` assemble the two programs that the engine
//   passes run (see passes.hpp).
// - `hash_eqsat_normalized` fingerprints a chunk program with the identities
//   of boundary inputs, boundary outputs and custom operators taken out.
//
// All texts are exact: the engine parses them and the normalised hash reads
// them line by line. Every function is a pure function of its arguments;
// failures are invariant failures (`dorvik_error::Panic`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/graph/graph.hpp"
#include "korvane/op/op.hpp"

namespace korvane::eqsat_utils {

// The operator kinds a program is written for (in practice the nineteen
// templates of search-space building, in their order).
using OpList = std::span<const std::shared_ptr<op::EqsatOp>>;

// SipHash-1-3 with a key of 128 zero bits, fed incrementally. Fingerprints of
// program texts and choice sets use it, so equal inputs hash equally in every
// process.
class SipHasher13 {
 public:
  SipHasher13() noexcept { reset(); }
  void write(std::string_view bytes) noexcept;
  void write_byte(std::uint8_t byte) noexcept;
  std::uint64_t finish() const noexcept;

  // The same function with other round counts and keys; the standard
  // SipHash-2-4 reference vectors check the construction.
  static std::uint64_t hash(std::string_view bytes, int c_rounds, int d_rounds, std::uint64_t k0,
                            std::uint64_t k1) noexcept;

 private:
  void reset() noexcept;
  std::uint64_t v0_ = 0, v1_ = 0, v2_ = 0, v3_ = 0;
  std::uint64_t tail_ = 0;     // pending bytes, little endian
  std::size_t ntail_ = 0;      // number of pending bytes
  std::size_t length_ = 0;     // total bytes written
  int c_rounds_ = 1;
  int d_rounds_ = 3;
};

// (program text, root name) of the whole graph: one let per node in Kahn
// order (smallest ready index first), named t0, t1, ..., then one
// (OutputJoin a b) let per further sink, numbered from one past the node
// count plus one. Every (MVar "z") becomes (MIter).
std::pair<std::string, std::string> hlir_to_eqsat(const graph::Graph& graph);

// The same for one chunk: first one `(Input n "boundary" (D))` let per
// boundary input, then the member nodes, then one (Output p b) let per
// boundary output. Failures: "Missing eqsat name for node {}",
// "GraphBreak must have exactly one input", "Missing eqsat name for boundary
// output predecessor {}".
std::pair<std::string, std::string> hlir_subgraph_to_eqsat(const graph::Graph& graph,
                                                           const graph::SubgraphDescriptor& chunk);

// The datatype block: IR (OutputJoin, Op, extra lines, the IR kinds), OpKind
// (the OpKind kinds), IList, and the dtype function. A kind of another class:
// "Unknown sort class '{}' for op '{}'".
std::string op_defs_string(OpList ops);

// One delete rule in the cleanup ruleset per kind whose `cleanup` is true,
// joined by newlines.
std::string op_cleanups_string(OpList ops);

// The early program: base expression program, datatype block, early rules,
// cleanup section, base cleanup program, `program`, and a schedule that ends
// with (extract root). No trailing newline.
std::string early_eqsat(std::string_view program, std::string_view root, OpList ops, bool cleanup);

// The full program: base expression program, datatype block, cleanup
// section, base cleanup program, full rules, `program`, and the full
// schedule. No trailing newline.
std::string full_eqsat(std::string_view program, OpList ops, bool cleanup);

// The two programs cut in two: the part before `program` (which depends only
// on the operator kinds and the cleanup flag) and the rest. Joined by one
// newline they are exactly `early_eqsat` / `full_eqsat`.
std::string early_eqsat_prelude(OpList ops, bool cleanup);
std::string early_eqsat_rest(std::string_view program, std::string_view root);
// The two pieces of `early_eqsat_rest` after the program and its newline:
// the schedule, then (after one more newline) the extract command.
std::string_view early_schedule_text();
std::string early_extract_text(std::string_view root);
std::string full_eqsat_prelude(OpList ops, bool cleanup);
std::string full_eqsat_rest(std::string_view program);
// The full schedule alone (the last part of the full program).
std::string_view full_schedule_text();

// Both preludes at once (the datatype block and cleanup section written
// once).
struct ProgramPreludes {
  std::string early;
  std::string full;
};
ProgramPreludes eqsat_preludes(OpList ops, bool cleanup);

// SipHash-1-3 of the text's lines with boundary inputs, boundary outputs and
// custom operator numbers normalised away (each piece followed by 0xFF).
std::uint64_t hash_eqsat_normalized(std::string_view text);

}  // namespace korvane::eqsat_utils
