#pragma once

// Numeric type checks for the column kernels.

#include <vector>

#include <arrow/array.h>

#include "dorvik_error/error.hpp"

namespace vantu2::typecheck {

// The valid values of a numeric column in order, as 64-bit floats (Int64 and
// UInt64 round to the nearest representable value). Int16 to Int64, UInt8 to
// UInt64, Float32 and Float64 are accepted; any other type fails with
// "numeric operation does not support dtype {} yet".
dorvik_error::Result<std::vector<double>> numeric_values_as_f64(const arrow::Array& column);

}  // namespace vantu2::typecheck
