#include "korvane/hlir/float16.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace korvane::hlir {

std::uint32_t f32_bits(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }
float f32_from_bits(std::uint32_t bits) noexcept { return std::bit_cast<float>(bits); }

float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t frac = h & 0x3FFu;
  if (exp == 0) {
    if (frac == 0) return f32_from_bits(sign);
    // Subnormal: frac * 2^-24 is exact in single precision.
    const float magnitude = std::ldexp(static_cast<float>(frac), -24);
    return f32_from_bits(sign | f32_bits(magnitude));
  }
  if (exp == 0x1F) {
    if (frac == 0) return f32_from_bits(sign | 0x7F800000u);
    return f32_from_bits(sign | 0x7F800000u | 0x00400000u | (frac << 13));
  }
  return f32_from_bits(sign | ((exp - 15 + 127) << 23) | (frac << 13));
}

std::uint16_t f32_to_f16(float f) noexcept {
  const std::uint32_t x = f32_bits(f);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) {
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | ((abs & 0x007FFFFFu) >> 13));
  }
  if (abs == 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  const int e = static_cast<int>(abs >> 23) - 127;  // unbiased exponent (-127 for single subnormals)
  const std::uint32_t frac = abs & 0x007FFFFFu;
  if (e > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e >= -14) {
    // Normal binary16 range: keep 10 of the 23 fraction bits; a carry may
    // run into the exponent and up to infinity, which is the right answer.
    std::uint32_t h = (static_cast<std::uint32_t>(e + 15) << 10) | (frac >> 13);
    const std::uint32_t rest = frac & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  if (abs < 0x00800000u) return sign;  // single subnormals are far below the binary16 range
  // Binary16 subnormal: the value in units of 2^-24 is m * 2^(e+1) with the
  // 24-bit significand m, so shift right by -(e+1) >= 14.
  const std::uint32_t m = frac | 0x00800000u;
  const int shift = -(e + 1);
  if (shift > 24) return sign;  // below half a unit: rounds to zero
  std::uint32_t q = m >> shift;
  const std::uint32_t rest = m & ((1u << shift) - 1u);
  const std::uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (q & 1u))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

float bf16_to_f32(std::uint16_t b) noexcept {
  std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  if ((b & 0x7FFFu) > 0x7F80u) bits |= 0x00400000u;
  return f32_from_bits(bits);
}

std::uint16_t f32_to_bf16(float f) noexcept {
  const std::uint32_t x = f32_bits(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
  auto upper = static_cast<std::uint16_t>(x >> 16);
  if ((x & 0x8000u) && ((x & 0x7FFFu) || (x & 0x10000u))) ++upper;
  return upper;
}

std::int32_t f32_to_i32(float f) noexcept {
  if (std::isnan(f)) return 0;
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);  // truncates toward zero
}

}  // namespace korvane::hlir
