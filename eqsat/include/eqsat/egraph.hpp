#pragma once

// An equality-saturation rule engine for the S-expression rule language that
// the tensor compiler writes: datatypes, functions, rules, rulesets, let
// bindings, run schedules and extraction.
//
// Typical use: parse, declare and compile a constant prelude once, then run
// each program from a copy of that state.
//
//     auto base = eqsat::EGraph::from_text(prelude);          // once
//     eqsat::EGraph g = *base;                                 // per run
//     auto out = g.run_text("(let root ...)\n(run-schedule ...)");
//     auto root = g.eval_global("root");
//     auto ser = g.serialize(std::array{*root});
//
// Copies share the compiled declarations and rules (immutable, reference
// counted) and own their tables, so copying a prelude state is cheap and
// independent engines may run on different threads at once.
//
// The language read:
//   (ruleset name)
//   (datatype Sort (Ctor Sort...) ...)   (datatype* (Sort (Ctor Sort...) ...) ...)
//   (function name (Sort...) Sort [:merge new])
//   (rule (fact...) (action...) [:ruleset name] [:name "text"])
//   (let name expr)   (extract expr)
//   (run-schedule schedule...) with schedules `name` and `(run [name])` (one
//     iteration of a ruleset; `(run)` is the default ruleset of rules without
//     :ruleset), `(saturate schedule...)`, `(repeat N schedule...)`, `(seq ...)`.
// Sorts i64, f64, String (and bool for comparisons) plus declared datatypes.
// Facts: a term, (= a b ...), (!= a b), (< a b), (>= a b); terms are
// variables, literals, globals, constructor and function applications and
// the i64 primitives + - * / % & max min < >=. Actions: (union a b),
// (set (f args...) v), (subsume (C args...)), (delete (f args...)) and bare
// terms. A primitive that is undefined for its arguments (division by zero,
// overflow) makes the match fail.
//
// One iteration of a ruleset matches all its rules against the state at the
// start of the iteration, applies the actions rule by rule and match by
// match, then restores the congruence invariant (rebuild).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eqsat/error.hpp"
#include "eqsat/literal.hpp"
#include "eqsat/serialized.hpp"
#include "eqsat/term_dag.hpp"

namespace eqsat {

using SortId = std::uint32_t;

// A value in one e-graph: its sort and either the id of its e-class (datatype
// sorts) or the bits of a primitive value. Class ids are only meaningful for
// the e-graph (and its copies) that produced them.
struct RootValue {
  SortId sort = 0;
  std::uint64_t bits = 0;

  bool operator==(const RootValue&) const = default;
};

// Bounds that stop a runaway schedule soundly: whatever has been derived
// stays valid, saturation is just not complete. Hitting a bound logs a
// warning (target "eqsat") and the schedule goes on.
struct Limits {
  // Iterations of one `saturate` step.
  std::size_t max_iterations = 1000;
  // Live rows over all tables; once reached, rules that can add rows are no
  // longer applied (rules that only union or delete still are).
  std::size_t max_rows = 100000;
  // Matches collected by one iteration.
  std::size_t max_matches = 1000000;
  // Search only the rules whose input tables changed since their last
  // search (the result is the same; false searches every rule every time).
  bool incremental = true;
};

struct RunStats {
  std::size_t iterations = 0;  // ruleset iterations run so far
  std::size_t cap_hits = 0;    // times a bound of Limits stopped a step
};

struct RunOutputs {
  std::vector<Extraction> extractions;  // one per `extract` command, in order
};

namespace detail {
class SExprTree;
}  // namespace detail

// A program text read once, to be run on any number of e-graphs (with
// `EGraph::run`) without reading it again. Names in it are looked up in the
// e-graph it runs on, when it runs. Copies share the parsed text.
class Commands {
 public:
  static Result<Commands> parse(std::string_view program);

 private:
  friend class EGraph;
  struct Parsed;
  std::shared_ptr<const Parsed> parsed_;
};

class EGraph {
 public:
  // Copy assignment gives the same state as a copy and reuses this
  // e-graph's buffers.
  EGraph();
  EGraph(const EGraph& other);
  EGraph& operator=(const EGraph& other);
  EGraph(EGraph&& other) noexcept;
  EGraph& operator=(EGraph&& other) noexcept;
  ~EGraph();

  // A new e-graph with `program` run on it.
  static Result<EGraph> from_text(std::string_view program);

  // Parses the whole text, then runs its commands in order. On an error the
  // commands before the failing one have taken effect.
  Result<RunOutputs> run_text(std::string_view program);

  // The same as `run_text` of the text that `commands` was read from.
  Result<RunOutputs> run(const Commands& commands);

  // Adds every node of `dag`, in node order, as `(let t{i} ...)` of the node
  // printed as program text would (children named by their lets), binds
  // only node `root`, to the global `root_name`, and returns its value. Only
  // literals that program text can bind (numbers, floats, strings) and
  // constructor applications are accepted; anything else is an error, and
  // the e-graph may then hold part of the term.
  Result<RootValue> insert_dag(const TermDag& dag, std::uint32_t root, std::string_view root_name);

  // The value bound to a global name by `let`, with its class made canonical.
  Result<RootValue> eval_global(std::string_view name) const;

  // Name of a sort ("i64", "Expression", ...).
  std::string_view sort_name(SortId sort) const;

  // The primitive value of `v`, or nothing for a datatype sort.
  std::optional<Literal> literal(RootValue v) const;

  // Cheapest term of the value's class (each node costs one).
  Result<Extraction> extract(RootValue v) const;

  // The extraction that `run_text("(extract name)")` outputs for a global
  // `name`: the e-graph made canonical first, then the cheapest term of the
  // global's class. An unknown name is an error of kind Unknown, worded
  // unlike the text's.
  Result<Extraction> extract_global(std::string_view name);

  // The e-graph reachable from the roots (see serialized.hpp).
  Result<Serialized> serialize(std::span<const RootValue> roots) const;
  // The same answer written over `out`, whose lists (and the texts and child
  // lists of its nodes) are reused; `out` is unspecified after a failure.
  Result<void> serialize_into(std::span<const RootValue> roots, Serialized& out) const;

  void set_limits(const Limits& limits);
  const Limits& limits() const;
  const RunStats& stats() const;

  // Live rows over all constructor and function tables (subsumed rows
  // included, deleted rows not).
  std::size_t num_rows() const;
  // Distinct e-classes of datatype sorts.
  std::size_t num_classes() const;

  struct Impl;

 private:
  Result<RunOutputs> run_tree(const detail::SExprTree& tree);

  // A moved-from e-graph behaves as an empty one.
  Impl& impl();
  const Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace eqsat
