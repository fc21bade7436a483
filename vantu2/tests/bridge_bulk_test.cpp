// The bulk road through the tensor bridge against a plain row-by-row
// conversion over random columns: every numeric type, nulls at several
// densities, slices at bit offsets, NaN and infinities, extreme integers and
// empty columns.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "vantu2/korvane_interop/arrays.hpp"

namespace {

namespace arrays = vantu2::korvane_interop::arrays;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// Comparing bit patterns lets NaN match NaN and tells -0 from +0, which float == would not.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Row by row: every slot converted, every flag read.
template <class ArrowType>
arrays::MaskedF32 reference_masked(const arrow::Array& array) {
  // Null slots are converted too, so the bulk path must match the stored value at every row, not
  // only the valid ones.
  const auto& typed = static_cast<const arrow::NumericArray<ArrowType>&>(array);
  arrays::MaskedF32 out;
  for (std::int64_t i = 0; i < typed.length(); ++i) {
    out.values.push_back(static_cast<float>(typed.Value(i)));
    out.validity.push_back(typed.IsValid(i));
  }
  return out;
}

// Row by row through a builder: null where absent, converted otherwise.
template <class ArrowType>
ArrayPtr reference_column(const std::vector<std::optional<float>>& results) {
  using CType = typename ArrowType::c_type;
  // Integer targets go through saturate_to, while float targets take a plain cast.
  arrow::NumericBuilder<ArrowType> b;
  for (const auto& r : results) {
    if (!r) {
      EXPECT_TRUE(b.AppendNull().ok());
    } else if constexpr (std::is_floating_point_v<CType>) {
      EXPECT_TRUE(b.Append(static_cast<CType>(*r)).ok());
    } else {
      EXPECT_TRUE(b.Append(arrays::saturate_to<CType>(*r)).ok());
    }
  }
  return b.Finish().ValueOrDie();
}

ArrayPtr reference_booleans(const std::vector<std::optional<float>>& results) {
  arrow::BooleanBuilder b;
  // Any nonzero result is true, so NaN gives true and both signed zeros give false.
  for (const auto& r : results) EXPECT_TRUE((r ? b.Append(*r != 0.0F) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// Random values of the type, with its extremes and, for floats, NaN,
// infinities, signed zeros and values beyond single precision.
template <class ArrowType>
ArrayPtr random_column(std::mt19937& rng, std::int64_t n, double null_share) {
  using CType = typename ArrowType::c_type;
  using Limits = std::numeric_limits<CType>;
  arrow::NumericBuilder<ArrowType> b;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::int64_t i = 0; i < n; ++i) {
    // unit is drawn from [0, 1), so a share of 0.0 yields no nulls and 1.0 yields only nulls.
    if (unit(rng) < null_share) {
      EXPECT_TRUE(b.AppendNull().ok());
      continue;
    }
    CType v{};
    // pick falls in 0 to 9, so values below 3 select a special about 30% of the time.
    const int pick = static_cast<int>(unit(rng) * 10);
    if constexpr (std::is_floating_point_v<CType>) {
      // For double columns several specials lie beyond single precision, which exercises narrowing
      // to float.
      const CType specials[] = {Limits::quiet_NaN(), Limits::infinity(), -Limits::infinity(), CType(-0.0), CType(1e300),
                                CType(-3.4e38), CType(1e-45), Limits::lowest()};
      v = pick < 3 ? specials[static_cast<std::size_t>(unit(rng) * 8)] : CType((unit(rng) - 0.5) * 1e6);
    } else {
      // 16777217 is 2^24 + 1, the smallest positive integer a float cannot hold exactly, so
      // conversion must round it.
      const CType specials[] = {Limits::min(), Limits::max(), CType(0), CType(Limits::max() / 3), CType(16777217)};
      v = pick < 3 ? specials[static_cast<std::size_t>(unit(rng) * 5)]
                   : static_cast<CType>(static_cast<double>(Limits::min()) +
                                        unit(rng) * (static_cast<double>(Limits::max()) - static_cast<double>(Limits::min())));
    }
    EXPECT_TRUE(b.Append(v).ok());
  }
  return b.Finish().ValueOrDie();
}

// Random single-precision results as the tensor graph might give them.
std::vector<float> random_results(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> value(-1e6F, 1e6F);
  std::uniform_int_distribution<int> pick(0, 9);
  // ±1e30 and 255.9 are included to exercise saturation when results are cast back to integer
  // types.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0F, 0.0F, 1e30F, -1e30F, 0.5F, -0.5F, 255.9F};
  std::vector<float> out(n);
  // pick is drawn twice here: once to choose between a special and a random value, and once to
  // index the specials.
  for (auto& v : out) v = pick(rng) < 3 ? specials[pick(rng)] : value(rng);
  return out;
}

::testing::AssertionResult same_column(const ArrayPtr& got, const ArrayPtr& expected) {
  // NaNs count as equal but signed zeros do not, and null counts are compared on their own before
  // the values.
  const auto options = arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false);
  if (!got->type()->Equals(*expected->type())) return ::testing::AssertionFailure() << "type " << got->type()->ToString();
  if (got->null_count() != expected->null_count()) {
    return ::testing::AssertionFailure() << "null count " << got->null_count() << " vs " << expected->null_count();
  }
  if (!got->Equals(*expected, options)) {
    return ::testing::AssertionFailure() << "got " << got->ToString() << "\nexpected " << expected->ToString();
  }
  if (!got->ValidateFull().ok()) return ::testing::AssertionFailure() << got->ValidateFull().ToString();
  return ::testing::AssertionSuccess();
}

template <class ArrowType>
void check_type(const std::shared_ptr<arrow::DataType>& type, std::mt19937& rng) {
  // The shares include both extremes, no nulls and all nulls.
  const double null_shares[] = {0.0, 0.1, 0.6, 1.0};
  const std::int64_t lengths[] = {0, 1, 7, 64, 1000};
  for (const double share : null_shares) {
    for (const std::int64_t n : lengths) {
      // The 13 extra rows let every offset below leave exactly n rows.
      const ArrayPtr whole = random_column<ArrowType>(rng, n + 13, share);
      // Slices at a byte boundary, off it, and the whole column.
      for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{3}, std::int64_t{8}, std::int64_t{13}}) {
        const ArrayPtr column = whole->Slice(offset, n);
        SCOPED_TRACE(type->ToString() + " n=" + std::to_string(n) + " nulls=" + std::to_string(share) +
                     " offset=" + std::to_string(offset));
        const auto expected = reference_masked<ArrowType>(*column);

        // The bulk conversion must match the row-by-row one in both flags and bits.
        auto masked = arrays::arrow_array_to_f32(*column);
        ASSERT_TRUE(masked);
        ASSERT_EQ(masked->validity, expected.validity);
        ASSERT_EQ(masked->values.size(), expected.values.size());
        for (std::size_t i = 0; i < expected.values.size(); ++i) {
          ASSERT_EQ(bits(masked->values[i]), bits(expected.values[i])) << "row " << i;
        }

        const auto validity = arrays::validity_of(*column);
        auto compacted = arrays::valid_values(*column, validity);
        ASSERT_TRUE(compacted);
        const auto reference = arrays::compact(expected.values, expected.validity);
        ASSERT_EQ(compacted->size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(bits((*compacted)[i]), bits(reference[i]));

        // One result is produced per valid row, and with_validity spreads them back over the valid
        // positions.
        const auto results = random_results(rng, reference.size());
        const auto optional = arrays::with_validity(expected.validity, results);
        // Casting back is checked only for types can_cast_back accepts; the boolean expansion is
        // checked for every type.
        if (arrays::can_cast_back(type->id())) {
          auto built = arrays::expand(type, validity, results);
          ASSERT_TRUE(built);
          EXPECT_TRUE(same_column(*built, reference_column<ArrowType>(optional)));
        }
        auto booleans = arrays::expand_booleans(validity, results);
        ASSERT_TRUE(booleans);
        EXPECT_TRUE(same_column(*booleans, reference_booleans(optional)));
      }
    }
  }
}

// The fixed seed makes every run draw the same columns.
TEST(BridgeBulk, MatchesRowByRowConversionForEveryNumericType) {
  std::mt19937 rng(7);
  check_type<arrow::Int8Type>(arrow::int8(), rng);
  check_type<arrow::Int16Type>(arrow::int16(), rng);
  check_type<arrow::Int32Type>(arrow::int32(), rng);
  check_type<arrow::Int64Type>(arrow::int64(), rng);
  check_type<arrow::UInt8Type>(arrow::uint8(), rng);
  check_type<arrow::UInt16Type>(arrow::uint16(), rng);
  check_type<arrow::UInt32Type>(arrow::uint32(), rng);
  check_type<arrow::UInt64Type>(arrow::uint64(), rng);
  check_type<arrow::FloatType>(arrow::float32(), rng);
  check_type<arrow::DoubleType>(arrow::float64(), rng);
}

// Two columns' combined validity is the row-by-row conjunction; a one-row
// column stands for every row with its value and its flag.
TEST(BridgeBulk, CombinedValidityAndOneRowColumns) {
  std::mt19937 rng(11);
  for (const std::int64_t n : {0, 5, 200}) {
    for (const std::int64_t offset : {0, 5}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " offset=" + std::to_string(offset));
      const auto a = random_column<arrow::DoubleType>(rng, n + 8, 0.3)->Slice(offset, n);
      // b is sliced one row further than a, so the two validity bitmaps sit at different bit
      // offsets.
      const auto b = random_column<arrow::Int32Type>(rng, n + 8, 0.5)->Slice(offset + 1, n);
      auto both = arrays::both_valid(arrays::validity_of(*a), arrays::validity_of(*b));
      ASSERT_TRUE(both);
      std::vector<bool> flags;
      for (std::int64_t i = 0; i < n; ++i) flags.push_back(a->IsValid(i) && b->IsValid(i));
      const auto results = random_results(rng, n);
      EXPECT_TRUE(same_column(*arrays::expand_booleans(*both, results),
                              reference_booleans(arrays::with_validity(flags, results))));
      const auto lhs = arrays::valid_values(*a, *both);
      ASSERT_TRUE(lhs);
      const auto ma = reference_masked<arrow::DoubleType>(*a);
      const auto expected = arrays::compact(ma.values, flags);
      ASSERT_EQ(lhs->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bits((*lhs)[i]), bits(expected[i]));

      for (const bool valid : {true, false}) {
        const auto one = random_column<arrow::FloatType>(rng, 1, valid ? 0.0 : 1.0);
        // A one-row column paired with an all-valid or all-null mask must repeat its single value
        // once for each row where a is also valid.
        auto uniform = arrays::uniform_validity(n, valid);
        ASSERT_TRUE(uniform);
        auto combined = arrays::both_valid(arrays::validity_of(*a), *uniform);
        ASSERT_TRUE(combined);
        auto repeated = arrays::valid_values(*one, *combined);
        ASSERT_TRUE(repeated);
        std::size_t count = 0;
        for (std::int64_t i = 0; i < n; ++i) count += (valid && a->IsValid(i)) ? 1 : 0;
        ASSERT_EQ(repeated->size(), count);
        const auto& value = static_cast<const arrow::FloatArray&>(*one);
        for (const float v : *repeated) EXPECT_EQ(bits(v), bits(value.Value(0)));
      }
    }
  }
}

TEST(BridgeBulk, FailsLikeTheConversion) {
  // float16 and utf8 are not numeric for the bridge, so bulk, row-by-row and check_bridge must all
  // fail with the same text.
  const auto half = arrow::MakeArrayOfNull(arrow::float16(), 2).ValueOrDie();
  const auto text = arrow::MakeArrayOfNull(arrow::utf8(), 2).ValueOrDie();
  for (const auto& column : {half, text}) {
    const auto bulk = arrays::valid_values(*column, arrays::validity_of(*column));
    const auto rows = arrays::arrow_array_to_f32(*column);
    ASSERT_FALSE(bulk);
    ASSERT_FALSE(rows);
    EXPECT_EQ(bulk.error().to_string(), rows.error().to_string());
    EXPECT_EQ(arrays::check_bridge(*column).error().to_string(), rows.error().to_string());
  }
  // More valid rows than results.
  arrow::FloatBuilder b;
  ASSERT_TRUE(b.AppendValues({1.0F, 2.0F}).ok());
  const auto two = b.Finish().ValueOrDie();
  // Two valid rows but only one result must panic rather than read past the results.
  EXPECT_THROW((void)arrays::expand(arrow::float32(), arrays::validity_of(*two), {1.0F}), dorvik_error::Panic);
  EXPECT_THROW((void)arrays::expand_booleans(arrays::validity_of(*two), {1.0F}), dorvik_error::Panic);
}

}  // namespace
