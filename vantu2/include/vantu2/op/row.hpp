#pragma once

// The per-batch row operators: columns, constant, filter, where, slice,
// concat and rolling. Each fires in a pass only when every operand has a
// batch in that pass, and keeps no rows between passes.

#include <cstddef>
#include <optional>
#include <vector>

#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op {

using dorvik_error::Result;
using pipeline::BatchList;
using pipeline::BatchPtr;
using pipeline::RuntimeDB;
using pipeline::StatefulBatchOp;
namespace program = vantu_frontend::frontend::program;

namespace columns {

// Reads a program input, or projects another op's batch, by selector. An
// unknown column name or index is an invariant failure (dorvik_error::Panic).
class ColumnsBatchOp final : public StatefulBatchOp {
 public:
  struct Source {
    enum class Kind { Op, Input };
    Kind kind;
    std::size_t index;
  };
  ColumnsBatchOp(std::size_t opref, const program::Columns& op);
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_;
  Source source_;
  program::ColumnSelector selector_;
};

}  // namespace columns

namespace constant {

// A one-row, one-column ("literal") batch: Float64 or Utf8, made in the
// first pass. The runtime keeps it as the op's batch in every later pass.
class ConstantBatchOp final : public StatefulBatchOp {
 public:
  ConstantBatchOp(std::size_t opref, const program::Constant& op);
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_;
  program::Literal value_;
  bool emitted_ = false;
};

}  // namespace constant

namespace filter {

// Keeps the rows of `on` where the first column of `mask` is true.
class FilterBatchOp final : public StatefulBatchOp {
 public:
  FilterBatchOp(std::size_t opref, const program::Filter& op) : opref_(opref), on_(op.on), mask_(op.mask) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_, on_, mask_;
};

}  // namespace filter

namespace where {

// Per row, `then` where the mask is true, `else_` where it is false or null;
// one-row branches are broadcast.
class WhereBatchOp final : public StatefulBatchOp {
 public:
  WhereBatchOp(std::size_t opref, const program::Where& op)
      : opref_(opref), mask_(op.mask), then_(op.then), else_(op.else_) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_, mask_, then_, else_;
};

}  // namespace where

namespace slice {

// The rows [start, end) of each batch, negative bounds counting from the end.
class SliceBatchOp final : public StatefulBatchOp {
 public:
  SliceBatchOp(std::size_t opref, const program::Slice& op)
      : opref_(opref), on_(op.on), start_(op.start), end_(op.end) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_, on_;
  std::optional<program::Offset> start_, end_;
};

}  // namespace slice

namespace concat {

// The operands' batches one after the other under the first one's schema.
class ConcatBatchOp final : public StatefulBatchOp {
 public:
  ConcatBatchOp(std::size_t opref, const program::Concat& op) : opref_(opref), who_(op.who) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_;
  std::vector<std::size_t> who_;
};

}  // namespace concat

namespace rolling {

// Every window of `n` consecutive rows of each batch, each its own batch.
class RollingBatchOp final : public StatefulBatchOp {
 public:
  RollingBatchOp(std::size_t opref, const program::Rolling& op) : opref_(opref), on_(op.on), n_(op.n) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

 private:
  std::size_t opref_, on_, n_;
};

}  // namespace rolling

}  // namespace vantu2::op
