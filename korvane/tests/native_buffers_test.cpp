// Element conversions, buffer accessors and strided offsets of the native
// interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/hlir/float16.hpp"
#include "korvane/hlir/native_data.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::hlir::BFloat16;
using korvane::hlir::Half;
using korvane::hlir::NativeData;
using korvane::hlir::StridedIterator;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::HasSubstr;
namespace h = korvane::hlir;

using korvane_test::panic_text;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// --- binary16 ------------------------------------------------------------------

TEST(Float16, ToSingleIsExact) {
  struct Case {
    std::uint16_t h;
    std::uint32_t f;
  };
  const Case cases[] = {
      {0x3C00, 0x3F800000},  // 1
      {0xC000, 0xC0000000},  // -2
      {0x0000, 0x00000000},  // +0
      {0x8000, 0x80000000},  // -0
      {0x0001, 0x33800000},  // smallest subnormal 2^-24
      {0x03FF, 0x387FC000},  // largest subnormal
      {0x0400, 0x38800000},  // smallest normal 2^-14
      {0x7BFF, 0x477FE000},  // 65504
      {0x7C00, 0x7F800000},  // inf
      {0xFC00, 0xFF800000},  // -inf
      {0x7E01, 0x7FC02000},  // quiet NaN, payload moved up
      {0x7C01, 0x7FC02000},  // signalling NaN gets its quiet bit
      {0xFD55, 0xFFEAA000},  // negative NaN keeps its sign
  };
  for (const auto& c : cases) EXPECT_EQ(bits(h::f16_to_f32(c.h)), c.f) << std::hex << c.h;
}

TEST(Float16, FromSingleEdgeCases) {
  struct Case {
    std::uint32_t f;
    std::uint16_t h;
  };
  const Case cases[] = {
      {bits(1.0f), 0x3C00},
      {bits(65504.0f), 0x7BFF},
      {bits(65519.996f), 0x7BFF},  // below the midpoint to infinity
      {bits(65520.0f), 0x7C00},    // the midpoint: ties to even, which is infinity
      {bits(1e10f), 0x7C00},
      {bits(-1e10f), 0xFC00},
      {0x7F800000, 0x7C00},
      {0xFF800000, 0xFC00},
      {bits(1e-8f), 0x0000},
      {bits(-1e-8f), 0x8000},
      {0x80000000, 0x8000},
      {0x00000001, 0x0000},        // single subnormal
      {0x33000000, 0x0000},        // 2^-25: half the smallest subnormal, tie to even (0)
      {0x33000001, 0x0001},        // just above the tie
      {0x33C00000, 0x0002},        // 1.5 * 2^-24: tie between 1 and 2 units, to even
      {0x34200000, 0x0002},        // 2.5 * 2^-24: tie to even (2)
      {0x387FE000, 0x0400},        // rounds up from the largest subnormal into the smallest normal
      {0x3F801000, 0x3C00},        // 1 + 2^-11: tie, even kept
      {0x3F803000, 0x3C02},        // 1 + 3 * 2^-11: tie, rounds to even
      {0x3F801001, 0x3C01},        // above the tie
      {0x7FC00000, 0x7E00},        // quiet NaN
      {0x7F800001, 0x7E00},        // signalling NaN with a low payload: quiet, payload bits gone
      {0xFFC02000, 0xFE01},        // sign and top payload bits kept
  };
  for (const auto& c : cases) EXPECT_EQ(h::f32_to_f16(from_bits(c.f)), c.h) << std::hex << c.f;
}

TEST(Float16, EveryHalfRoundTrips) {
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto h16 = static_cast<std::uint16_t>(v);
    const float f = h::f16_to_f32(h16);
    const bool nan = (h16 & 0x7C00) == 0x7C00 && (h16 & 0x03FF) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_EQ(h::f32_to_f16(f), h16 | 0x0200) << std::hex << v;
    } else {
      EXPECT_EQ(h::f32_to_f16(f), h16) << std::hex << v;
    }
  }
}

#if defined(__FLT16_MAX__)
// The compiler's own binary16 type rounds to nearest even: use it as the
// reference at every midpoint between neighbouring halves, just around them,
// and over a spread of single patterns.
TEST(Float16, MatchesTheCompilersConversion) {
  const auto reference = [](float f) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)); };
  const auto check = [&](std::uint32_t b) {
    const float f = from_bits(b);
    if (std::isnan(f)) return;
    ASSERT_EQ(h::f32_to_f16(f), reference(f)) << std::hex << b;
  };
  for (std::uint32_t v = 0; v < 0x7C00; ++v) {
    const double lo = h::f16_to_f32(static_cast<std::uint16_t>(v));
    const double hi = v + 1 == 0x7C00 ? 65536.0 : static_cast<double>(h::f16_to_f32(static_cast<std::uint16_t>(v + 1)));
    const float mid = static_cast<float>((lo + hi) / 2);  // exact in single precision
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      const std::uint32_t b = bits(mid) | sign;
      check(b);
      check(b + 1);
      check(b - 1);
    }
  }
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFu; b += 40009) check(static_cast<std::uint32_t>(b));
}
#endif

// --- bfloat16 -----------------------------------------------------------------

// Nearest bfloat16 by distance (exact in double), ties to the even pattern.
std::uint16_t bf16_reference(float f) {
  const std::uint32_t b = bits(f);
  const std::uint32_t lo = b & 0xFFFF0000u;
  if (lo == b) return static_cast<std::uint16_t>(lo >> 16);
  const std::uint32_t hi = lo + 0x10000u;
  const double x = f;
  const double dl = std::fabs(x - from_bits(lo));
  // The upper neighbour may be infinity: the distance to the end of the
  // finite range decides then.
  const bool hi_inf = (hi & 0x7FFFFFFFu) == 0x7F800000u;
  const double dh = hi_inf ? std::fabs(std::ldexp(std::copysign(1.0, x), 128) - x) : std::fabs(from_bits(hi) - x);
  if (dl < dh) return static_cast<std::uint16_t>(lo >> 16);
  if (dh < dl) return static_cast<std::uint16_t>(hi >> 16);
  return static_cast<std::uint16_t>(((lo >> 16) & 1) == 0 ? lo >> 16 : hi >> 16);
}

TEST(BFloat16, Conversions) {
  EXPECT_EQ(h::f32_to_bf16(from_bits(0x3F808000)), 0x3F80);  // tie, even kept
  EXPECT_EQ(h::f32_to_bf16(from_bits(0x3F818000)), 0x3F82);  // tie, rounds to even
  EXPECT_EQ(h::f32_to_bf16(from_bits(0x3F808001)), 0x3F81);
  EXPECT_EQ(h::f32_to_bf16(from_bits(0x7F7FFFFF)), 0x7F80);  // carry into the exponent: infinity
  EXPECT_EQ(h::f32_to_bf16(from_bits(0x7FA00000)), 0x7FE0);  // signalling NaN made quiet
  EXPECT_EQ(h::f32_to_bf16(from_bits(0xFFC00001)), 0xFFC0);  // NaN keeps its upper half
  EXPECT_EQ(h::f32_to_bf16(-0.0f), 0x8000);
  EXPECT_EQ(bits(h::bf16_to_f32(0x7F81)), 0x7FC10000u);
  EXPECT_EQ(bits(h::bf16_to_f32(0x7F80)), 0x7F800000u);
  EXPECT_EQ(bits(h::bf16_to_f32(0xBF80)), 0xBF800000u);
  EXPECT_EQ(bits(h::bf16_to_f32(0x0001)), 0x00010000u);  // subnormal, exact
}

TEST(BFloat16, MatchesNearestEvenEverywhere) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t b = rng();
    const float f = from_bits(b);
    if (std::isnan(f)) continue;
    ASSERT_EQ(h::f32_to_bf16(f), bf16_reference(f)) << std::hex << b;
  }
  // Every tie pattern in one binade, both signs.
  for (std::uint32_t upper = 0x3F80; upper < 0x4000; ++upper) {
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      const float f = from_bits(sign | (upper << 16) | 0x8000u);
      ASSERT_EQ(h::f32_to_bf16(f), bf16_reference(f)) << std::hex << upper;
    }
  }
}

TEST(SingleToInt, TruncatesAndSaturates) {
  EXPECT_EQ(h::f32_to_i32(-2.7f), -2);
  EXPECT_EQ(h::f32_to_i32(2.7f), 2);
  EXPECT_EQ(h::f32_to_i32(3.0e9f), 2147483647);
  EXPECT_EQ(h::f32_to_i32(-3.0e9f), -2147483647 - 1);
  EXPECT_EQ(h::f32_to_i32(2147483648.0f), 2147483647);
  EXPECT_EQ(h::f32_to_i32(-2147483648.0f), -2147483647 - 1);
  EXPECT_EQ(h::f32_to_i32(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(h::f32_to_i32(-std::numeric_limits<float>::infinity()), -2147483647 - 1);
  EXPECT_EQ(h::i32_to_f32(16777217), 16777216.0f);
  EXPECT_EQ(h::i32_to_f32(16777219), 16777220.0f);  // tie to even
}

// --- Accessors ---------------------------------------------------------------

TEST(NativeData, AccessorsByVariant) {
  const NativeData f32 = NativeData::f32s({-2.7f, 3.0e9f, std::numeric_limits<float>::quiet_NaN(), 1.0f});
  EXPECT_EQ(f32.i32(0), -2);
  EXPECT_EQ(f32.i32(1), 2147483647);
  EXPECT_EQ(f32.i32(2), 0);
  EXPECT_EQ(f32.f16(3), 0x3C00);
  EXPECT_EQ(f32.bf16(3), 0x3F80);
  const NativeData f32b = NativeData::f32s({from_bits(0x3F808000), from_bits(0x3F818000), from_bits(0x3F808001),
                                            65520.0f, 1.0e-8f});
  EXPECT_EQ(f32b.bf16(0), 0x3F80);
  EXPECT_EQ(f32b.bf16(1), 0x3F82);
  EXPECT_EQ(f32b.bf16(2), 0x3F81);
  EXPECT_EQ(f32b.f16(3), 0x7C00);
  EXPECT_EQ(f32b.f16(4), 0x0000);

  const NativeData f16 = NativeData::f16s({Half{0x3C00}, Half{0x7E01}, Half{0x8000}, Half{0xC170}});
  EXPECT_EQ(f16.f32(0), 1.0f);
  EXPECT_TRUE(std::isnan(f16.f32(1)));
  EXPECT_EQ(f16.bf16(2), 0x8000);  // a binary16 zero gives the bfloat16 zero of its sign
  EXPECT_EQ(f16.i32(3), -2);       // -2.71875
  EXPECT_EQ(f16.f16(3), 0xC170);

  const NativeData bf = NativeData::bf16s({BFloat16{0x7F81}, BFloat16{0x4000}});
  EXPECT_EQ(bits(bf.f32(0)), 0x7FC10000u);
  EXPECT_EQ(bf.f16(1), 0x4000);
  EXPECT_EQ(bf.i32(1), 2);
  EXPECT_EQ(bf.bf16(0), 0x7F81);

  const NativeData ints = NativeData::ints({16777217, -5});
  EXPECT_EQ(ints.f32(0), 16777216.0f);
  EXPECT_EQ(ints.i32(1), -5);
  EXPECT_EQ(ints.bf16(1), 0xC0A0);
  EXPECT_EQ(ints.f16(1), 0xC500);

  const NativeData bools = NativeData::bools({true, false});
  EXPECT_EQ(bools.f32(0), 1.0f);
  EXPECT_EQ(bools.f32(1), 0.0f);
  EXPECT_EQ(bools.i32(0), 1);
  EXPECT_EQ(bools.f16(0), 0x3C00);
  EXPECT_EQ(bools.bf16(0), 0x3F80);
  EXPECT_EQ(bools.f16(1), 0x0000);
  EXPECT_EQ(bools.bf16(1), 0x0000);
  // Any non-zero byte is true.
  EXPECT_EQ(NativeData::bools(std::vector<std::uint8_t>{7}).f32(0), 1.0f);
}

TEST(NativeData, OffsetAtLengthFails) {
  const std::vector<NativeData> buffers = {NativeData::f32s({1, 2}), NativeData::f16s({Half{}, Half{}}),
                                           NativeData::bf16s({BFloat16{}, BFloat16{}}), NativeData::ints({1, 2}),
                                           NativeData::bools({true, false})};
  for (const auto& b : buffers) {
    EXPECT_EQ(b.len(), 2u);
    const std::string want = "index out of bounds: the len is 2 but the index is 2";
    EXPECT_EQ(panic_text([&] { b.f32(2); }), want) << b.kind_name();
    EXPECT_EQ(panic_text([&] { b.i32(2); }), want);
    EXPECT_EQ(panic_text([&] { b.bf16(2); }), want);
    EXPECT_EQ(panic_text([&] { b.f16(2); }), want);
  }
  EXPECT_EQ(NativeData().kind(), NativeData::Kind::F32);
  EXPECT_EQ(NativeData::ints({}).dtype(), korvane::dtype::DType::Int);
  EXPECT_EQ(NativeData::bf16s({}).kind_name(), "Bf16");
}

// --- StridedIterator ---------------------------------------------------------

std::vector<std::size_t> offsets(std::vector<Expression> shape, std::vector<Expression> strides,
                                 const DynMap& dyn = {}) {
  StridedIterator it(shape, strides, dyn);
  std::vector<std::size_t> out;
  while (const auto o = it.next()) out.push_back(*o);
  EXPECT_FALSE(it.next().has_value());
  return out;
}

TEST(StridedIterator, Offsets) {
  const Expression z = expr('z');
  using V = std::vector<std::size_t>;
  EXPECT_EQ(offsets({2, 3}, {z * Expression(3), z}), (V{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(offsets({2, 3}, {Expression(0), z}), (V{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(offsets({2, 3}, {z, z * Expression(2)}), (V{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(offsets({}, {}), (V{0}));
  EXPECT_EQ(offsets({}, {z + Expression(7)}), (V{0}));
  EXPECT_EQ(offsets({3, 0}, {z, z}), V{});
  EXPECT_EQ(offsets({0}, {z}), V{});
  // Missing strides add nothing; extra ones are ignored.
  EXPECT_EQ(offsets({2, 2}, {z * Expression(2)}), (V{0, 0, 2, 2}));
  EXPECT_EQ(offsets({3}, {z, z * Expression(100)}), (V{0, 1, 2}));
  // Offsets wrap modulo 2^32.
  EXPECT_EQ(offsets({2}, {z - Expression(1)}), (V{4294967295u, 0}));
}

TEST(StridedIterator, VariablesFromTheMap) {
  const Expression z = expr('z');
  const DynMap dyn = {{'n', 2}, {'s', 10}};
  EXPECT_EQ(offsets({expr('n'), 2}, {z * expr('s'), z}, dyn), (std::vector<std::size_t>{0, 1, 10, 11}));
  StridedIterator it(std::vector<Expression>{3}, std::vector<Expression>{z * expr('s')}, dyn);
  EXPECT_EQ(it.stride_exprs()[0].to_string(), "(z*10)");
  EXPECT_EQ(it.sizes(), (std::vector<std::size_t>{3}));
  EXPECT_THAT(panic_text([] { StridedIterator(std::vector<Expression>{expr('q')}, {}, {}); }),
              HasSubstr("absent value"));
}

}  // namespace
