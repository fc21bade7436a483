#pragma once

// Numeric type checks for the column kernels.

#include <vector>

#include <arrow/array.h>
#include <arrow/type.h>

#include "dorvik_error/error.hpp"

namespace vantu2::typecheck {

// Int16 to Int64, UInt8 to UInt64, Float32 and Float64: the nine types that
// difference, percent change and percentile compute on (not Int8, not Float16).
bool is_numeric_kernel_type(arrow::Type::type id);

// The valid values of a numeric column in order, as 64-bit floats (Int64 and
// UInt64 round to the nearest representable value). The types of
// `is_numeric_kernel_type` are accepted; any other type fails with
// "numeric operation does not support dtype {} yet".
dorvik_error::Result<std::vector<double>> numeric_values_as_f64(const arrow::Array& column);

}  // namespace vantu2::typecheck
