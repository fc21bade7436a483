#pragma once

// Reading expressions, expression lists and element types back from a solved
// e-graph, and writing lists as rule-engine cons terms.
//
// Every failure here is an invariant failure (`dorvik_error::Panic`).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/shape/dtype.hpp"
#include "korvane/shape/expression.hpp"

namespace korvane::eqsat_utils {

using korvane::dtype::DType;
using korvane::shape::expression::Expression;

// Caller-owned memos, valid only for the e-graph they were filled from.
using ExprMemo = IdMap<Expression>;               // node id -> expression
using ListMemo = IdMap<std::vector<Expression>>;  // node id -> expression list

// The term with the fewest nodes in the class of `node`, as an expression;
// no value when the class has no complete term built of expression
// constructors. Ties go to the member listed first. Results are memoised per
// node id.
std::optional<Expression> extract_expr(const SerializedEGraph& egraph, std::string_view node, ExprMemo& memo);

namespace extract_expr_detail {

// A term as the node ids of a preorder walk: the chosen node, then the lists
// chosen for each of its child classes, in argument order. The views point
// into the e-graph's own id texts.
using NodeList = std::vector<std::string_view>;
using OnStack = absl::flat_hash_map<std::string_view, std::size_t>;
using NodeResults = absl::flat_hash_map<std::string_view, std::optional<NodeList>>;

std::optional<NodeList> extract_shortest(const SerializedEGraph& egraph, std::string_view eclass,
                                         OnStack& on_stack, NodeResults& results);

// The same list as `extract_shortest` called with empty on-stack counts and
// node results, found without copying partial lists: partial terms are
// shared between the nodes that use them and laid out once at the end.
std::optional<NodeList> shortest_term(const SerializedEGraph& egraph, std::string_view eclass);

// Builds the expression of the term starting at `position`; leaves
// `position` on the last node it read.
Expression build_expression(const SerializedEGraph& egraph, const NodeList& list, std::size_t& position);

}  // namespace extract_expr_detail

// Follows an ECons/ENil chain from `node` (tails through the first member of
// each tail class), extracting each head with `extract_expr`. No value when a
// head has no expression. Results for cons nodes are memoised per node id.
std::optional<std::vector<Expression>> extract_expr_list(const SerializedEGraph& egraph, std::string_view node,
                                                         ListMemo& list_memo, ExprMemo& expr_memo);

// The element type named by the node's op: F32, F16, Bf16, Int, Bool,
// F8UE8M0, F8E4M3 or F4E2M1. Any other op: "unknown dtype {}".
DType extract_dtype(const SerializedEGraph& egraph, std::string_view node);

// "(cons t0 (cons t1 ... (nil)))"; the empty list gives "(nil)".
std::string list_to_eqsat(std::span<const std::string> texts, std::string_view cons, std::string_view nil);

// `list_to_eqsat` over the expressions' rule-engine terms with ECons/ENil.
std::string elist_to_eqsat(std::span<const Expression> exprs);

}  // namespace korvane::eqsat_utils
