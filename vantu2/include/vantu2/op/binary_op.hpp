#pragma once

// The binary column operator: pairs the columns of two operand batches and
// combines each pair with one BinaryOpKind.

#include <cstddef>
#include <optional>

#include "vantu2/pipeline.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::op::binary_op {

using dorvik_error::Result;
using pipeline::BatchList;
using pipeline::RuntimeDB;
using BinaryOpKind = vantu_frontend::frontend::program::BinaryOpKind;

// Fires when both `lhs` and `rhs` have a batch in the pass. The side with
// more columns (`lhs` on a tie) names the output columns; position i pairs
// each side's column i, or its column 0 when it has no column i. A side of
// one row is repeated against the other. All output fields are typed (and
// arithmetic on two non-float columns refused) before any column is computed.
class BinaryOpBatchOp final : public pipeline::StatefulBatchOp {
 public:
  BinaryOpBatchOp(std::size_t opref, const vantu_frontend::frontend::program::BinaryOp& op)
      : opref_(opref), lhs_(op.lhs), rhs_(op.rhs), kind_(op.kind) {}
  std::size_t opref() const override { return opref_; }
  Result<std::optional<BatchList>> consume(const RuntimeDB& db) override;

  std::size_t lhs() const { return lhs_; }
  std::size_t rhs() const { return rhs_; }
  BinaryOpKind kind() const { return kind_; }

 private:
  std::size_t opref_;
  std::size_t lhs_;
  std::size_t rhs_;
  BinaryOpKind kind_;
};

}  // namespace vantu2::op::binary_op
