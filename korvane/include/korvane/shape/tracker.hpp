#pragma once

// Shape trackers: the symbolic dims of a tensor and, per dim, a stride
// expression in the index variable `z` that maps an index along that dim to
// its part of the element offset. A stride equal to the number 0 marks a
// broadcast dim.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "korvane/shape/expression.hpp"
#include "korvane/shape/inline_list.hpp"

namespace korvane::shape::tracker {

using expression::Expression;

// A tracker holds at most this many dims.
inline constexpr std::size_t kMaxDims = 10;
using DimList = InlineList<Expression, kMaxDims>;

struct ShapeTracker {
  DimList dims;     // dim sizes, outermost first
  DimList strides;  // one stride expression in `z` per dim; 0 = broadcast
  std::uint32_t element_stride_bits = 32;

  // The empty shape: no dims (a scalar tensor).
  ShapeTracker() = default;
  // One dim of length `n` (converted to a number expression).
  explicit ShapeTracker(std::size_t n);
  // Row-major tracker over the given dims: the last dim gets stride z, each
  // earlier one the running product z*d(last)*... built with the
  // multiplication's own shortcuts only. More than 10 dims fails.
  explicit ShapeTracker(std::span<const Expression> dims);
  ShapeTracker(std::initializer_list<Expression> dims);
  // Row-major tracker over a list of numbers.
  explicit ShapeTracker(std::span<const std::size_t> dims);

  // A row-major tracker over this tracker's dims, each simplified first;
  // `element_stride_bits` is kept. Broadcast dims become ordinary ones.
  ShapeTracker contiguous() const;
  // max(product of the dims, 1); a tracker without dims reports 1.
  Expression n_elements() const;
  // Inserts a broadcast dim (stride 0) before `index` (index == number of
  // dims appends). An index beyond the number of dims fails, then a full
  // tracker fails.
  void add_dim(std::size_t index, Expression dim);
  // Removes the stride and the dim at `index` and returns the dim.
  Expression remove_dim(std::size_t index);
  // Each dim passed through `Expression::simplify`, in order.
  std::vector<Expression> simplified_dims() const;
  // The dims as they are.
  std::vector<Expression> to_shape() const;

  // "ShapeTracker { dims: [2, 3], strides: [(z*3), z], element_stride_bits: 32 }"
  std::string to_string() const;

  friend bool operator==(const ShapeTracker&, const ShapeTracker&) = default;
};

std::ostream& operator<<(std::ostream& os, const ShapeTracker& t);

}  // namespace korvane::shape::tracker

namespace korvane::shape {

using tracker::ShapeTracker;

// ToShape: the dims a shape description stands for.
std::vector<expression::Expression> to_shape(std::span<const std::size_t> dims);
std::vector<expression::Expression> to_shape(std::size_t n);
std::vector<expression::Expression> to_shape(const ShapeTracker& t);

// ToAxes: axis indices.
std::vector<std::size_t> to_axes(std::size_t axis);
std::vector<std::size_t> to_axes(std::span<const std::size_t> axes);

// The buffer offset of the element whose flat row-major logical index is `z`,
// simplified. The outermost dim takes no modulo; broadcast dims contribute
// nothing. The two lists must have the same length.
expression::Expression flatten_strides(std::span<const expression::Expression> dims,
                                       std::span<const expression::Expression> strides);

}  // namespace korvane::shape

template <>
struct fmt::formatter<korvane::shape::tracker::ShapeTracker> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const korvane::shape::tracker::ShapeTracker& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
