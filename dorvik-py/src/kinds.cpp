/*
 * Maps the names that Python callers pass to the engine's kinds of reduction, join and unary
 * operation, and raises ValueError with a fixed text for any name it does not know. Both
 * reduce_kind_with_x and grouped_kinds end by calling reduce_kind, so the accepted reduction names
 * are defined in one place. grouped_kinds checks every item of a sequence as readable str text
 * before it looks up any name.
 */
#include "kinds.hpp"

#include <cmath>
#include <string>

#include "binding/convert.hpp"
#include "binding/raise.hpp"

namespace dorvik::kinds {

// Names must match exactly, case included; "len" and "std" are aliases. "percentile" is not
// accepted here and can only be chosen through reduce_kind_with_x.
fp::ReduceKind reduce_kind(std::string_view name) {
  if (name == "sum") return fp::ReduceKind::sum();
  if (name == "product") return fp::ReduceKind::product();
  if (name == "mean") return fp::ReduceKind::mean();
  if (name == "count" || name == "len") return fp::ReduceKind::count();
  if (name == "stdev" || name == "std") return fp::ReduceKind::stdev();
  if (name == "min") return fp::ReduceKind::min();
  if (name == "max") return fp::ReduceKind::max();
  if (name == "last") return fp::ReduceKind::last();
  // raise is [[noreturn]], so no return value is needed after it.
  binding::raise(PyExc_ValueError, "reduce kind must be one of: sum, product, mean, count, stdev, min, max, last");
}

fp::ReduceKind reduce_kind_with_x(std::string_view name, std::optional<double> x) {
  if (name == "percentile") {
    const double value = x.value_or(0.5);
    // Both comparisons are negated, so NaN fails them and is refused; 0.0 and 1.0 are accepted,
    // and 1.5 or -0.1 raises.
    if (!(value >= 0.0) || !(value <= 1.0)) {
      binding::raise(PyExc_ValueError, "reduce percentile x must be in range [0, 1]");
    }
    return fp::ReduceKind::percentile(value);
  }
  // x is checked before the name is looked up, so ("bogus", 0.3) reports the x message and not the
  // list of kinds.
  if (x) binding::raise(PyExc_ValueError, "reduce x is only supported for kind=percentile");
  return reduce_kind(name);
}

fp::JoinKind join_kind(std::string_view name) {
  if (name == "inner") return fp::JoinKind::Inner;
  if (name == "left_outer") return fp::JoinKind::LeftOuter;
  if (name == "asof_backward") return fp::JoinKind::AsOfBackward;
  if (name == "asof_forward") return fp::JoinKind::AsOfForward;
  binding::raise(PyExc_ValueError, "join kind must be one of: inner, left_outer, asof_backward, asof_forward");
}

// n is passed on unchanged for the four counted operations and is not range-checked here.
fp::UnaryOpKind unary_kind(std::string_view name, std::size_t n) {
  if (name == "neg") return fp::UnaryOpKind::neg();
  if (name == "pct_change") return fp::UnaryOpKind::pct_change(n);
  if (name == "diff") return fp::UnaryOpKind::diff(n);
  if (name == "lead") return fp::UnaryOpKind::lead(n);
  if (name == "lag") return fp::UnaryOpKind::lag(n);
  binding::raise(PyExc_ValueError, "unaryop kind must be one of: neg, pct_change, diff, lead, lag");
}

namespace {

[[noreturn]] void bad_grouped_kind() {
  binding::raise(PyExc_ValueError, "group_reduce kind must be a string or list of strings");
}

// The UTF-8 text of a str, or nothing when it cannot be encoded.
std::optional<std::string> utf8_of(PyObject* obj) {
  // Passing the size keeps any embedded NUL characters. The returned buffer belongs to the str, so
  // it is copied while obj is still alive.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    // Encoding fails for text such as lone surrogates; clearing that error lets the caller raise
    // its own fixed message.
    binding::clear_conversion_error();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::vector<fp::ReduceKind> grouped_kinds(PyObject* kind) {
  // str is handled first because a str is itself a sequence and would otherwise be split into
  // one-character names; "sum" gives a one-element vector.
  if (PyUnicode_Check(kind)) {
    auto text = utf8_of(kind);
    if (!text) bad_grouped_kind();
    return {reduce_kind(*text)};
  }
  // PySequence_Check is false for dicts, so a dict kind is refused here.
  if (!PySequence_Check(kind)) bad_grouped_kind();
  // Every item must be a readable str before any name is looked up.
  // Failures of the sequence protocol that are not the conversion's own
  // (KeyboardInterrupt, MemoryError) propagate.
  const Py_ssize_t n = PySequence_Size(kind);
  if (n < 0) {
    binding::clear_conversion_error();
    bad_grouped_kind();
  }
  std::vector<std::string> names;
  binding::reserve_items(names, n);
  // Items are read by index; a sequence that shrinks while being read makes GetItem fail, and that
  // failure becomes the fixed message.
  for (Py_ssize_t i = 0; i < n; ++i) {
    binding::Ref item = binding::Ref::steal(PySequence_GetItem(kind, i));
    if (!item) {
      binding::clear_conversion_error();
      bad_grouped_kind();
    }
    if (!PyUnicode_Check(item.get())) bad_grouped_kind();
    auto text = utf8_of(item.get());
    if (!text) bad_grouped_kind();
    names.push_back(std::move(*text));
  }
  // Lookup runs only after every item has converted, so ["sum", 3] reports the type message, while
  // ["sum", "median"] reports reduce_kind's list of names. Duplicates are kept: ["sum", "sum"]
  // gives two kinds.
  std::vector<fp::ReduceKind> kinds;
  kinds.reserve(names.size());
  for (const auto& name : names) kinds.push_back(reduce_kind(name));
  return kinds;
}

}  // namespace dorvik::kinds
