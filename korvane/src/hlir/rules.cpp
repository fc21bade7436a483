// The element-type rules every operator kind declares to the rule engine,
// and the reconstruction of operators from chosen e-nodes.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::hlir {

namespace api = eqsat_utils::api;
namespace base = eqsat_utils::base;
using api::Rule;
using api::Term;

// ---------------------------------------------------------------------------
// Rule builders
// ---------------------------------------------------------------------------

namespace {

// `v` builds a pattern variable, `icons` one cons cell of an input list, and `set_dtype_of_e` an
// action that sets the dtype of the matched e-class `__e`.
Term v(std::string name) { return Term::var(std::move(name)); }
Term icons(Term head, Term tail) { return Term::app("ICons", {std::move(head), std::move(tail)}); }
api::Action set_dtype_of_e(Term value) { return api::Set{base::dtype(v("__e")), std::move(value)}; }

// The variable bound to `field` by a `new_call`; none is the invariant
// failure "no argument named `{}`".
Term field_var(const api::Args& args, std::string_view field) { return args[field]; }

}  // namespace

// Matches any e-node of this kind whose input list has at least one element and gives the node the
// dtype of its first operand. A node whose input list is "(INil)" does not match this pattern.
Rule dtype_propagation_op(const api::SortDef& sort) {
  auto [args, call] = sort.new_call();
  Rule rule;
  rule.facts.push_back(api::eq(v("__e"), base::op_term(std::move(call), icons(v("__first_inp"), v("__tail")))));
  rule.facts.push_back(api::eq(v("__dty"), base::dtype(v("__first_inp"))));
  rule.actions.push_back(set_dtype_of_e(v("__dty")));
  return rule;
}

// Matches the kind with any input list and sets a fixed dtype, given as the nullary call of sort
// `d`.
Rule dtype_fixed_op(const api::SortDef& sort, const api::SortDef& d) {
  auto [args, call] = sort.new_call();
  Rule rule;
  rule.facts.push_back(api::eq(v("__e"), base::op_term(std::move(call), v("__inputs"))));
  rule.actions.push_back(set_dtype_of_e(d.call()));
  return rule;
}

// The sort must declare a field named "dtype". The result type is whatever value the matched node
// carries in that field.
Rule dtype_from_kind_field(const api::SortDef& sort) {
  auto [args, call] = sort.new_call();
  Rule rule;
  rule.facts.push_back(api::eq(v("__e"), base::op_term(std::move(call), v("__inputs"))));
  rule.actions.push_back(set_dtype_of_e(field_var(args, "dtype")));
  return rule;
}

namespace {

// Uses push_back instead of a braced list, because initializer_list elements are const and could
// only be copied, not moved.
std::vector<Rule> one(Rule r) {
  std::vector<Rule> out;
  out.push_back(std::move(r));
  return out;
}

const api::SortDef& base_dtype(base::BaseSorts::Entry e) { return base::SORTS[e]; }

}  // namespace

// Element-wise and reduction kinds take the dtype of their first operand.
std::vector<Rule> Add::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Mul::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Mod::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Exp2::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Log2::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Sqrt::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Recip::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> Sin::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> SumReduce::rewrites() const { return one(dtype_propagation_op(sort())); }
std::vector<Rule> MaxReduce::rewrites() const { return one(dtype_propagation_op(sort())); }
// LessThan always yields Bool, Iota Int and Constant F32, whatever their operands are.
std::vector<Rule> LessThan::rewrites() const { return one(dtype_fixed_op(sort(), base_dtype(base::BaseSorts::Bool))); }
std::vector<Rule> Iota::rewrites() const { return one(dtype_fixed_op(sort(), base_dtype(base::BaseSorts::Int))); }
std::vector<Rule> Constant::rewrites() const { return one(dtype_fixed_op(sort(), base_dtype(base::BaseSorts::F32))); }
// Cast and CustomOpKind carry their result dtype as a field of the kind itself.
std::vector<Rule> Cast::rewrites() const { return one(dtype_from_kind_field(sort())); }
std::vector<Rule> CustomOpKind::rewrites() const { return one(dtype_from_kind_field(sort())); }

std::vector<Rule> Gather::rewrites() const {
  auto [args, call] = sort().new_call();
  Rule rule;
  // The input list must hold at least indexes and data. The result type comes from the second
  // operand, the data, not from the indexes.
  rule.facts.push_back(
      api::eq(v("__e"), base::op_term(std::move(call), icons(v("__indexes"), icons(v("__data"), v("__tail"))))));
  rule.facts.push_back(api::eq(v("__dty"), base::dtype(v("__data"))));
  rule.actions.push_back(set_dtype_of_e(v("__dty")));
  return one(std::move(rule));
}

std::vector<Rule> Scatter::rewrites() const {
  auto [args, call] = sort().new_call();
  Rule rule;
  // The result type is taken from the third operand, the source, after destination and indexes.
  rule.facts.push_back(api::eq(
      v("__e"),
      base::op_term(std::move(call), icons(v("__dest"), icons(v("__indexes"), icons(v("__src"), v("__tail")))))));
  rule.facts.push_back(api::eq(v("__dty"), base::dtype(v("__src"))));
  rule.actions.push_back(set_dtype_of_e(v("__dty")));
  return one(std::move(rule));
}

std::vector<Rule> Input::rewrites() const {
  auto [args, call] = sort().new_call();
  Rule rule;
  // Input and Output are matched as bare IR calls, not through `op_term`, because they are not
  // wrapped in Op. Input's dtype comes from its own field.
  rule.facts.push_back(api::eq(v("__e"), std::move(call)));
  rule.actions.push_back(set_dtype_of_e(field_var(args, "dtype")));
  return one(std::move(rule));
}

std::vector<Rule> Output::rewrites() const {
  auto [args, call] = sort().new_call();
  Rule rule;
  rule.facts.push_back(api::eq(v("__e"), std::move(call)));
  // Output's dtype is the dtype of its `inp` field, the IR node it wraps.
  rule.facts.push_back(api::eq(v("__dty"), base::dtype(field_var(args, "inp"))));
  rule.actions.push_back(set_dtype_of_e(v("__dty")));
  return one(std::move(rule));
}

// ---------------------------------------------------------------------------
// Extraction
// ---------------------------------------------------------------------------

namespace {

using eqsat_utils::ExprMemo;
using eqsat_utils::ListMemo;
using eqsat_utils::SerializedEGraph;
using Children = std::span<const std::string_view>;

std::vector<Expression> read_list(const SerializedEGraph& egraph, Children children, std::size_t k, ListMemo& lists,
                                  ExprMemo& exprs) {
  // Reads child `k` as an expression list, sharing the list and expression memos across calls. A
  // child that is not a list goes to `checks::unwrap_none`.
  const std::string_view child = checks::at(children, k);
  std::optional<std::vector<Expression>> list = eqsat_utils::extract_expr_list(egraph, child, lists, exprs);
  if (!list) checks::unwrap_none();
  return std::move(*list);
}

Expression read_expr(const SerializedEGraph& egraph, Children children, std::size_t k, ExprMemo& exprs) {
  const std::string_view child = checks::at(children, k);
  const std::optional<Expression> e = eqsat_utils::extract_expr(egraph, child, exprs);
  if (!e) checks::unwrap_none();
  return *e;
}

DType read_dtype(const SerializedEGraph& egraph, Children children, std::size_t k) {
  return eqsat_utils::extract_dtype(egraph, checks::at(children, k));
}

// The head text of a literal e-node with every double quote removed.
std::string read_literal(const SerializedEGraph& egraph, Children children, std::size_t k) {
  // The literal's text is the e-node's `op` string. An id missing from `enodes` goes to
  // `checks::missing_key`. For example an op of "\"abc\"" gives abc.
  const std::string_view child = checks::at(children, k);
  const auto it = egraph.enodes.find(child);
  if (it == egraph.enodes.end()) checks::missing_key(fmt::format("(node `{}`)", child));
  std::string out;
  for (char c : it->second.op) {
    if (c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

std::size_t parse_unsigned_literal(std::string_view text) {
  std::string_view digits = text;
  // Accepts an optional leading '+' and then ASCII digits only. "+42" gives 42, while "", "+" and
  // "-1" fail before parsing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) checks::unwrap_failed(fmt::format("cannot parse an unsigned number from `{}`", text));
  for (char c : digits) {
    if (c < '0' || c > '9') checks::unwrap_failed(fmt::format("invalid digit in unsigned number `{}`", text));
  }
  std::size_t value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits are already validated, so a `from_chars` error here means the value does not fit in
  // size_t.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    checks::unwrap_failed(fmt::format("number `{}` is too large for an unsigned word", text));
  }
  return value;
}

float parse_f32_literal(std::string_view text) {
  const auto fail = [&]() -> float { checks::unwrap_failed(fmt::format("invalid float literal `{}`", text)); };
  std::string_view s = text;
  bool negative = false;
  // The sign is removed by hand because `from_chars` does not accept a leading '+'. It is applied
  // again at the end, so "-1e39" gives negative infinity.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The special words are matched case-insensitively, so "INF", "Infinity" and "-NaN" are all
  // accepted.
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (lower == "nan") return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++mantissa_digits;
  }
  // The grammar check rejects forms such as ".", "1e" and "1e+", and any leftover character (hex
  // or trailing text), before `from_chars` runs.
  if (mantissa_digits == 0) return fail();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return fail();
  }
  if (i != s.size()) return fail();
  float value = 0.0f;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the single range: infinity when the magnitude is large, zero
    // when it is tiny.
    double wide = 0.0;
    // The text is read again as a double to tell overflow from underflow. For example "1e39" reads
    // as 1e39 > 1, giving infinity, and "1e-50" gives 0.
    std::from_chars(s.data(), s.data() + s.size(), wide, std::chars_format::general);
    const bool large = res.ptr == s.data() + s.size() && (wide > 1.0 || std::isinf(wide));
    value = large ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return fail();
  }
  return negative ? -value : value;
}

namespace {

template <typename K>
op::Extracted binary_extract(const SerializedEGraph& egraph, Children children, std::vector<std::string_view> inputs,
                             ListMemo& lists, ExprMemo& exprs) {
  // Children 0 to 2 are shape, a_strides and b_strides. The out_strides child of the term is not
  // read, and `input_shapes` keeps its default value.
  auto shape = read_list(egraph, children, 0, lists, exprs);
  auto a = read_list(egraph, children, 1, lists, exprs);
  auto b = read_list(egraph, children, 2, lists, exprs);
  auto op = std::make_unique<K>();
  op->shape = std::move(shape);
  op->a_strides = std::move(a);
  op->b_strides = std::move(b);
  return {op::LLIROp::create(std::move(op)), std::move(inputs)};
}

template <typename K>
op::Extracted unary_extract(const SerializedEGraph& egraph, Children children, std::vector<std::string_view> inputs,
                            ListMemo& lists, ExprMemo& exprs) {
  auto shape = read_list(egraph, children, 0, lists, exprs);
  auto strides = read_list(egraph, children, 1, lists, exprs);
  auto op = std::make_unique<K>();
  op->shape = std::move(shape);
  op->strides = std::move(strides);
  // The extracted node carries no input tracker, so it gets `bare_tracker()`.
  op->input_shape = bare_tracker();
  return {op::LLIROp::create(std::move(op)), std::move(inputs)};
}

template <typename K>
op::Extracted reduce_extract(const SerializedEGraph& egraph, Children children, std::vector<std::string_view> inputs,
                             ListMemo& lists, ExprMemo& exprs) {
  auto shape = read_list(egraph, children, 0, lists, exprs);
  // Children alternate list, expression, list, expression, following `reduce_sort`'s field order.
  const Expression iters = read_expr(egraph, children, 1, exprs);
  auto strides = read_list(egraph, children, 2, lists, exprs);
  const Expression iter_stride = read_expr(egraph, children, 3, exprs);
  auto op = std::make_unique<K>();
  // The term holds no reduced-dimension field, so `dim` is set to 0.
  op->dim = 0;
  op->shape = std::move(shape);
  op->iters = iters;
  op->strides = std::move(strides);
  op->iter_stride = iter_stride;
  op->input_shape = bare_tracker();
  return {op::LLIROp::create(std::move(op)), std::move(inputs)};
}

}  // namespace

// Gives every kind's `extract` the same parameter list, so a kind only needs to write the body.
#define KORVANE_EXTRACT_SIGNATURE(Kind)                                                                           \
  op::Extracted Kind::extract(const SerializedEGraph& egraph, Children children, std::vector<std::string_view> inputs, \
                              ListMemo& list_cache, ExprMemo& expr_cache) const

KORVANE_EXTRACT_SIGNATURE(Add) { return binary_extract<Add>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(Mul) { return binary_extract<Mul>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(Mod) { return binary_extract<Mod>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(LessThan) {
  return binary_extract<LessThan>(egraph, children, std::move(inputs), list_cache, expr_cache);
}
KORVANE_EXTRACT_SIGNATURE(Exp2) { return unary_extract<Exp2>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(Log2) { return unary_extract<Log2>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(Sqrt) { return unary_extract<Sqrt>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(Recip) {
  return unary_extract<Recip>(egraph, children, std::move(inputs), list_cache, expr_cache);
}
KORVANE_EXTRACT_SIGNATURE(Sin) { return unary_extract<Sin>(egraph, children, std::move(inputs), list_cache, expr_cache); }
KORVANE_EXTRACT_SIGNATURE(SumReduce) {
  return reduce_extract<SumReduce>(egraph, children, std::move(inputs), list_cache, expr_cache);
}
KORVANE_EXTRACT_SIGNATURE(MaxReduce) {
  return reduce_extract<MaxReduce>(egraph, children, std::move(inputs), list_cache, expr_cache);
}

KORVANE_EXTRACT_SIGNATURE(Gather) {
  auto index_shape = read_list(egraph, children, 0, list_cache, expr_cache);
  auto index_strides = read_list(egraph, children, 1, list_cache, expr_cache);
  auto data_shape = read_list(egraph, children, 2, list_cache, expr_cache);
  auto data_strides = read_list(egraph, children, 3, list_cache, expr_cache);
  auto op = std::make_unique<Gather>();
  op->index_shape = std::move(index_shape);
  op->index_strides = std::move(index_strides);
  op->data_shape = std::move(data_shape);
  op->data_strides = std::move(data_strides);
  return {op::LLIROp::create(std::move(op)), std::move(inputs)};
}

// Children 0 to 4 mirror `Scatter::sort`: dest shape and strides, index shape and strides, then
// source strides.
KORVANE_EXTRACT_SIGNATURE(Scatter) {
  auto dest_shape = read_list(egraph, children, 0, list_cache, expr_cache);
  auto dest_strides = read_list(egraph, children, 1, list_cache, expr_cache);
  auto index_shape = read_list(egraph, children, 2, list_cache, expr_cache);
  auto index_strides = read_list(egraph, children, 3, list_cache, expr_cache);
  auto src_strides = read_list(egraph, children, 4, list_cache, expr_cache);
  auto op = std::make_unique<Scatter>();
  op->dest_shape = std::move(dest_shape);
  op->dest_strides = std::move(dest_strides);
  op->index_shape = std::move(index_shape);
  op->index_strides = std::move(index_strides);
  op->src_strides = std::move(src_strides);
  return {op::LLIROp::create(std::move(op)), std::move(inputs)};
}

KORVANE_EXTRACT_SIGNATURE(Cast) {
  const Expression size_expr = read_expr(egraph, children, 0, expr_cache);
  // Child 1 is the dtype constructor, read through `extract_dtype`. The operand names in `inputs`
  // pass through unchanged.
  const DType to = read_dtype(egraph, children, 1);
  (void)list_cache;
  return {op::LLIROp::create(std::make_unique<Cast>(size_expr, to)), std::move(inputs)};
}

KORVANE_EXTRACT_SIGNATURE(Iota) {
  const Expression e = read_expr(egraph, children, 0, expr_cache);
  const Expression r = read_expr(egraph, children, 1, expr_cache);
  (void)list_cache;
  (void)inputs;
  // Iota has no operands, so an empty input list is returned whatever `inputs` holds.
  return {op::LLIROp::create(std::make_unique<Iota>(e, r)), {}};
}

KORVANE_EXTRACT_SIGNATURE(Constant) {
  // The literal is written by `f32_fixed6`, so it is in a form `parse_f32_literal` accepts.
  const float value_read = parse_f32_literal(read_literal(egraph, children, 0));
  (void)list_cache;
  (void)expr_cache;
  (void)inputs;
  return {op::LLIROp::create(std::make_unique<Constant>(value_read)), {}};
}

KORVANE_EXTRACT_SIGNATURE(Input) {
  // Children follow `Input::sort`: node number, label with its quotes stripped, then dtype.
  const std::size_t node_read = parse_unsigned_literal(read_literal(egraph, children, 0));
  std::string label_read = read_literal(egraph, children, 1);
  const DType dtype_read = read_dtype(egraph, children, 2);
  (void)list_cache;
  (void)expr_cache;
  (void)inputs;
  return {op::LLIROp::create(std::make_unique<Input>(node_read, std::move(label_read), dtype_read)), {}};
}

KORVANE_EXTRACT_SIGNATURE(Output) {
  // The node number is child 1. Child 0 is the wrapped IR node, returned as the only operand in
  // place of the passed `inputs`.
  const std::size_t node_read = parse_unsigned_literal(read_literal(egraph, children, 1));
  const std::string_view inp = checks::at(children, 0);
  (void)list_cache;
  (void)expr_cache;
  (void)inputs;
  return {op::LLIROp::create(std::make_unique<Output>(node_read)), {inp}};
}

#undef KORVANE_EXTRACT_SIGNATURE

}  // namespace korvane::hlir
