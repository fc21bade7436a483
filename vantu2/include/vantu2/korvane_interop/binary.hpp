#pragma once

// Binary column operations: arithmetic and numeric comparisons through a
// tensor graph; string, boolean and mixed-type equality and the logical
// operators directly. A column of one row stands for a scalar.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <arrow/array.h>
#include <arrow/type.h>

#include "dorvik_error/error.hpp"
#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::korvane_interop::binary {

using dorvik_error::Result;
using BinaryOpKind = vantu_frontend::frontend::program::BinaryOpKind;
using arrays::MaskedF32;
using arrays::with_validity;

// Add, Sub, Mul and Div.
bool is_arithmetic(BinaryOpKind kind);

// The type of the column that `kind` makes of columns of these types:
// Boolean, except for arithmetic, which gives Float64 when either side is
// Float64, else Float32 when either side is Float32, and otherwise fails with
// "binary {} only supports float32/float64 for now".
Result<std::shared_ptr<arrow::DataType>> result_type(BinaryOpKind kind, const arrow::DataType& lhs,
                                                     const arrow::DataType& rhs);

// The common length of operands of lengths `lhs` and `rhs`: equal lengths,
// or the other length when one of them is 1; otherwise fails with "binary {}
// currently requires equal column lengths or scalar broadcast: lhs={} rhs={}".
Result<std::size_t> common_length(BinaryOpKind kind, std::size_t lhs, std::size_t rhs);

// `kind` applied row by row (a one-row side repeated), as a new column of
// `result_type`; a row is null where either operand row is.
Result<std::shared_ptr<arrow::Array>> binary_array(BinaryOpKind kind, const std::shared_ptr<arrow::Array>& left,
                                                   const std::shared_ptr<arrow::Array>& right);

// A comparison kind (or Equals/NotEquals) of two bridge-type columns,
// computed in single precision.
Result<std::shared_ptr<arrow::Array>> binary_numeric_comparison_array(BinaryOpKind kind,
                                                                      const std::shared_ptr<arrow::Array>& left,
                                                                      const std::shared_ptr<arrow::Array>& right);

// Equals/NotEquals of two Boolean columns; a side that is not a Boolean
// array fails with UnsupportedDataType.
Result<std::shared_ptr<arrow::Array>> bool_comparison_array(BinaryOpKind kind,
                                                            const std::shared_ptr<arrow::Array>& left,
                                                            const std::shared_ptr<arrow::Array>& right);

// Both inputs at their common length (see `common_length`), left first.
Result<std::pair<MaskedF32, MaskedF32>> broadcast_numeric_inputs(BinaryOpKind kind, MaskedF32 left, MaskedF32 right);

// Element `i` of a Boolean column; absent where null, past the end, or when
// the column is not a Boolean array.
std::optional<bool> boolean_value(const arrow::Array& array, std::int64_t i);

}  // namespace vantu2::korvane_interop::binary
