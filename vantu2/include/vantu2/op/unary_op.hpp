#pragma once

// The unary column operator: one UnaryOpKind applied to every column of a
// batch, and the row-relative kernels it uses (shift, difference, percent
// change), which compute directly on the column's own values.

#include <cstddef>
#include <memory>
#include <optional>

#include <arrow/array.h>

#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::unary_op {

using dorvik_error::Result;
using pipeline::BatchList;
using pipeline::RuntimeDB;
using UnaryOpKind = vantu_frontend::frontend::program::UnaryOpKind;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// A signed row shift of any unsigned magnitude: a lag takes each row's value
// from `n` rows earlier, a lead from `n` rows later.
struct Shift {
  bool lead = false;
  std::size_t n = 0;

  static Shift lag_by(std::size_t n) { return {false, n}; }
  static Shift lead_by(std::size_t n) { return {true, n}; }
};

// Row j takes row j - n (lag) or j + n (lead), null where that row lies
// outside the column. Boolean, Int16 to Int64, UInt8 to UInt64, Float32,
// Float64 and Utf8; any other type fails with UnsupportedDataType.
Result<ArrayPtr> shift_array(const arrow::Array& column, Shift shift);

// Row i minus row i - n in the column's own type (integers wrap), null for
// the first n rows and where either row is null. For the nine types of
// `typecheck::is_numeric_kernel_type` only.
Result<ArrayPtr> diff_array(const arrow::Array& column, std::size_t n);

// (row i - row i - n) / row i - n in double precision, as Float64; null for
// the first n rows, where either row is null and where row i - n is zero.
// For the nine types of `typecheck::is_numeric_kernel_type` only.
Result<ArrayPtr> pct_change_array(const arrow::Array& column, std::size_t n);

// One column by `kind`: Neg and Cumsum through the tensor bridge, Diff and
// PctChange behind a type gate ("diff does not support dtype {} yet",
// "pct_change does not support dtype {} yet"), Lead and Lag by shifting.
Result<ArrayPtr> unary_array(const UnaryOpKind& kind, const ArrayPtr& column);

// Applies `kind` to every column of op `on`'s batch of the pass: one batch
// with the same names, nullable fields (Float64 for PctChange, else the
// column's type) and no metadata.
class UnaryOpBatchOp final : public pipeline::StatefulBatchOp {
 public:
  UnaryOpBatchOp(std::size_t opref, const vantu_frontend::frontend::program::UnaryOp& op)
      : kind_(op.kind), opref_(opref), on_(op.on) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

  const UnaryOpKind& kind() const { return kind_; }
  std::size_t on() const { return on_; }

 private:
  UnaryOpKind kind_;
  std::size_t opref_;
  std::size_t on_;
};

}  // namespace vantu2::op::unary_op
