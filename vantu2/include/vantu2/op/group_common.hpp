#pragma once

// What group_by and group_reduce share: buffering and merging the pending key
// and value batches, and grouping rows by row key in first-seen order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"

namespace vantu2::op::group_common {

using BatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The rows of a key batch grouped by row key, groups in first-seen order.
struct GroupedRows {
  // The row key of each group.
  std::vector<std::string> key_texts;
  // The rows of each group, ascending.
  std::vector<std::vector<std::uint32_t>> rows;
  // The first (smallest) row of each group.
  std::shared_ptr<arrow::UInt32Array> first_rows;
  // The number of rows of each group.
  std::vector<std::uint32_t> lengths;
  // The groups' rows one group after the other; as long as the input.
  std::shared_ptr<arrow::UInt32Array> take_indices;
};

// One batch out of `batches`: no batch fails with "{label} requires at least
// one input batch", one is returned shared, several are concatenated.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> merge_batches(std::string_view label,
                                                                        const BatchList& batches);

// Merges and empties both buffers; nothing when both are empty.
dorvik_error::Result<std::optional<std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>>>
merge_pending_batches(std::string_view label, BatchList& pending_keys, BatchList& pending_values);

// Groups the rows of `keys` (which must have as many rows as `values`).
// Without `with_rows`, `rows` is left empty: the operators read each group's
// rows from `take_indices`.
dorvik_error::Result<GroupedRows> group_rows(std::string_view label, const arrow::RecordBatch& keys,
                                             const arrow::RecordBatch& values, bool with_rows = true);

}  // namespace vantu2::op::group_common
