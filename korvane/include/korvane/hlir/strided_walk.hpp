#pragma once

// Offsets of a strided operand without evaluating stride expressions per
// element. A stride expression is either recognised as affine in its index
// (base + step * i, proved to evaluate without overflow over the whole index
// range, so the symbolic evaluation would give exactly that) or evaluated once
// per index value, on first use. Offsets are then walked by addition.
//
// Failures happen at the same points and in the same order as with
// `StridedIterator`, which evaluates every dimension at every element:
// values are evaluated ahead (a block of indices at a time) only where none
// of them fails; otherwise each value is evaluated when the element that
// first needs it is produced, so a failing evaluation fails exactly where it
// does there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvane/hlir/native_data.hpp"

namespace korvane::hlir {

// base + step * i, wrapping modulo 2^32, for the indices it was proved for.
struct AffineStride {
  std::uint32_t base = 0;
  std::uint32_t step = 0;
};

// Whether `e`, evaluated with every variable set to i (checked 64-bit
// arithmetic), equals a fixed affine function of i for every i below
// `count`, without any intermediate overflow or failure. `count` must be at
// least 1. Never fails: anything it cannot prove gives no value.
std::optional<AffineStride> affine_stride(const Expression& e, std::size_t count);

// Evaluates an expression at a block of consecutive indices at once, one
// operator at a time over the whole block, with the evaluator's checked
// 64-bit arithmetic. A block in which any evaluation would fail gives no
// values; the caller then evaluates element by element, which fails where
// the evaluator fails.
class BlockEval {
 public:
  static constexpr std::size_t kBlock = 256;

  // The low 32 bits of `e` at indices first, ..., first + n - 1 (n <= kBlock)
  // into `out`; false when some of them do not evaluate.
  bool run(const Expression& e, std::size_t first, std::size_t n, std::uint32_t* out);

 private:
  std::vector<std::int64_t> lanes_;  // kBlock values per stack slot
};

// The 32-bit value of one stride expression at index i.
class StrideFn {
 public:
  // The constant 0 (a dimension without a stride expression).
  StrideFn() = default;
  // `count` is the number of index values that will be asked for.
  StrideFn(Expression e, std::size_t count);
  // A known affine function.
  explicit StrideFn(AffineStride a) : affine_(a) {}

  bool is_affine() const noexcept { return affine_.has_value(); }
  const AffineStride& affine() const noexcept { return *affine_; }

  // The value at i. Values not yet known are evaluated here (and remembered
  // when asked for in increasing order, as an odometer does).
  std::uint32_t at(std::size_t i) {
    if (affine_) return affine_->base + affine_->step * static_cast<std::uint32_t>(i);
    if (i < table_.size()) return table_[i];
    return evaluate(i);
  }

 private:
  std::uint32_t evaluate(std::size_t i);

  std::optional<AffineStride> affine_ = AffineStride{};
  Expression expr_;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> table_;
  std::vector<std::int64_t> stack_;
  // Indices below this are evaluated one at a time (a block holding them
  // did not evaluate).
  std::size_t single_until_ = 0;
  BlockEval block_;
};

// The same sequence of offsets as `StridedIterator`, produced row by row: a
// row is one run of the last walked dimension for fixed outer indices.
class StridedWalk {
 public:
  StridedWalk(std::span<const Expression> shape, std::span<const Expression> strides, const DynMap& dyn_map)
      : StridedWalk(shape, strides, dyn_map, true) {}

  // Two walks over one shape (made in this order) whose rows line up
  // element for element, for kernels that step two operands together.
  static std::pair<StridedWalk, StridedWalk> pair(std::span<const Expression> shape,
                                                  std::span<const Expression> a_strides,
                                                  std::span<const Expression> b_strides, const DynMap& dyn_map);

  const std::vector<std::size_t>& sizes() const noexcept { return sizes_; }
  const std::vector<Expression>& stride_exprs() const noexcept { return stride_exprs_; }

  // Elements per row (a row may span several dimensions that were merged).
  std::size_t row_len() const noexcept { return row_len_; }
  // Number of offsets the walk produces in all (saturating).
  std::size_t count() const noexcept;

  // Moves to the next row and evaluates what its first element needs (the
  // outer dimensions, then the last one at index 0). False when done.
  bool next_row();
  // Offset of element i of the current row (0 <= i < row_len()).
  std::uint32_t at(std::size_t i) { return row_base_ + inner_.at(i); }
  // The last dimension's stride.
  StrideFn& inner() noexcept { return inner_; }
  std::uint32_t row_base() const noexcept { return row_base_; }

  // Element by element, as `StridedIterator::next`.
  std::optional<std::size_t> next() {
    if (pos_ == row_len_) {
      if (!next_row()) return std::nullopt;
      pos_ = 0;
    }
    return at(pos_++);
  }

  // Every offset, in order.
  std::vector<std::size_t> collect();

 private:
  StridedWalk(std::span<const Expression> shape, std::span<const Expression> strides, const DynMap& dyn_map,
              bool plan_alone);
  void plan(StridedWalk* partner);

  std::vector<std::size_t> sizes_;
  std::vector<Expression> stride_exprs_;
  std::vector<StrideFn> raw_;  // one per dimension, until planned
  // The walked dimensions: sizes of 1 with affine strides are folded into
  // `fixed_` and neighbouring affine dimensions that continue each other are
  // merged, so rows are as long as the strides allow.
  std::uint32_t fixed_ = 0;
  std::vector<StrideFn> outer_;          // all walked dimensions but the last
  std::vector<std::size_t> outer_sizes_;
  std::vector<std::size_t> counters_;   // indices of the outer dimensions
  StrideFn inner_;
  std::size_t row_len_ = 1;
  std::size_t pos_ = 0;  // next element of the current row (row_len_: none)
  std::uint32_t row_base_ = 0;
  bool finished_ = false;
};

// A run of offsets start + step * i (i < len) proved to stay inside
// [0, limit) without wrapping, where `limit` is a buffer length.
struct CheckedRun {
  std::int64_t start = 0;
  std::int64_t step = 0;
};

// The run of an affine stride at a given row base, when all `len` offsets
// lie below `limit`; no value otherwise (the caller checks element by
// element). `len` is at least 1.
std::optional<CheckedRun> checked_run(std::uint32_t row_base, const AffineStride& s, std::size_t len,
                                      std::size_t limit);

}  // namespace korvane::hlir
