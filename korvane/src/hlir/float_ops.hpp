#pragma once

// Single-precision arithmetic of the kernels with a fixed NaN result: a NaN
// operand gives that NaN quieted, the left one when both are NaN, whatever
// operand order the compiler or a vector unit would pick for the instruction.
// The plain and the fast kernels share these so that they agree bit for bit.

#include <bit>
#include <cstdint>

namespace korvane::hlir::float_ops {

inline float quieted(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) | 0x00400000u); }

// `r` is x OP y as computed by the hardware.
// Written with bit masks so that element loops stay free of branches and
// vectorise.
inline float nan_left(float x, float y, float r) {
  const auto xb = std::bit_cast<std::uint32_t>(x);
  const auto yb = std::bit_cast<std::uint32_t>(y);
  const auto rb = std::bit_cast<std::uint32_t>(r);
  const std::uint32_t x_nan = 0u - static_cast<std::uint32_t>((xb & 0x7FFFFFFFu) > 0x7F800000u);
  const std::uint32_t y_nan = 0u - static_cast<std::uint32_t>((yb & 0x7FFFFFFFu) > 0x7F800000u);
  std::uint32_t out = (rb & ~y_nan) | ((yb | 0x00400000u) & y_nan);
  out = (out & ~x_nan) | ((xb | 0x00400000u) & x_nan);
  return std::bit_cast<float>(out);
}

inline float add(float x, float y) { return nan_left(x, y, x + y); }

// The same result as `add`, for a sequential chain of additions: the NaN
// rule is applied only when the sum is a NaN, off the chain's critical path.
inline float add_in_chain(float x, float y) {
  const float r = x + y;
  return r != r ? nan_left(x, y, r) : r;
}
inline float mul(float x, float y) { return nan_left(x, y, x * y); }

}  // namespace korvane::hlir::float_ops
