#pragma once

// Compilation of rules and expressions from their S-expressions.

#include <memory>

#include "core.hpp"
#include "sexpr.hpp"

namespace eqsat::detail {

std::optional<Prim> prim_by_name(std::string_view name);
const char* prim_name(Prim p);
SortId prim_result(Prim p);
// Applies a primitive to two i64 values; nothing when it is not defined
// (division by zero, overflow).
std::optional<Value> apply_prim(Prim p, Value a, Value b);

// "line L, column C: " prefix for messages about a node.
std::string at(const SExprTree& t, const SExpr& e);

Result<std::shared_ptr<Rule>> compile_rule(EGraph::Impl& g, const SExprTree& t, const SExpr& facts,
                                           const SExpr& actions, std::string label);

// Evaluates a top-level expression (let, extract), adding the terms it
// builds. A function application needs an existing entry.
Result<RootValue> eval_term(EGraph::Impl& g, const SExprTree& t, const SExpr& e);

}  // namespace eqsat::detail
