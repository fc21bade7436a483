#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vantu_frontend/frontend/program.hpp"

// The names by which Python code selects reductions, unary operations and
// join kinds. Every failure raises ValueError with a fixed text.
namespace dorvik::kinds {

namespace fp = vantu_frontend::frontend::program;

fp::ReduceKind reduce_kind(std::string_view name);
// "percentile" with its fraction x (0.5 when absent); any other name refuses x.
fp::ReduceKind reduce_kind_with_x(std::string_view name, std::optional<double> x);
fp::JoinKind join_kind(std::string_view name);
// neg, pct_change, diff, lead, lag; the count is ignored by neg.
fp::UnaryOpKind unary_kind(std::string_view name, std::size_t n);
// The `kind` of group_reduce: a str or a sequence of str.
std::vector<fp::ReduceKind> grouped_kinds(PyObject* kind);

}  // namespace dorvik::kinds
