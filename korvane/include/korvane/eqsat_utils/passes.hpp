#pragma once

// The two rule-engine passes over a graph program.
//
// `run_eqsat` runs the early program (graph_program.hpp) and extracts the
// best term of the root, writes that term back as let bindings, runs the full
// program over it on a fresh engine, serializes the e-graph from the root's
// class and prunes it so that every remaining e-node can be completed.
//
// The part of each program before the graph's own lets is the same for every
// graph compiled with the same operator kinds, so it is parsed and declared
// once per process and each run starts from a copy of that engine state; the
// result is the same as running the whole text on a fresh engine.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "eqsat/egraph.hpp"
#include "eqsat/serialized.hpp"
#include "eqsat/term_dag.hpp"
#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/serialized.hpp"

namespace korvane::eqsat_utils {

// The engine's error value, passed back untouched.
using EngineError = eqsat::Error;

// The pruned e-graph whose single root is the class of `root`, or the
// engine's error when either program fails to parse or run, or the root name
// cannot be evaluated. Invariant failures: the early pass produces no
// extraction; no root class survives pruning ("No valid graphs present in the
// e-graph!"); a malformed serialization (see serialized.hpp).
std::expected<SerializedEGraph, EngineError> run_eqsat(std::string_view program, std::string_view root, OpList ops,
                                                       bool cleanup);

// The engine states with the early and the full prelude of a list of
// operator kinds already run (see graph_program.hpp). Immutable: any number
// of runs, on any threads, start from copies of them.
struct PreparedPreludes {
  std::shared_ptr<const eqsat::EGraph> early;
  std::shared_ptr<const eqsat::EGraph> full;
};

// Builds both prelude states, or the engine's error.
std::expected<PreparedPreludes, EngineError> prepare_preludes(OpList ops, bool cleanup);

// `run_eqsat` from prepared prelude states: the same result as with the
// operator kinds and cleanup flag they were prepared from.
std::expected<SerializedEGraph, EngineError> run_eqsat(std::string_view program, std::string_view root,
                                                       const PreparedPreludes& preludes);

// The steps of `run_eqsat`, for reuse and tests.

// One "(let t{i} {text})\n" per DAG node, in node order: a literal in the
// engine's display form, an application as "(head t{c} t{c}...)" (no
// children: "(head )").
std::string term_dag_lets(const eqsat::TermDag& dag);

// The engine's serializer answer with string ids (decimal numbers), children
// given as node ids.
Serialization to_serialization(const eqsat::Serialized& serialized);

// The maps of a serializer answer, pruned; every root class must survive
// ("No valid graphs present in the e-graph!").
SerializedEGraph pruned_egraph(const Serialization& serialization);

}  // namespace korvane::eqsat_utils
