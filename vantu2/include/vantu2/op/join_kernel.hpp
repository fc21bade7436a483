#pragma once

// The join computations over whole batches: merging a side's batches, the
// equality and as-of index lists, and building the joined batch.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::join {

using JoinKind = vantu_frontend::frontend::program::JoinKind;

// One entry per output row: a row of the merged left batch and a row of the
// merged right batch (null: no right row).
struct JoinIndices {
  std::shared_ptr<arrow::UInt32Array> left;
  std::shared_ptr<arrow::UInt32Array> right;
};

// One batch out of a side's batches: none fails with
// "join `{label}` produced no record batches"; one is returned shared.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> merge_batches(
    std::string_view label, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// Joins `left` with `right`, matching rows by the key rows of `left_on` and
// `right_on`. The result has the left fields followed by the right fields;
// every join kind but Inner marks the right fields nullable, since it fills
// them with nulls where no right row pairs.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> join_batch(const arrow::RecordBatch& left,
                                                                     const arrow::RecordBatch& right,
                                                                     const arrow::RecordBatch& left_on,
                                                                     const arrow::RecordBatch& right_on, JoinKind kind);

// The joined batch of `left` and `right` taken at `indices`: the left
// fields, then the right fields (nullable for every kind but Inner).
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> joined_batch(const arrow::RecordBatch& left,
                                                                       const arrow::RecordBatch& right,
                                                                       const JoinIndices& indices, JoinKind kind);

// Hash join on row keys: left-major output, each left row's matches in
// ascending right-row order; unmatched left rows pair with null when
// `left_outer` is set. Keys are compared by typed value where that agrees
// with their texts (key_rows.hpp), else by text. The probe runs on the
// data-parallel pool.
dorvik_error::Result<JoinIndices> equality_join_indices(const arrow::RecordBatch& left_on,
                                                        const arrow::RecordBatch& right_on, bool left_outer);

// Nearest-key join on one key column per side: every left row in order, with
// the right row of the greatest key not above it (backward) or the smallest
// key not below it (forward); ties keep the earlier right row. The scan runs
// on the data-parallel pool.
dorvik_error::Result<JoinIndices> asof_join_indices(const arrow::RecordBatch& left_on,
                                                    const std::vector<std::shared_ptr<arrow::Array>>& right_key_columns,
                                                    bool forward);

}  // namespace vantu2::op::join
