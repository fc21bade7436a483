#pragma once

// Conversions between single precision and the two 16-bit float formats
// (IEEE binary16 and bfloat16), and between single precision and 32-bit
// integers, as the native interpreter uses them. Every narrowing rounds to
// nearest with ties to even.

#include <cstdint>

namespace korvane::hlir {

// binary16 pattern -> single. Exact; a NaN keeps its sign, its ten fraction
// bits move to the top of the single's fraction and the quiet bit is set.
float f16_to_f32(std::uint16_t h) noexcept;

// single -> binary16 pattern. Magnitudes that round beyond 65504 give an
// infinity, magnitudes below half the smallest subnormal give a signed zero;
// a NaN gives a quiet NaN (0x7C00 | 0x0200) with the sign and the top ten
// fraction bits of the single.
std::uint16_t f32_to_f16(float f) noexcept;

// bfloat16 pattern -> single: the pattern becomes the upper half; a NaN also
// gets its quiet bit (0x0040 of the bfloat16 pattern) set.
float bf16_to_f32(std::uint16_t b) noexcept;

// single -> bfloat16 pattern: the upper half rounded to nearest even; a NaN
// keeps its upper half with the quiet bit 0x0040 set.
std::uint16_t f32_to_bf16(float f) noexcept;

// single -> 32-bit integer: truncation toward zero, saturating at the type's
// bounds; NaN gives 0.
std::int32_t f32_to_i32(float f) noexcept;

// 32-bit integer -> nearest single (ties to even).
inline float i32_to_f32(std::int32_t i) noexcept { return static_cast<float>(i); }

// Raw bit patterns of a single.
std::uint32_t f32_bits(float f) noexcept;
float f32_from_bits(std::uint32_t bits) noexcept;

}  // namespace korvane::hlir
