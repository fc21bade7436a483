#pragma once

// The group_by operator: buffers every pass's key and value batches and, at
// the end of the input, emits the value rows reordered group after group
// (groups in first-seen order), with the groups described in two schema
// metadata keys. The output collection cuts that batch into key-to-table
// maps with split_grouped_output.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu2/op/group_common.hpp"
#include "vantu2/pipeline.hpp"

namespace vantu2::op::group_by {

// A compact JSON array of the groups' key texts, in first-seen order.
inline constexpr std::string_view kGroupKeysKey = "dorvik:group_keys";
// A compact JSON array of the groups' row counts, in the same order.
inline constexpr std::string_view kGroupLengthsKey = "dorvik:group_lengths";

using GroupedRows = group_common::GroupedRows;
using BatchList = group_common::BatchList;

class GroupByBatchOp final : public pipeline::StatefulBatchOp {
 public:
  GroupByBatchOp(std::size_t opref, std::size_t keys, std::size_t values)
      : opref_(opref), keys_(keys), values_(values) {}

  std::size_t opref() const override { return opref_; }
  // Buffers the pass's key and value batches when both ops produced one;
  // never emits.
  dorvik_error::Result<std::optional<BatchList>> consume(const pipeline::RuntimeDB& db) override;
  // The one grouped batch; nothing when nothing was buffered.
  dorvik_error::Result<BatchList> finalize() override;

 private:
  std::size_t opref_;
  std::size_t keys_;
  std::size_t values_;
  BatchList pending_keys_;
  BatchList pending_values_;
};

// The grouped batch of `values` grouped by the rows of `keys`: the value
// fields unchanged, the rows group after group, the value schema's metadata
// plus the two group keys.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> grouped_batch(std::string_view label,
                                                                        const arrow::RecordBatch& keys,
                                                                        const arrow::RecordBatch& values);

// Cuts a grouped batch into key text to table (zero-copy slices under one
// schema of the batch's fields without metadata), ordered byte-wise by key.
dorvik_error::Result<std::map<std::string, std::shared_ptr<arrow::RecordBatch>>> split_grouped_output(
    const arrow::RecordBatch& batch);

}  // namespace vantu2::op::group_by
