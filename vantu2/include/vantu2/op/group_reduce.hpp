#pragma once

// The group_reduce operator: buffers every pass's key and value batches and,
// at the end of the input, emits one row per group (groups in first-seen
// order): the key columns at the group's first row, then one reduced column
// per (value column, reduction kind) pair named "{column}_{kind}". The
// groups of each pair are reduced in parallel on the data-parallel pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu2/op/group_common.hpp"
#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::group_reduce {

using ReduceKind = vantu_frontend::frontend::program::ReduceKind;
using BatchList = group_common::BatchList;

// The name of a kind inside a result column name ("sum", "percentile", ...).
std::string_view kind_name(ReduceKind::Tag tag);

class GroupReduceBatchOp final : public pipeline::StatefulBatchOp {
 public:
  GroupReduceBatchOp(std::size_t opref, std::size_t keys, std::size_t values, std::vector<ReduceKind> kinds)
      : opref_(opref), keys_(keys), values_(values), kinds_(std::move(kinds)) {}

  std::size_t opref() const override { return opref_; }
  // Buffers the pass's key and value batches when both ops produced one;
  // never emits.
  dorvik_error::Result<std::optional<BatchList>> consume(const pipeline::RuntimeDB& db) override;
  // The one reduced batch; nothing when nothing was buffered.
  dorvik_error::Result<BatchList> finalize() override;

 private:
  std::size_t opref_;
  std::size_t keys_;
  std::size_t values_;
  std::vector<ReduceKind> kinds_;
  BatchList pending_keys_;
  BatchList pending_values_;
};

using FieldColumn = std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Array>>;

// For each value column in order and each kind in order: the reduced column
// (one element per group, in group order) with its field. The error of the
// first failing group, in group order, is returned.
dorvik_error::Result<std::vector<FieldColumn>> aggregate_groups(const arrow::RecordBatch& values,
                                                                const std::vector<ReduceKind>& kinds,
                                                                const group_common::GroupedRows& groups);

// The whole reduction: key columns at the groups' first rows, then the
// aggregated columns; a schema without metadata.
dorvik_error::Result<std::shared_ptr<arrow::RecordBatch>> reduce_groups(const arrow::RecordBatch& keys,
                                                                        const arrow::RecordBatch& values,
                                                                        const std::vector<ReduceKind>& kinds);

}  // namespace vantu2::op::group_reduce
