// Fields as text, rule-engine terms, constructor declarations, cleanup flags
// and operand counts of the primitive operator kinds.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "checks.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/hlir/ops.hpp"

namespace korvane::hlir {

namespace api = eqsat_utils::api;

// ---------------------------------------------------------------------------
// Text pieces
// ---------------------------------------------------------------------------

std::string f32_debug(float v) {
  // NaN and the infinities have no digit form, so they are handled before `to_chars` runs.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back to v, from the scientific form
  // "[-]d[.ddd]e[+-]xx".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exp_text = text.substr(e + 1);
  // `std::from_chars` takes a leading '-' for an int but not a '+', so the '+' that `to_chars`
  // writes for non-negative exponents is dropped first. For example "-03" parses to -3 and "+03"
  // becomes "03".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The sign is split off so that `digits` holds only the significant digits, for example "-1.25"
  // gives digits "125" with `negative` set.
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const std::string sign = negative ? "-" : "";
  const float a = std::fabs(v);
  // Magnitudes below 1e-4 (but not zero) or at least 1e16 stay in scientific form, rebuilt as
  // first digit, optional ".rest" and an unpadded exponent. For example 1e-5f gives "1e-5" and
  // 1.5e20f gives "1.5e20".
  if ((a != 0.0f && a < 1e-4f) || a >= 1e16f) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return fmt::format("{}{}e{}", sign, m, exponent);
  }
  // Fixed notation: the point goes after digit number exponent + 1.
  std::string out;
  // Worked cases: 12.5f gives digits "125" and exponent 1, so point 2 and "12.5". 1500.0f gives
  // digits "15" and exponent 3, so point 4 and "1500.0". 0.00123f gives digits "123" and exponent
  // -3, so point -2 and "0.00123". Zero gives "0e+00", so point 1 and "0.0".
  const auto point = static_cast<long>(exponent) + 1;
  // A non-positive point means leading zeros after "0.": -point of them, then all digits.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Writes six fixed decimals through the double overload of `snprintf`, for example 0.1f gives
// "0.100000". This is the form that `Constant::to_eqsat` places into rule-engine terms.
std::string f32_fixed6(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(v));
  return buf;
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The cast to unsigned char keeps bytes of 0x80 and above from comparing as negative in the `c
    // < 0x20` test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// Joins each expression's `to_string()` between brackets with ", ", so an empty span gives "[]".
std::string expr_list_debug(std::span<const Expression> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  out += "]";
  return out;
}

namespace {

// Same bracketed ", " layout as `expr_list_debug`, applied to shape trackers.
std::string trackers_debug(std::span<const ShapeTracker> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  out += "]";
  return out;
}

// Builds the whole list term in one call. Gather uses it, while the binary, unary and reduce
// helpers append pieces with `append_elist`.
std::string elist(std::span<const Expression> list) { return eqsat_utils::elist_to_eqsat(list); }

// The terms below are written into one buffer, piece after piece, in the
// order the pieces are worked out (and so fail).

// Appends `elist(list)`.
void append_elist(std::string& out, std::span<const Expression> list) {
  // Opens one "(ECons e " per element, writes "(ENil)" and then closes every open constructor at
  // once. For example [x, y] yields "(ECons x (ECons y (ENil)))".
  for (const auto& e : list) {
    out += "(ECons ";
    out += e.to_eqsat();
    out += ' ';
  }
  out += "(ENil)";
  out.append(list.size(), ')');
}

// Appends `input_list(inputs, n)`.
void append_input_list(std::string& out, std::span<const op::EqsatInput> inputs, std::size_t n) {
  // All `n` indexes are checked through `checks::at` before any "(ICons" text is appended, so a
  // short `inputs` span is reported before this list starts.
  for (std::size_t i = 0; i < n; ++i) checks::at(inputs, i);
  for (std::size_t i = 0; i < n; ++i) {
    out += "(ICons ";
    out += inputs[i].second;
    out += ' ';
  }
  out += "(INil)";
  // Same nesting as `append_elist`, with the `.second` operand names as heads. For n = 0 it writes
  // only "(INil)".
  out.append(n, ')');
}


// The input-list term of the first `n` operand names.
std::string input_list(std::span<const op::EqsatInput> inputs, std::size_t n) {
  // The string-returning counterpart of `append_input_list`, used where the term is assembled with
  // `fmt::format` instead of appended in place.
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back(checks::at(inputs, i).second);
  return eqsat_utils::list_to_eqsat(names, "ICons", "INil");
}

// --- Per-family helpers ----------------------------------------------------

template <typename K>
std::string binary_debug(const K& k, std::string_view name) {
  // The debug text shows the kind's own shape and stride fields plus all input trackers, while
  // `binary_term` reads only the input trackers.
  return fmt::format("{} {{ shape: {}, a_strides: {}, b_strides: {}, input_shapes: {} }}", name,
                     expr_list_debug(k.shape), expr_list_debug(k.a_strides), expr_list_debug(k.b_strides),
                     trackers_debug(k.input_shapes));
}

template <typename K>
std::string binary_term(const K& k, std::string_view name, std::span<const op::EqsatInput> inputs) {
  // The term needs two operand trackers, taken from `input_shapes` positions 0 and 1 through
  // `checks::at`.
  const ShapeTracker& a = checks::at(k.input_shapes, 0);
  const ShapeTracker& b = checks::at(k.input_shapes, 1);
  std::string term;
  term.reserve(256);
  term += "(Op (";
  term += name;
  term += ' ';
  // The four lists go in the field order that `binary_sort` declares: shape (dims of a),
  // a_strides, b_strides, out_strides.
  append_elist(term, a.dims.span());
  term += ' ';
  append_elist(term, a.strides.span());
  term += ' ';
  append_elist(term, b.strides.span());
  term += ' ';
  // out_strides are the strides of a contiguous layout of a's dims, not strides read from either
  // operand.
  append_elist(term, a.contiguous().strides.span());
  term += ") ";
  // Exactly two operand names are required, even if `inputs` holds more.
  append_input_list(term, inputs, 2);
  term += ')';
  return term;
}

// Each binary constructor is declared under sort "OpKind" with four EList fields. Their order must
// match the order in which `binary_term` writes them.
api::SortDef binary_sort(std::string_view name) {
  return api::sort("OpKind", name,
                   {{"shape", "EList"}, {"a_strides", "EList"}, {"b_strides", "EList"}, {"out_strides", "EList"}});
}

template <typename K>
std::string unary_debug(const K& k, std::string_view name) {
  // Only the input tracker is shown through its `to_string()`; shape and strides use the bracketed
  // expression lists.
  return fmt::format("{} {{ shape: {}, strides: {}, input_shape: {} }}", name, expr_list_debug(k.shape),
                     expr_list_debug(k.strides), k.input_shape.to_string());
}

template <typename K>
std::string unary_term(const K& k, std::string_view name, std::span<const op::EqsatInput> inputs) {
  // The unary term is built only from `input_shape`: its dims, its strides, then the contiguous
  // strides of those dims, matching `unary_sort`'s shape, strides and out_strides.
  std::string term;
  term.reserve(192);
  term += "(Op (";
  term += name;
  term += ' ';
  append_elist(term, k.input_shape.dims.span());
  term += ' ';
  append_elist(term, k.input_shape.strides.span());
  term += ' ';
  append_elist(term, k.input_shape.contiguous().strides.span());
  term += ") ";
  // Unary kinds take one operand name.
  append_input_list(term, inputs, 1);
  term += ')';
  return term;
}

api::SortDef unary_sort(std::string_view name) {
  return api::sort("OpKind", name, {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}});
}

template <typename K>
std::string reduce_debug(const K& k, std::string_view name) {
  return fmt::format("{} {{ dim: {}, shape: {}, strides: {}, iters: {}, iter_stride: {}, input_shape: {} }}", name,
                     k.dim, expr_list_debug(k.shape), expr_list_debug(k.strides), k.iters.to_string(),
                     k.iter_stride.to_string(), k.input_shape.to_string());
}

template <typename K>
std::string reduce_term(const K& k, std::string_view name, std::span<const op::EqsatInput> inputs) {
  const ShapeTracker& t = k.input_shape;
  // `r` is a copy of the input tracker with the reduced dimension removed, which gives the
  // output's shape and strides. `t` keeps that dimension for the iteration count and stride.
  ShapeTracker r = t;
  r.remove_dim(k.dim);
  std::string term;
  term.reserve(256);
  term += "(Op (";
  term += name;
  term += ' ';
  // The order shape, iters, strides, iter_stride, out_strides must match `reduce_sort`. For dims
  // [a, b, c] and dim 1 this writes [a, c], then b, then the remaining strides, then the stride of
  // dim 1.
  append_elist(term, r.dims.span());
  term += ' ';
  // `k.dim` must index a dimension of `input_shape`, since both `dims` and `strides` are read at
  // that position.
  term += t.dims.at(k.dim).to_eqsat();
  term += ' ';
  append_elist(term, r.strides.span());
  term += ' ';
  term += t.strides.at(k.dim).to_eqsat();
  term += ' ';
  append_elist(term, r.contiguous().strides.span());
  term += ") ";
  append_input_list(term, inputs, 1);
  term += ')';
  return term;
}

api::SortDef reduce_sort(std::string_view name) {
  // iters and iter_stride are single Expression fields between the lists, which `reduce_extract`
  // reads back as children 1 and 3.
  return api::sort("OpKind", name,
                   {{"shape", "EList"},
                    {"iters", "Expression"},
                    {"strides", "EList"},
                    {"iter_stride", "Expression"},
                    {"out_strides", "EList"}});
}

}  // namespace

// ---------------------------------------------------------------------------
// Two-operand kinds
// ---------------------------------------------------------------------------

std::string Add::debug() const { return binary_debug(*this, "Add"); }
std::string Add::display() const { return "Add"; }
// The term constructor name passed here must equal the name given to `binary_sort`, so that the
// term fits the declared sort.
std::string Add::to_eqsat(std::span<const op::EqsatInput> inputs) const { return binary_term(*this, "Add", inputs); }
api::SortDef Add::sort() const { return binary_sort("Add"); }
// Every kind in this file reports cleanup true except Input, Output and CustomOpKind.
bool Add::cleanup() const { return true; }
std::size_t Add::n_inputs() const { return 2; }

std::string Mul::debug() const { return binary_debug(*this, "Mul"); }
std::string Mul::display() const { return "Mul"; }
std::string Mul::to_eqsat(std::span<const op::EqsatInput> inputs) const { return binary_term(*this, "Mul", inputs); }
api::SortDef Mul::sort() const { return binary_sort("Mul"); }
bool Mul::cleanup() const { return true; }
std::size_t Mul::n_inputs() const { return 2; }

std::string Mod::debug() const { return binary_debug(*this, "Mod"); }
// Mod takes its debug text, sort and operand count from the same binary helpers as Add and Mul.
api::SortDef Mod::sort() const { return binary_sort("Mod"); }
bool Mod::cleanup() const { return true; }
std::size_t Mod::n_inputs() const { return 2; }

std::string LessThan::debug() const { return binary_debug(*this, "LessThan"); }
std::string LessThan::display() const { return "LessThan"; }
std::string LessThan::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  return binary_term(*this, "LessThan", inputs);
}
api::SortDef LessThan::sort() const { return binary_sort("LessThan"); }
bool LessThan::cleanup() const { return true; }
std::size_t LessThan::n_inputs() const { return 2; }

// ---------------------------------------------------------------------------
// One-operand kinds
// ---------------------------------------------------------------------------

std::string Exp2::debug() const { return unary_debug(*this, "Exp2"); }
std::string Exp2::display() const { return "Exp2"; }
// The unary kinds share `unary_term` and `unary_sort`; only the constructor name differs.
std::string Exp2::to_eqsat(std::span<const op::EqsatInput> inputs) const { return unary_term(*this, "Exp2", inputs); }
api::SortDef Exp2::sort() const { return unary_sort("Exp2"); }
bool Exp2::cleanup() const { return true; }
std::size_t Exp2::n_inputs() const { return 1; }

std::string Log2::debug() const { return unary_debug(*this, "Log2"); }
std::string Log2::display() const { return "Log2"; }
std::string Log2::to_eqsat(std::span<const op::EqsatInput> inputs) const { return unary_term(*this, "Log2", inputs); }
api::SortDef Log2::sort() const { return unary_sort("Log2"); }
bool Log2::cleanup() const { return true; }
std::size_t Log2::n_inputs() const { return 1; }

std::string Sqrt::debug() const { return unary_debug(*this, "Sqrt"); }
std::string Sqrt::display() const { return "Sqrt"; }
std::string Sqrt::to_eqsat(std::span<const op::EqsatInput> inputs) const { return unary_term(*this, "Sqrt", inputs); }
api::SortDef Sqrt::sort() const { return unary_sort("Sqrt"); }
bool Sqrt::cleanup() const { return true; }
std::size_t Sqrt::n_inputs() const { return 1; }

std::string Recip::debug() const { return unary_debug(*this, "Recip"); }
std::string Recip::display() const { return "Recip"; }
std::string Recip::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  return unary_term(*this, "Recip", inputs);
}
api::SortDef Recip::sort() const { return unary_sort("Recip"); }
bool Recip::cleanup() const { return true; }
std::size_t Recip::n_inputs() const { return 1; }

std::string Sin::debug() const { return unary_debug(*this, "Sin"); }
// Sin uses the unary debug text, sort and single-operand count.
api::SortDef Sin::sort() const { return unary_sort("Sin"); }
bool Sin::cleanup() const { return true; }
std::size_t Sin::n_inputs() const { return 1; }

// ---------------------------------------------------------------------------
// Reductions
// ---------------------------------------------------------------------------

std::string SumReduce::debug() const { return reduce_debug(*this, "SumReduce"); }
// Unlike the other kinds, a reduction's display text includes the reduced dimension.
std::string SumReduce::display() const { return fmt::format("SumReduce(dim={})", dim); }
std::string SumReduce::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  // The constructor is named "Sum", not "SumReduce". It must match `reduce_sort("Sum")` and the
  // rule-engine side that matches on it.
  return reduce_term(*this, "Sum", inputs);
}
api::SortDef SumReduce::sort() const { return reduce_sort("Sum"); }
bool SumReduce::cleanup() const { return true; }
std::size_t SumReduce::n_inputs() const { return 1; }

std::string MaxReduce::debug() const { return reduce_debug(*this, "MaxReduce"); }
std::string MaxReduce::display() const { return fmt::format("MaxReduce(dim={})", dim); }
std::string MaxReduce::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  // As for SumReduce, the constructor name "Max" must match `reduce_sort("Max")`.
  return reduce_term(*this, "Max", inputs);
}
api::SortDef MaxReduce::sort() const { return reduce_sort("Max"); }
bool MaxReduce::cleanup() const { return true; }
std::size_t MaxReduce::n_inputs() const { return 1; }

// ---------------------------------------------------------------------------
// Gather and scatter
// ---------------------------------------------------------------------------

std::string Gather::debug() const {
  // Like the binary kinds, the debug text shows both the kind's own fields and the operand
  // trackers.
  return fmt::format("Gather {{ index_shape: {}, data_shape: {}, index_strides: {}, data_strides: {}, input_shapes: {} }}",
                     expr_list_debug(index_shape), expr_list_debug(data_shape), expr_list_debug(index_strides),
                     expr_list_debug(data_strides), trackers_debug(input_shapes));
}
std::string Gather::display() const { return "Gather"; }
std::string Gather::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  // Operand 0's tracker describes the index tensor and operand 1's the data tensor. The term lists
  // index dims, index strides, data dims and data strides in that order.
  const ShapeTracker& index = checks::at(input_shapes, 0);
  const ShapeTracker& data = checks::at(input_shapes, 1);
  const std::string a = elist(index.dims.span());
  const std::string b = elist(index.strides.span());
  const std::string c = elist(data.dims.span());
  const std::string d = elist(data.strides.span());
  // Both operand names are required: index first, then data.
  const std::string list = input_list(inputs, 2);
  return fmt::format("(Op (Gather {} {} {} {}) {})", a, b, c, d, list);
}
api::SortDef Gather::sort() const {
  // Field order matches the order of the four lists in `to_eqsat`, which `Gather::extract` reads
  // back as children 0 to 3.
  return api::sort("OpKind", "Gather",
                   {{"index_shape", "EList"},
                    {"index_strides", "EList"},
                    {"data_shape", "EList"},
                    {"data_strides", "EList"}});
}
bool Gather::cleanup() const { return true; }
std::size_t Gather::n_inputs() const { return 2; }

std::string Scatter::debug() const {
  // The debug text shows only the kind's own five lists. No operand trackers are printed.
  return fmt::format("Scatter {{ dest_shape: {}, dest_strides: {}, index_shape: {}, index_strides: {}, src_strides: {} }}",
                     expr_list_debug(dest_shape), expr_list_debug(dest_strides), expr_list_debug(index_shape),
                     expr_list_debug(index_strides), expr_list_debug(src_strides));
}
api::SortDef Scatter::sort() const {
  // `Scatter::extract` reads these five lists back as children 0 to 4 in this order.
  return api::sort("OpKind", "Scatter",
                   {{"dest_shape", "EList"},
                    {"dest_strides", "EList"},
                    {"index_shape", "EList"},
                    {"index_strides", "EList"},
                    {"src_strides", "EList"}});
}
bool Scatter::cleanup() const { return true; }
// Three operands: destination, indexes and source, in the order matched by `Scatter::rewrites`.
std::size_t Scatter::n_inputs() const { return 3; }

// ---------------------------------------------------------------------------
// Kinds without shape fields
// ---------------------------------------------------------------------------

std::string Cast::debug() const { return fmt::format("Cast({}, {})", size.to_string(), dtype::name(dtype)); }
std::string Cast::display() const { return fmt::format("Cast({})", dtype::name(dtype)); }
std::string Cast::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  // The dtype name is wrapped in parentheses as a nullary constructor, so with operand "x" the
  // term reads "(Op (Cast <size> (<dtype>)) (ICons x (INil)))".
  const std::string size_term = size.to_eqsat();
  return fmt::format("(Op (Cast {} ({})) (ICons {} (INil)))", size_term, dtype::name(dtype),
                     checks::at(inputs, 0).second);
}
api::SortDef Cast::sort() const { return api::sort("OpKind", "Cast", {{"size", "Expression"}, {"dtype", "DType"}}); }
bool Cast::cleanup() const { return true; }
std::size_t Cast::n_inputs() const { return 1; }

std::string Iota::debug() const { return fmt::format("Iota({}, {})", expr.to_string(), range.to_string()); }
std::string Iota::display() const { return fmt::format("Iota({}; {})", expr.to_string(), range.to_string()); }
// Iota has no operands, so any `inputs` are ignored and the input list is always "(INil)".
std::string Iota::to_eqsat(std::span<const op::EqsatInput>) const {
  const std::string e = expr.to_eqsat();
  const std::string r = range.to_eqsat();
  return fmt::format("(Op (Iota {} {}) (INil))", e, r);
}
api::SortDef Iota::sort() const { return api::sort("OpKind", "Iota", {{"expr", "Expression"}, {"range", "Expression"}}); }
bool Iota::cleanup() const { return true; }
std::size_t Iota::n_inputs() const { return 0; }

std::string Constant::debug() const { return fmt::format("Constant({})", f32_debug(value)); }
std::string Constant::display() const { return f32_debug(value); }
std::string Constant::to_eqsat(std::span<const op::EqsatInput>) const {
  // Uses the six-decimal form, which `parse_f32_literal` reads back during extraction, while debug
  // and display use the shortest round-trip form.
  return fmt::format("(Op (Constant {}) (INil))", f32_fixed6(value));
}
// The field is declared as f64 even though the kind stores a float.
api::SortDef Constant::sort() const { return api::sort("OpKind", "Constant", {{"value", "f64"}}); }
bool Constant::cleanup() const { return true; }
std::size_t Constant::n_inputs() const { return 0; }

std::string Input::debug() const {
  return fmt::format("Input {{ node: {}, label: {}, dtype: {} }}", node, quoted_debug(label), dtype::name(dtype));
}
std::string Input::display() const {
  return fmt::format("Input({}{})", label.empty() ? std::string() : label + "; ", dtype::name(dtype));
}
std::string Input::to_eqsat(std::span<const op::EqsatInput>) const {
  // Input is an IR-level constructor, not wrapped in "(Op ...)". Its label is placed between
  // double quotes, and `read_literal` strips those quotes when the node is read back.
  std::string term = "(Input ";
  term += std::to_string(node);
  term += " \"";
  term += label;
  term += "\" (";
  term += dtype::name(dtype);
  term += "))";
  return term;
}
api::SortDef Input::sort() const {
  // Input and Output belong to sort "IR", while the other kinds in this file belong to "OpKind".
  return api::sort("IR", "Input", {{"node", "i64"}, {"label", "String"}, {"dtype", "DType"}});
}
// Input, Output and CustomOpKind are the three kinds here whose cleanup flag is false.
bool Input::cleanup() const { return false; }
std::size_t Input::n_inputs() const { return 0; }

std::string Output::debug() const { return fmt::format("Output {{ node: {} }}", node); }
std::string Output::display() const { return "Output"; }
// The operand name comes first and the node number second, matching the field order inp, node in
// `Output::sort`. `Output::extract` reads them back as children 0 and 1.
std::string Output::to_eqsat(std::span<const op::EqsatInput> inputs) const {
  std::string term = "(Output ";
  term += checks::at(inputs, 0).second;
  term += ' ';
  term += std::to_string(node);
  term += ')';
  return term;
}
api::SortDef Output::sort() const { return api::sort("IR", "Output", {{"inp", "IR"}, {"node", "i64"}}); }
bool Output::cleanup() const { return false; }
std::size_t Output::n_inputs() const { return 0; }

std::string CustomOpKind::debug() const {
  // Only the id and dtype are shown; CustomOpKind has no term builder in this file.
  return fmt::format("CustomOpKind {{ id: {}, dtype: {} }}", id, dtype::name(dtype));
}
api::SortDef CustomOpKind::sort() const {
  // The "dtype" field declared here is what `dtype_from_kind_field` binds when setting the result
  // type.
  return api::sort("OpKind", "CustomOpKind", {{"id", "i64"}, {"dtype", "DType"}});
}
bool CustomOpKind::cleanup() const { return false; }
std::size_t CustomOpKind::n_inputs() const { return 0; }

}  // namespace korvane::hlir
