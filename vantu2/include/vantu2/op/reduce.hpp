#pragma once

// Reduces every column of a batch to one row.

#include <cstddef>
#include <optional>

#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::reduce {

using dorvik_error::Result;
using pipeline::BatchList;
using pipeline::BatchPtr;
using pipeline::RuntimeDB;
using ReduceKind = vantu_frontend::frontend::program::ReduceKind;

// One row: each column reduced by `kind`, under its own name, nullable.
Result<BatchPtr> reduce_batch(const ReduceKind& kind, const arrow::RecordBatch& batch);

// Reduces each batch that op `on` added to its history in this pass, one row
// per batch (per window over a rolling op).
class ReduceBatchOp final : public pipeline::StatefulBatchOp {
 public:
  ReduceBatchOp(std::size_t opref, const vantu_frontend::frontend::program::Reduce& op)
      : opref_(opref), kind_(op.kind), on_(op.on) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_;
  ReduceKind kind_;
  std::size_t on_;
  // How many of `on`'s history batches (freed ones included) earlier passes
  // reduced.
  std::size_t reduced_ = 0;
};

}  // namespace vantu2::op::reduce
