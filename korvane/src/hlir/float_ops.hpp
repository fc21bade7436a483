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
inline float nan_left(float x, float y, float r) {
  if (x != x) return quieted(x);
  if (y != y) return quieted(y);
  return r;
}

inline float add(float x, float y) { return nan_left(x, y, x + y); }
inline float mul(float x, float y) { return nan_left(x, y, x * y); }

}  // namespace korvane::hlir::float_ops
