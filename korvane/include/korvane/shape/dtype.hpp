#pragma once

// Element types of the tensor compiler.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace korvane::dtype {

enum class DType : std::uint8_t {
  F32 = 0,
  F64 = 1,
  F16 = 2,
  Bf16 = 3,
  TF32 = 4,
  Int = 5,
  I4 = 6,
  U4 = 7,
  I8 = 8,
  U8 = 9,
  I16 = 10,
  U16 = 11,
  Bool = 12,
  F8UE8M0 = 13,
  F8E4M3 = 14,
  F8E5M2 = 15,
  F6E2M3 = 16,
  F6E3M2 = 17,
  F4E2M1 = 18,
};

// Every element type, in code order.
inline constexpr std::array<DType, 19> kAllDTypes = {
    DType::F32,  DType::F64,  DType::F16,     DType::Bf16,   DType::TF32,   DType::Int,    DType::I4,
    DType::U4,   DType::I8,   DType::U8,      DType::I16,    DType::U16,    DType::Bool,   DType::F8UE8M0,
    DType::F8E4M3, DType::F8E5M2, DType::F6E2M3, DType::F6E3M2, DType::F4E2M1};

// The variant's name, which is both its debug and its display text.
constexpr std::string_view name(DType d) noexcept {
  constexpr std::array<std::string_view, 19> names = {
      "F32", "F64", "F16", "Bf16", "TF32", "Int", "I4", "U4", "I8", "U8",
      "I16", "U16", "Bool", "F8UE8M0", "F8E4M3", "F8E5M2", "F6E2M3", "F6E3M2", "F4E2M1"};
  const auto i = static_cast<std::size_t>(d);
  return i < names.size() ? names[i] : std::string_view("?");
}

// Width of one element in bits (TF32 is 19 bits, Bool 8).
constexpr std::uint32_t bit_width(DType d) noexcept {
  constexpr std::array<std::uint32_t, 19> bits = {32, 64, 16, 16, 19, 32, 4, 4, 8, 8,
                                                  16, 16, 8,  8,  8,  8,  6, 6, 4};
  const auto i = static_cast<std::size_t>(d);
  return i < bits.size() ? bits[i] : 0;
}

std::ostream& operator<<(std::ostream& os, DType d);

}  // namespace korvane::dtype

template <>
struct fmt::formatter<korvane::dtype::DType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(korvane::dtype::DType d, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(korvane::dtype::name(d), ctx);
  }
};
