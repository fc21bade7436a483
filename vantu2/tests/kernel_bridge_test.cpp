// The tensor bridge: columns into single precision with validity, broadcast,
// re-expansion and the conversion of results back to column types; and the
// tensor reductions' paths that need no graph.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "kernel_support.hpp"
#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu2/korvane_interop/reduce.hpp"

namespace {

using namespace engine_support;
using kernel_support::error_text;
using kernel_support::same_array;
using vantu2::korvane_interop::arrays::arrow_array_to_f32;
using vantu2::korvane_interop::arrays::broadcast_numeric_input;
using vantu2::korvane_interop::arrays::can_cast_back;
using vantu2::korvane_interop::arrays::cast_back;
using vantu2::korvane_interop::arrays::compact;
using vantu2::korvane_interop::arrays::MaskedF32;
using vantu2::korvane_interop::arrays::saturate_to;
using vantu2::korvane_interop::arrays::with_validity;
using vantu2::korvane_interop::reduce::reduce_array;
using ReduceKind = program::ReduceKind;
using TypePtr = std::shared_ptr<arrow::DataType>;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case converts one column, checks the validity flag of every row, then compacts the values
// by validity so only valid rows are compared. Null rows still hold a slot in values, but what
// that slot contains is never checked.
TEST(ArrowArrayToF32, ValuesAndValidity) {
  struct Case {
    const char* name;
    TypePtr type;
    const char* input;
    std::vector<float> values;  // of the valid rows
    std::vector<bool> validity;
  };
  // Integers above 2^24 lose precision in single precision: 16777217 (2^24+1) has no float, so it
  // rounds to 16777216. The uint32 maximum 4294967295 rounds up to 4294967296 (2^32), and the
  // uint64 maximum rounds up to 2^64. 1e300 is beyond float range and narrows to infinity.
  const Case cases[] = {
      {"int8", arrow::int8(), "[-128,null,127]", {-128, 127}, {true, false, true}},
      {"int16", arrow::int16(), "[-32768,32767]", {-32768, 32767}, {true, true}},
      {"int32 rounds", arrow::int32(), "[16777217]", {16777216}, {true}},
      {"int64 rounds", arrow::int64(), "[16777217,null]", {16777216}, {true, false}},
      {"uint8", arrow::uint8(), "[255]", {255}, {true}},
      {"uint16", arrow::uint16(), "[65535]", {65535}, {true}},
      {"uint32", arrow::uint32(), "[4294967295]", {4294967296.0F}, {true}},
      {"uint64", arrow::uint64(), "[18446744073709551615]", {18446744073709551616.0F}, {true}},
      {"float32", arrow::float32(), "[1.5,-0.0,null]", {1.5F, -0.0F}, {true, true, false}},
      {"float64 narrows", arrow::float64(), "[0.1,1e300,-1e300]", {0.1F, kInf, -kInf}, {true, true, true}},
      {"empty", arrow::float64(), "[]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = arrow_array_to_f32(*arr(c.type, c.input));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->validity, c.validity);
    // values keeps one slot per row, nulls included, so its length must equal the row count before
    // compact drops the null slots.
    ASSERT_EQ(r->values.size(), c.validity.size());
    const auto valid = compact(r->values, r->validity);
    ASSERT_EQ(valid.size(), c.values.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
      EXPECT_EQ(valid[i], c.values[i]) << i;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own to show
      // that a float32 -0.0 keeps its sign.
      EXPECT_EQ(std::signbit(valid[i]), std::signbit(c.values[i])) << i;
    }
  }
  // NaN is checked apart from the table because NaN never compares equal to itself.
  auto nan = arrow_array_to_f32(*arr(arrow::float64(), "[NaN]"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->values[0]));
}

// Slice(1, 2) of [1,null,3,4] views [null,3]. The conversion has to read from the slice's offset,
// so the validity is {false,true} and the value at index 1 is 3.
TEST(ArrowArrayToF32, ReadsASliceFromItsOffset) {
  auto slice = arr(arrow::int32(), "[1,null,3,4]")->Slice(1, 2);
  auto r = arrow_array_to_f32(*slice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->validity, (std::vector<bool>{false, true}));
  EXPECT_EQ(r->values[1], 3.0F);
}

// Float16, strings, booleans and dates are refused with an error that names the type.
// MakeArrayOfNull builds a one-row column of each type, so no JSON has to be parsed for them.
TEST(ArrowArrayToF32, OtherTypesAreRefused) {
  for (const auto& [type, name] : std::vector<std::pair<TypePtr, std::string>>{{arrow::float16(), "Float16"},
                                                                                {arrow::utf8(), "Utf8"},
                                                                                {arrow::boolean(), "Boolean"},
                                                                                {arrow::date32(), "Date32"}}) {
    auto column = arrow::MakeArrayOfNull(type, 1).ValueOrDie();
    EXPECT_EQ(error_text(arrow_array_to_f32(*column)),
              "Reader error: korvane interop only supports numeric arrays for now, got " + name);
  }
}

// A one-row MaskedF32 broadcasts to any length by repeating both its value and its validity, and
// length 0 gives empty vectors. An input that already has the target length comes back with the
// same values. An empty input cannot reach length 2 and panics.
TEST(Bridge, BroadcastCompactAndReExpand) {
  MaskedF32 one{{2.5F}, {false}};
  auto three = broadcast_numeric_input(one, 3);
  EXPECT_EQ(three.values, (std::vector<float>{2.5F, 2.5F, 2.5F}));
  EXPECT_EQ(three.validity, (std::vector<bool>{false, false, false}));
  auto none = broadcast_numeric_input(one, 0);
  EXPECT_TRUE(none.values.empty() && none.validity.empty());
  MaskedF32 two{{1, 2}, {true, false}};
  EXPECT_EQ(broadcast_numeric_input(two, 2).values, two.values);
  EXPECT_THROW(broadcast_numeric_input(MaskedF32{}, 2), dorvik_error::Panic);

  EXPECT_EQ(compact({1, 2, 3}, {true, false, true}), (std::vector<float>{1, 3}));
  // with_validity walks the mask, taking the next value for each true row and nullopt for each
  // false row. The mask {t,f,t} over {7,8,9} gives 7, null, 8. Too few values for the true rows,
  // as in {t,t} over {1}, panics.
  const auto expanded = with_validity<float>({true, false, true}, {7, 8, 9});  // 9 left over
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(expanded[0], std::optional<float>(7));
  EXPECT_EQ(expanded[1], std::nullopt);
  EXPECT_EQ(expanded[2], std::optional<float>(8));
  EXPECT_THROW(with_validity<float>({true, true}, {1}), dorvik_error::Panic);
}

// cast_back turns single-precision results into the column type. Floats pass through, and float64
// widens, so 0.1F reads back as 0.10000000149011612. Integers truncate toward zero (2.9 gives 2,
// -2.9 gives -2), out-of-range values saturate at the type's bounds, NaN becomes 0 and nullopt
// becomes null.
TEST(Bridge, CastBackTruncatesAndSaturates) {
  struct Case {
    const char* name;
    TypePtr type;
    std::vector<std::optional<float>> results;
    const char* expected;
  };
  const float nan = std::nanf("");
  // 9.3e18 is above the int64 maximum (about 9.22e18), so it saturates. -2^63 is exactly
  // representable and stays the int64 minimum. +Inf gives the maximum. For uint8, negatives and
  // -Inf give 0, 300 gives 255, and 254.9 truncates to 254.
  const Case cases[] = {
      {"float32", arrow::float32(), {1.25F, std::nullopt, -kInf}, "[1.25,null,-Inf]"},
      {"float64 widens", arrow::float64(), {0.1F, nan}, "[0.10000000149011612,NaN]"},
      {"int16 saturates", arrow::int16(), {60000.0F, -60000.0F, -2.9F, nan}, "[32767,-32768,-2,0]"},
      {"int32 truncates", arrow::int32(), {2.9F, -2.9F, 3e9F, -3e9F}, "[2,-2,2147483647,-2147483648]"},
      {"int64 bounds", arrow::int64(), {9.3e18F, -9.3e18F, -9223372036854775808.0F, kInf},
       "[9223372036854775807,-9223372036854775808,-9223372036854775808,9223372036854775807]"},
      {"uint8 negatives give 0", arrow::uint8(), {-5.0F, 300.0F, 254.9F, -kInf}, "[0,255,254,0]"},
      {"uint16", arrow::uint16(), {70000.0F, std::nullopt}, "[65535,null]"},
      {"uint32", arrow::uint32(), {4294967296.0F, 1.5F}, "[4294967295,1]"},
      {"uint64", arrow::uint64(), {1.9e19F, nan, 16777216.0F}, "[18446744073709551615,0,16777216]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cast_back(c.type, c.results);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.type, c.expected));
  }
  // can_cast_back answers by type id: Int8 and half float are not cast back, UINT8 is.
  EXPECT_FALSE(can_cast_back(arrow::Type::INT8));
  EXPECT_FALSE(can_cast_back(arrow::Type::HALF_FLOAT));
  EXPECT_TRUE(can_cast_back(arrow::Type::UINT8));
  // 9223372036854775807.0F rounds to 2^63, one past the int64 maximum, and saturate_to is expected
  // to clamp it to that maximum.
  EXPECT_EQ(saturate_to<std::int64_t>(9223372036854775807.0F), std::numeric_limits<std::int64_t>::max());
}

// With no valid value, whether all null or empty, the result is one null of the reduction's result
// type. Sum, product, min and max keep the input type, while mean and stdev give float64, even for
// int8 input.
TEST(TensorReductions, NoValidValueGivesANullOfTheResultType) {
  struct Case {
    const char* name;
    ReduceKind kind;
    TypePtr type;
    const char* values;
    TypePtr result;
  };
  const Case cases[] = {
      {"sum of all nulls", ReduceKind::sum(), arrow::float64(), "[null,null]", arrow::float64()},
      {"product of none", ReduceKind::product(), arrow::uint16(), "[]", arrow::uint16()},
      {"mean of int32 nulls", ReduceKind::mean(), arrow::int32(), "[null]", arrow::float64()},
      {"stdev of int8", ReduceKind::stdev(), arrow::int8(), "[]", arrow::float64()},
      {"min of float32", ReduceKind::min(), arrow::float32(), "[null]", arrow::float32()},
      {"max of int64", ReduceKind::max(), arrow::int64(), "[]", arrow::int64()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reduce_array(c.kind, arr(c.type, c.values));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.result, "[null]"));
  }
}

// Sum and max keep the input type, and can_cast_back refuses Int8, so they refuse int8 even with
// no valid value. Stdev of an empty int8 column succeeds above because its result is float64.
// Utf8, boolean and float16 fail in the numeric conversion with that step's message.
TEST(TensorReductions, Failures) {
  struct Case {
    const char* name;
    ReduceKind kind;
    TypePtr type;
    const char* values;
    const char* error;
  };
  const Case cases[] = {
      {"sum of empty int8", ReduceKind::sum(), arrow::int8(), "[]", "Reader error: reduce Sum does not support dtype Int8 yet"},
      {"max of null int8", ReduceKind::max(), arrow::int8(), "[null]",
       "Reader error: reduce Max does not support dtype Int8 yet"},
      {"sum of utf8", ReduceKind::sum(), arrow::utf8(), R"(["a"])",
       "Reader error: korvane interop only supports numeric arrays for now, got Utf8"},
      {"mean of boolean", ReduceKind::mean(), arrow::boolean(), "[true]",
       "Reader error: korvane interop only supports numeric arrays for now, got Boolean"},
      {"min of float16", ReduceKind::min(), arrow::float16(), "[]",
       "Reader error: korvane interop only supports numeric arrays for now, got Float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error_text returns "<no error>" on success, so a case that unexpectedly succeeds shows up as
    // a readable text mismatch.
    EXPECT_EQ(error_text(reduce_array(c.kind, arr(c.type, c.values))), c.error);
  }
}

}  // namespace
