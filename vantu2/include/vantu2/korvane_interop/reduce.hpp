#pragma once

// Reduction of one column to a one-element array.

#include <memory>

#include <arrow/array.h>

#include "dorvik_error/error.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::korvane_interop::reduce {

using dorvik_error::Result;
using ReduceKind = vantu_frontend::frontend::program::ReduceKind;

// Reduces `column` by `kind` to exactly one element. Element type: the
// column's for Sum, Product, Min, Max and Last; Float64 for Mean, Stdev and
// Percentile; UInt64 for Count. Nulls are skipped; no valid value gives a null
// element (Count gives 0). Keeps no state: safe from several threads at once.
Result<std::shared_ptr<arrow::Array>> reduce_array(const ReduceKind& kind, const std::shared_ptr<arrow::Array>& column);

// The tensor-computed kinds (Sum, Product, Mean, Stdev, Min, Max).
Result<std::shared_ptr<arrow::Array>> reduce_tensor(const ReduceKind& kind, const std::shared_ptr<arrow::Array>& column);

// The element type of `kind` over a column of `input` type.
std::shared_ptr<arrow::DataType> result_type(const ReduceKind& kind, const std::shared_ptr<arrow::DataType>& input);

}  // namespace vantu2::korvane_interop::reduce
