#pragma once

// Element buffers of the native interpreter and the strided offset generator
// its kernels read them through.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/shape/dtype.hpp"
#include "korvane/shape/expression.hpp"

namespace korvane::hlir {

using korvane::dtype::DType;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::Expression;

// A binary16 value held as its bit pattern.
struct Half {
  std::uint16_t bits = 0;
  friend bool operator==(Half, Half) = default;
};

// A bfloat16 value held as its bit pattern.
struct BFloat16 {
  std::uint16_t bits = 0;
  friend bool operator==(BFloat16, BFloat16) = default;
};

// One element buffer: a list of elements of one type. The variant order is
// the tag: F32, F16, Bf16, Int, Bool. Bool elements are one byte each,
// non-zero meaning true.
class NativeData {
 public:
  enum class Kind : std::uint8_t { F32 = 0, F16 = 1, Bf16 = 2, Int = 3, Bool = 4 };

  using F32Vec = std::vector<float>;
  using F16Vec = std::vector<Half>;
  using Bf16Vec = std::vector<BFloat16>;
  using IntVec = std::vector<std::int32_t>;
  using BoolVec = std::vector<std::uint8_t>;
  using Storage = std::variant<F32Vec, F16Vec, Bf16Vec, IntVec, BoolVec>;

  NativeData() = default;  // an empty F32 buffer
  explicit NativeData(Storage storage) : storage_(std::move(storage)) {}

  static NativeData f32s(std::vector<float> v) { return NativeData(Storage(std::move(v))); }
  static NativeData f16s(std::vector<Half> v) { return NativeData(Storage(std::move(v))); }
  static NativeData bf16s(std::vector<BFloat16> v) { return NativeData(Storage(std::move(v))); }
  static NativeData ints(std::vector<std::int32_t> v) { return NativeData(Storage(std::move(v))); }
  static NativeData bools(std::vector<std::uint8_t> v) { return NativeData(Storage(std::move(v))); }
  static NativeData bools(std::initializer_list<bool> v);

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  // The element type the variant stands for.
  DType dtype() const noexcept;
  // Variant name: "F32", "F16", "Bf16", "Int" or "Bool".
  std::string_view kind_name() const noexcept;
  // Number of elements, whatever the variant.
  std::size_t len() const noexcept;

  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }

  // The elements when the variant matches, else null.
  const F32Vec* as_f32() const noexcept { return std::get_if<F32Vec>(&storage_); }
  const F16Vec* as_f16() const noexcept { return std::get_if<F16Vec>(&storage_); }
  const Bf16Vec* as_bf16() const noexcept { return std::get_if<Bf16Vec>(&storage_); }
  const IntVec* as_int() const noexcept { return std::get_if<IntVec>(&storage_); }
  const BoolVec* as_bool() const noexcept { return std::get_if<BoolVec>(&storage_); }

  // Element accessors: the element at offset `i` converted to the requested
  // type (round to nearest even; see float16.hpp). An offset at or beyond the
  // length is an invariant failure naming the length and the offset.
  float f32(std::size_t i) const;
  std::int32_t i32(std::size_t i) const;
  std::uint16_t bf16(std::size_t i) const;
  std::uint16_t f16(std::size_t i) const;

  friend bool operator==(const NativeData&, const NativeData&) = default;

 private:
  void check(std::size_t i) const;

  Storage storage_;
};

// The buffer offsets at which a kernel reads one operand: one offset per
// element of `shape` in row-major order (last dimension fastest), each the
// wrapped 32-bit sum of the dimensions' stride expressions evaluated at that
// dimension's index.
class StridedIterator {
 public:
  // Sizes are evaluated with `dyn_map` (a size that does not evaluate is an
  // invariant failure); strides get the variables of `dyn_map` resolved.
  // Only the dimensions that both lists have contribute to offsets.
  StridedIterator(std::span<const Expression> shape, std::span<const Expression> strides, const DynMap& dyn_map);

  std::optional<std::size_t> next();

  const std::vector<std::size_t>& sizes() const noexcept { return sizes_; }
  const std::vector<Expression>& stride_exprs() const noexcept { return stride_exprs_; }
  bool finished() const noexcept { return finished_; }

 private:
  std::vector<std::size_t> sizes_;
  std::vector<Expression> stride_exprs_;
  std::vector<std::size_t> counters_;
  bool finished_ = false;
  std::vector<std::int64_t> stack_;
};

}  // namespace korvane::hlir
