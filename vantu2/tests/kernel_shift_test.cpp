// Lead, lag, difference and percent change of single columns.

#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "vantu2/op/unary_op.hpp"

namespace {

using namespace engine_support;
using kernel_support::same_array;
using vantu2::op::unary_op::diff_array;
using vantu2::op::unary_op::pct_change_array;
using vantu2::op::unary_op::Shift;
using vantu2::op::unary_op::shift_array;
using TypePtr = std::shared_ptr<arrow::DataType>;
// The largest size_t shows that a shift or count past the column length, however large, gives only
// nulls.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

// A shift_array case gives a lag or lead amount, a column type, and input and expected JSON. The
// result must keep the input type.
struct ShiftCase {
  const char* name;
  Shift shift;
  TypePtr type;
  const char* input;
  const char* expected;
};

// Lag by n moves row i to row i+n and fills the first n rows with null. Lead moves row i to row
// i-n and nulls the last n rows. Nulls move like values: lead 2 of [1,2,3,4,5] gives
// [3,4,5,null,null]. A shift of 0 copies the column, and a shift at or past its length gives all
// nulls.
TEST(ShiftArray, MovesValuesAndNullsBetweenRows) {
  const ShiftCase cases[] = {
      {"lag int64", Shift::lag_by(1), arrow::int64(), "[1,null,3]", "[null,1,null]"},
      {"lead int64", Shift::lead_by(1), arrow::int64(), "[1,null,3]", "[null,3,null]"},
      {"lag 2 utf8", Shift::lag_by(2), arrow::utf8(), R"(["a","b","c"])", R"([null,null,"a"])"},
      {"lead boolean", Shift::lead_by(1), arrow::boolean(), "[true,false]", "[false,null]"},
      {"lag 0 copies", Shift::lag_by(0), arrow::float64(), "[1.5,null,-0.0]", "[1.5,null,-0.0]"},
      {"lead 0 copies", Shift::lead_by(0), arrow::utf8(), R"(["",null])", R"(["",null])"},
      {"lag = len", Shift::lag_by(3), arrow::int16(), "[1,2,3]", "[null,null,null]"},
      {"lead = len", Shift::lead_by(3), arrow::uint8(), "[1,2,3]", "[null,null,null]"},
      {"lag huge", Shift::lag_by(kHuge), arrow::float32(), "[1,2]", "[null,null]"},
      {"lead huge", Shift::lead_by(kHuge), arrow::uint64(), "[1,2]", "[null,null]"},
      {"lead 2 of 5", Shift::lead_by(2), arrow::int32(), "[1,2,3,4,5]", "[3,4,5,null,null]"},
      {"empty", Shift::lag_by(1), arrow::utf8(), "[]", "[]"},
      {"uint16", Shift::lag_by(1), arrow::uint16(), "[7,8]", "[null,7]"},
      {"uint32", Shift::lead_by(1), arrow::uint32(), "[7,8]", "[8,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = arr(c.type, c.input);
    auto r = shift_array(*input, c.shift);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.type, c.expected));
    // Rebuilding the input from the same JSON and comparing the text shows that shift_array left
    // the source array unchanged.
    EXPECT_EQ(input->ToString(), arr(c.type, c.input)->ToString());  // input untouched
  }
}

// The slice starts at offset 1 of its parent, so lag 1 gives [null,20,null] and lead 2 gives
// [40,null,null]. The parent's 10 and 50 outside the slice never appear.
TEST(ShiftArray, ReadsASliceFromItsOffset) {
  auto whole = arr(arrow::int64(), "[10,20,null,40,50]");
  auto slice = whole->Slice(1, 3);  // [20,null,40]
  auto lag = shift_array(*slice, Shift::lag_by(1));
  ASSERT_TRUE(lag);
  EXPECT_TRUE(same_array(*lag, arrow::int64(), "[null,20,null]"));
  auto lead = shift_array(*slice, Shift::lead_by(2));
  ASSERT_TRUE(lead);
  EXPECT_TRUE(same_array(*lead, arrow::int64(), "[40,null,null]"));
}

// Int8, float16, large_utf8, date32 and binary columns are refused with one generic message. The
// other integer widths, float32, float64, utf8 and boolean shift as shown above.
TEST(ShiftArray, OtherTypesAreUnsupported) {
  for (const auto& type : {arrow::int8(), arrow::float16(), arrow::large_utf8(), arrow::date32(), arrow::binary()}) {
    SCOPED_TRACE(type->ToString());
    auto input = arrow::MakeArrayOfNull(type, 2).ValueOrDie();
    auto r = shift_array(*input, Shift::lag_by(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Unsupported Arrow DataType.");
  }
}

// Shared by the diff and percent-change tables, where n is the distance between the two rows
// compared.
struct CountCase {
  const char* name;
  TypePtr type;
  const char* input;
  std::size_t n;
  const char* expected;
};

// diff gives row i minus row i-n in the column's own type. The first n rows are null, and a row is
// null when either side is null. Integer subtraction wraps: for uint8, 1-2 gives 255; for int16,
// 32767-(-32768) gives -1. With n 0 a row is subtracted from itself, giving 0 for integers and
// finite floats and NaN for NaN and ±Inf.
TEST(DiffArray, SubtractsInTheColumnsOwnType) {
  const CountCase cases[] = {
      {"uint8 wraps", arrow::uint8(), "[1,2,1]", 1, "[null,1,255]"},
      {"int16 wraps", arrow::int16(), "[-32768,32767]", 1, "[null,-1]"},
      {"int64 wraps", arrow::int64(), "[-1,9223372036854775807]", 1, "[null,-9223372036854775808]"},
      {"uint64 wraps", arrow::uint64(), "[1,0]", 1, "[null,18446744073709551615]"},
      {"int32", arrow::int32(), "[1,2,4]", 1, "[null,1,2]"},
      {"uint16", arrow::uint16(), "[5,3,10]", 2, "[null,null,5]"},
      {"uint32", arrow::uint32(), "[1,0]", 1, "[null,4294967295]"},
      {"nulls spread", arrow::float64(), "[1.0,null,3.0]", 1, "[null,null,null]"},
      {"float32", arrow::float32(), "[1.5,null,4.0,6.0]", 1, "[null,null,null,2.0]"},
      {"n 0 integers", arrow::int64(), "[5,null,-7]", 0, "[0,null,0]"},
      {"n 0 floats", arrow::float64(), "[2.5,NaN,Inf,-Inf,null]", 0, "[0.0,NaN,NaN,NaN,null]"},
      {"inf minus inf", arrow::float64(), "[Inf,Inf]", 1, "[null,NaN]"},
      {"n = len", arrow::int32(), "[1,2]", 2, "[null,null]"},
      {"huge n", arrow::uint8(), "[1,2]", kHuge, "[null,null]"},
      {"empty", arrow::float32(), "[]", 1, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = diff_array(*arr(c.type, c.input), c.n);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.type, c.expected));
  }
}

// The result is (row i - row i-n) / row i-n, computed in double and always typed float64. A zero
// divisor, -0.0 included, gives null: for [10,15,0,5] the rows are 0.5, -1 and null. Unsigned
// input does not wrap, so (1-2)/2 is -0.5. An int64 value is first converted to double, so 2^53+1
// becomes 2^53 and the change is 0. With n 0, -3 gives 0/-3 = -0.0 and Inf gives NaN.
TEST(PctChangeArray, DividesInDoublePrecisionAsFloat64) {
  const CountCase cases[] = {
      {"int32 with zero", arrow::int32(), "[10,15,0,5]", 1, "[null,0.5,-1.0,null]"},
      {"negative zero", arrow::float64(), "[-0.0,2.0]", 1, "[null,null]"},
      {"nan before", arrow::float64(), "[NaN,1.0]", 1, "[null,NaN]"},
      {"unsigned goes negative", arrow::uint8(), "[2,1]", 1, "[null,-0.5]"},
      {"int64 rounds first", arrow::int64(), "[9007199254740993,9007199254740992]", 1, "[null,0.0]"},
      {"float32 widened", arrow::float32(), "[4.0,5.0]", 1, "[null,0.25]"},
      {"n 0", arrow::float64(), "[2.0,-3.0,0.0,NaN,Inf,null]", 0, "[0.0,-0.0,null,NaN,NaN,null]"},
      {"n 2", arrow::int16(), "[1,2,3,4]", 2, "[null,null,2.0,1.0]"},
      {"null rows", arrow::uint32(), "[1,null,4]", 1, "[null,null,null]"},
      {"uint64", arrow::uint64(), "[4,2]", 1, "[null,-0.5]"},
      {"uint16", arrow::uint16(), "[0,3]", 1, "[null,null]"},
      {"huge n", arrow::int32(), "[1,2]", kHuge, "[null,null]"},
      {"empty", arrow::int64(), "[]", 1, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pct_change_array(*arr(c.type, c.input), c.n);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, arrow::float64(), c.expected));
  }
}

}  // namespace
