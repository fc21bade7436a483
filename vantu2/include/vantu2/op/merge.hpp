#pragma once

// Concatenation of record batches for the keyed operators.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"

namespace vantu2::op::merge {

// Concatenates `batches` (at least one) in order into one batch with the
// schema of the first; one batch is returned as it is. Batches whose columns
// do not line up with the first one's fail with an Arrow error.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Whether every batch of `batches` lines up with the first one (the same
// column count and column types), so that any range of them concatenates;
// true for no batches.
bool batches_line_up(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Row numbers of the keyed operators are unsigned 32-bit: an input with more
// rows than they can address fails with a Reader error naming `label`.
dorvik_error::Result<void> check_row_count(std::string_view label, std::size_t rows);

// `values` at `indices` (an unsigned 32- or 64-bit index array; a null index
// gives a null), as the columnar library's take gives it. Fixed-width
// numeric columns are gathered on the data-parallel pool.
dorvik_error::Result<std::shared_ptr<arrow::Array>> gather(const arrow::Array& values, const arrow::Array& indices);

// Whether gather_chunks reads columns of `type` from their pieces (else it
// concatenates them first).
bool gathers_chunks_in_place(const arrow::DataType& type);

// The same over `chunks` (one column cut into pieces of one type) taken as
// their concatenation, without concatenating fixed-width numeric pieces.
dorvik_error::Result<std::shared_ptr<arrow::Array>> gather_chunks(const arrow::ArrayVector& chunks,
                                                                  const arrow::Array& indices);

// Takes every column of `batch` at `indices`, in column order.
dorvik_error::Result<std::vector<std::shared_ptr<arrow::Array>>> take_columns(const arrow::RecordBatch& batch,
                                                                              const arrow::Array& indices);

// Builds a batch and checks it the way the columnar layer would: lengths and
// types against the schema, and no nulls under a non-nullable field.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> make_batch(
    std::shared_ptr<arrow::Schema> schema, std::int64_t rows, std::vector<std::shared_ptr<arrow::Array>> columns);

}  // namespace vantu2::op::merge
