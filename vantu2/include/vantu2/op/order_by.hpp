#pragma once

// Sorts each batch of one op by the columns of another (nulls first).

#include <cstddef>
#include <memory>
#include <optional>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::order_by {

using dorvik_error::Result;
using pipeline::BatchList;
using pipeline::RuntimeDB;

// The row order of `by`: its columns lexicographically, one direction for
// all, nulls first; where keys tie, rows keep their order. A single numeric
// column is sorted on the data-parallel pool, in the order the columnar
// library's multi-column sort gives; everything else is that sort.
// With a limit, only the first `limit` positions of that order.
Result<std::shared_ptr<arrow::Array>> sort_indices(const arrow::RecordBatch& by, bool ascending,
                                                   std::optional<std::size_t> limit = std::nullopt);

class OrderByBatchOp final : public pipeline::StatefulBatchOp {
 public:
  OrderByBatchOp(std::size_t opref, const vantu_frontend::frontend::program::OrderBy& op)
      : opref_(opref), what_(op.what), by_(op.by), ascending_(op.ascending) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;
  // Set when every reader of this op's batches takes rows from below
  // `limit` only (a slice with bounds in [0, limit]) and nothing reads its
  // history: the op then sorts and emits just its first `limit` rows.
  void set_limit(std::size_t limit) { limit_ = limit; }

 private:
  std::size_t opref_, what_, by_;
  bool ascending_;
  std::optional<std::size_t> limit_;
};

}  // namespace vantu2::op::order_by
