/*
 * Tests the row-key helpers: value_text renders one cell as type-blind text, row_key joins a row's
 * key columns with \x1F after each, KeyEncoder prepares a batch once and yields the same keys per
 * row, and compare_scalar orders two cells of one dtype. The op name passed first is echoed into
 * error payloads, as the failure tests show. Tables of dtype, JSON input and expected text or
 * ordering drive most tests.
 */
#include "vantu2/rowkey.hpp"

#include <cmath>
#include <limits>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

namespace {

using vantu2::rowkey::compare_scalar;
using vantu2::rowkey::float_text;
using vantu2::rowkey::KeyEncoder;
using vantu2::rowkey::row_key;
using vantu2::rowkey::value_text;

std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Columns are named c0, c1 and so on; with no columns the row count falls back to 1.
std::shared_ptr<arrow::RecordBatch> batch_of(std::vector<std::shared_ptr<arrow::Array>> columns) {
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < columns.size(); ++i) fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type()));
  // A batch with no columns can't take its length from one, so 1 is used.
  const int64_t rows = columns.empty() ? 1 : columns[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, std::move(columns));
}

// Renders one cell with the join context; on error it records a failure and returns an empty
// string so the loop goes on.
std::string text(const std::shared_ptr<arrow::Array>& a, std::size_t row = 0) {
  auto r = value_text("join", *a, row);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::string();
}

TEST(RowKey, ValueTextTable) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {arrow::boolean(), "[true, false, null]", {"true", "false", "<null>"}},
      {arrow::int16(), "[-32768, 0, 7]", {"-32768", "0", "7"}},
      {arrow::int32(), "[-2147483648, 42]", {"-2147483648", "42"}},
      {arrow::int64(), "[-9223372036854775808, 9223372036854775807]",
       {"-9223372036854775808", "9223372036854775807"}},
      {arrow::uint8(), "[0, 255]", {"0", "255"}},
      {arrow::uint16(), "[65535]", {"65535"}},
      {arrow::uint32(), "[4294967295]", {"4294967295"}},
      {arrow::uint64(), "[18446744073709551615]", {"18446744073709551615"}},
      {arrow::float64(), "[7.0, -2.5, 0.1, 1e20, 1e-7, 0.30000000000000004, null]",
       {"7", "-2.5", "0.1", "100000000000000000000", "0.0000001", "0.30000000000000004", "<null>"}},
      {arrow::float32(), "[0.1, 16777216, -1.5]", {"0.1", "16777216", "-1.5"}},
      {arrow::date32(), "[19000, -1]", {"19000", "-1"}},
      {arrow::binary(), R"(["hi", "", "a"])", {"[104, 105]", "[]", "[97]"}},
      {arrow::large_binary(), R"(["\u00ff"])", {"[195, 191]"}},
      {arrow::utf8(), R"(["a b", "", "<null>", null])", {"a b", "", "<null>", "<null>"}},
      {arrow::large_utf8(), R"(["ünï"])", {"ünï"}},
  };
  for (const auto& c : cases) {
    auto a = arr(c.type, c.json);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(text(a, i), c.texts[i]) << c.type->ToString() << " row " << i;
    }
  }
}

// Zero keeps its sign, any NaN prints NaN without a sign, and infinities print as lowercase inf.
TEST(RowKey, FloatSpecialsAndExtremes) {
  EXPECT_EQ(float_text(0.0), "0");
  EXPECT_EQ(float_text(-0.0), "-0");
  EXPECT_EQ(float_text(-0.0f), "-0");
  EXPECT_EQ(float_text(std::nan("")), "NaN");
  EXPECT_EQ(float_text(-std::nan("")), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(float_text(0.1f), "0.1");
  // 0.1f widened to double is printed at double width, exposing the float32 value's exact digits.
  EXPECT_EQ(float_text(static_cast<double>(0.1f)), "0.10000000149011612");
  // Extremes still come out positional and exact.
  const std::string max = float_text(std::numeric_limits<double>::max());
  // DBL_MAX has 309 integer digits and is written out in full.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.find_first_of("eE"), std::string::npos);
  const std::string tiny = float_text(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.back(), '5');
  // The long positional text of the smallest denormal still reads back to that exact value.
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

// Int32, uint8, float64 7.0 and the string "7" all give the same key, "7\x1F", because the key is
// built from text alone.
TEST(RowKey, KeysAreTypeBlindText) {
  const std::string seven = "7\x1F";
  EXPECT_EQ(*row_key("join", *batch_of({arr(arrow::int32(), "[7]")}), 0), seven);
  EXPECT_EQ(*row_key("join", *batch_of({arr(arrow::uint8(), "[7]")}), 0), seven);
  EXPECT_EQ(*row_key("join", *batch_of({arr(arrow::float64(), "[7.0]")}), 0), seven);
  EXPECT_EQ(*row_key("join", *batch_of({arr(arrow::utf8(), R"(["7"])")}), 0), seven);
  // A null and the string "<null>" collide, as do Binary [97] and "[97]".
  EXPECT_EQ(*row_key("group_by", *batch_of({arr(arrow::int64(), "[null]")}), 0),
            *row_key("group_by", *batch_of({arr(arrow::utf8(), R"(["<null>"])")}), 0));
  EXPECT_EQ(*row_key("group_by", *batch_of({arr(arrow::binary(), R"(["a"])")}), 0),
            *row_key("group_by", *batch_of({arr(arrow::utf8(), R"(["[97]"])")}), 0));
  // Every column, the last one included, is followed by the separator.
  auto two = batch_of({arr(arrow::utf8(), R"(["a"])"), arr(arrow::utf8(), R"(["b"])")});
  EXPECT_EQ(*row_key("group_by", *two, 0), std::string("a\x1F" "b\x1F"));
  // No key columns: the empty key.
  auto none = arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), 3, arrow::ArrayVector{});
  // A batch with no key columns gives the empty key whatever the row index.
  EXPECT_EQ(*row_key("group_by", *none, 2), "");
  // 0.0 and -0.0 differ; every NaN is the same key.
  auto floats = batch_of({arr(arrow::float64(), "[0.0, -0.0]")});
  // float_text gives "0" and "-0", so the two zeros land in different groups.
  EXPECT_NE(*row_key("group_by", *floats, 0), *row_key("group_by", *floats, 1));
}

// Each unsupported dtype is rejected by both row_key and compare_scalar with a Reader error whose
// payload is "<op> does not support key dtype <name> yet".
TEST(RowKey, UnsupportedKeyTypesFail) {
  const std::vector<std::pair<std::shared_ptr<arrow::Array>, std::string>> bad = {
      {arr(arrow::int8(), "[1]"), "Int8"},
      {arr(arrow::float16(), "[1]"), "Float16"},
      {arr(arrow::timestamp(arrow::TimeUnit::SECOND), "[1]"), "Timestamp(Second, None)"},
      {arr(arrow::utf8_view(), R"(["a"])"), "Utf8View"},
      {arr(arrow::null(), "[null]"), "Null"},
      {arr(arrow::date64(), "[86400000]"), "Date64"},
      {arr(arrow::fixed_size_binary(2), R"(["ab"])"), "FixedSizeBinary(2)"},
  };
  for (const auto& [a, name] : bad) {
    // The bad column comes second, after a good one.
    auto batch = batch_of({arr(arrow::int32(), "[1]"), a});
    auto r = row_key("group_reduce", *batch, 0);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), dorvik_error::Error::Kind::Reader);
    EXPECT_EQ(r.error().payload(), "group_reduce does not support key dtype " + name + " yet");
    auto c = compare_scalar("join", *a, 0, *a, 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().payload(), "join does not support key dtype " + name + " yet");
  }
}

// Keys from an encoder built once per batch must equal row_key for every row, including nulls, NaN
// and -0.
TEST(RowKey, EncoderMatchesRowKey) {
  auto batch = batch_of({arr(arrow::int64(), "[1, null, 3]"), arr(arrow::utf8(), R"(["x", "y", null])"),
                         arr(arrow::float32(), "[0.5, NaN, -0.0]")});
  auto enc = KeyEncoder::make("join", *batch);
  ASSERT_TRUE(enc);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(enc->key(r), *row_key("join", *batch, r));
  EXPECT_EQ(enc->key(1), std::string("<null>\x1Fy\x1FNaN\x1F"));
  EXPECT_EQ(enc->key(2), std::string("3\x1F<null>\x1F-0\x1F"));
}

// Nulls equal each other and sort below any value; NaN compares equal to anything and -0.0 equals
// 0.0; strings and binary compare as unsigned bytes with a proper prefix first; uint64 compares
// without sign.
TEST(CompareScalar, OrderTable) {
  using O = std::strong_ordering;
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;  // two elements: compared as [0] against [1]
    O expected;
  };
  const std::vector<Case> cases = {
      {arrow::int64(), "[null, null]", O::equal},
      {arrow::int64(), "[null, 5]", O::less},
      {arrow::int64(), "[5, null]", O::greater},
      {arrow::int32(), "[-3, 2]", O::less},
      {arrow::float64(), "[NaN, 1.0]", O::equal},
      {arrow::float64(), "[1.0, NaN]", O::equal},
      {arrow::float64(), "[-0.0, 0.0]", O::equal},
      {arrow::float32(), "[2.5, -Infinity]", O::greater},
      {arrow::utf8(), R"(["ab", "abc"])", O::less},
      {arrow::utf8(), R"(["\u00e9", "z"])", O::greater},  // unsigned bytes: 0xC3 > 'z'
      {arrow::binary(), R"(["b", "ab"])", O::greater},
      {arrow::large_utf8(), R"(["same", "same"])", O::equal},
      {arrow::boolean(), "[false, true]", O::less},
      {arrow::uint64(), "[18446744073709551615, 0]", O::greater},
      {arrow::date32(), "[-5, 3]", O::less},
      {arrow::uint8(), "[200, 100]", O::greater},
  };
  for (const auto& c : cases) {
    auto a = arr(c.type, c.json);
    // Element 0 is compared against element 1 of the same array.
    auto r = compare_scalar("join", *a, 0, *a, 1);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r == c.expected) << c.type->ToString() << " " << c.json;
  }
}

// Both cells must have exactly the same array type: the payload names the array class expected
// from the left and the dtype found on the right.
TEST(CompareScalar, RightColumnMustShareTheLeftType) {
  auto l = arr(arrow::int64(), "[1]");
  auto r = arr(arrow::int32(), "[1]");
  auto c = compare_scalar("join", *l, 0, *r, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().payload(), "join key expected Int64Array, got Int32");
  // A string column is not a binary one, nor a date an integer.
  c = compare_scalar("join", *arr(arrow::binary(), R"(["a"])"), 0, *arr(arrow::utf8(), R"(["a"])"), 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().payload(), "join key expected BinaryArray, got Utf8");
  c = compare_scalar("join", *arr(arrow::int32(), "[1]"), 0, *arr(arrow::date32(), "[1]"), 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().payload(), "join key expected Int32Array, got Date32");
}

}  // namespace
