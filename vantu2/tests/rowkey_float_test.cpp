// Float key texts: the shortest round-trip digits of the value's own width,
// expanded positionally.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include "vantu2/rowkey.hpp"

namespace {

using vantu2::rowkey::float_text;
using vantu2::rowkey::row_key;

// Builds a one-column batch named k from JSON text; ValueOrDie aborts the test on a parse error.
std::shared_ptr<arrow::RecordBatch> one_column(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto column = arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("k", type)}), column->length(), {column});
}

// float64 values print the shortest digits that read back at float64 width, written out without an
// exponent: 2^70 is 1180591620717411303424 but prints 1180591620717411300000. As float32,
// 123456789 rounds to the nearest float, whose shortest digits print as 123456790, and 16777217
// has no float32 so it prints 16777216.
TEST(RowKeyFloat, ShortestDigitsExpandedPositionally) {
  struct Case {
    double value;
    bool single;  // read at float32 width
    std::string text;
  };
  const Case cases[] = {
      {1e23, false, "100000000000000000000000"},
      {std::ldexp(1.0, 70), false, "1180591620717411300000"},
      {1e20, false, "100000000000000000000"},
      {1e16, false, "10000000000000000"},
      {123.456, false, "123.456"},
      {-2.5, false, "-2.5"},
      {1e-7, false, "0.0000001"},
      {0.1 + 0.2, false, "0.30000000000000004"},
      {1e11, true, "100000000000"},
      {123456789.0, true, "123456790"},
      {16777217.0, true, "16777216"},
      {3.4028234663852886e38, true, "340282350000000000000000000000000000000"},
      {1e-3, true, "0.001"},
      {-0.1, true, "-0.1"},
  };
  for (const auto& c : cases) {
    // The static_cast narrows first, so the float overload sees the float32 value.
    const std::string got = c.single ? float_text(static_cast<float>(c.value)) : float_text(c.value);
    EXPECT_EQ(got, c.text) << c.value << (c.single ? " as float32" : " as float64");
  }
  // The smallest denormal double prints as "0." then 323 zeros then 5.
  std::string tiny = "0.";
  tiny.append(323, '0');
  EXPECT_EQ(float_text(5e-324), tiny + "5");
}

// Every text reads back as the same value at its width, has no exponent, and
// holds no more significant digits than the shortest scientific form.
TEST(RowKeyFloat, RandomValuesRoundTrip) {
  std::mt19937_64 rng(20261213);
  // Counts digits from the first to the last non-zero digit, so the leading zeros of "0.000..."
  // and the zeros added by positional expansion are not counted.
  auto significant = [](const std::string& text) {
    std::string digits;
    for (char c : text) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return std::size_t{0};
    const auto last = digits.find_last_not_of('0');
    return last - first + 1;
  };
  // Counts only the mantissa digits, stopping at the exponent marker.
  auto scientific_digits = [](const char* text) {
    std::size_t n = 0;
    for (const char* p = text; *p != 'e' && *p != '\0'; ++p) n += (*p >= '0' && *p <= '9');
    return n;
  };
  for (int i = 0; i < 4000; ++i) {
    // Random 64-bit patterns reinterpreted as doubles reach every exponent; NaN, infinities and
    // zero are skipped.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d) || d == 0.0) continue;
    const std::string text = float_text(d);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    char sci[64];
    std::snprintf(sci, sizeof sci, "%.17g", d);
    // %.17g never uses more than 17 significant digits, so the shortest text must not be longer.
    ASSERT_LE(significant(text), scientific_digits(sci)) << text;

    // The low 32 bits of the same pattern are reused as a float32 value.
    const auto fbits = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f) || f == 0.0F) continue;
    const std::string ftext = float_text(f);
    ASSERT_EQ(std::strtof(ftext.c_str(), nullptr), f) << ftext;
    // Nine significant digits always suffice to round-trip a float32.
    ASSERT_LE(significant(ftext), 9u) << ftext;
  }
}

// Keys group and match by that text: a float64 1e23 meets the string
// "100000000000000000000000", a float32 123456789 meets "123456790".
TEST(RowKeyFloat, KeysMatchTheShortestText) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {arrow::float64(), "[1e23]", "100000000000000000000000"},
      {arrow::float64(), "[1180591620717411303424]", "1180591620717411300000"},
      {arrow::float32(), "[1e11]", "100000000000"},
      {arrow::float32(), "[123456789]", "123456790"},
  };
  for (const auto& c : cases) {
    auto numbers = one_column(c.type, c.json);
    auto strings = one_column(arrow::utf8(), "[\"" + c.text + "\"]");
    // A group_by key is the value text followed by the \x1F separator.
    EXPECT_EQ(*row_key("group_by", *numbers, 0), c.text + "\x1F") << c.json;
    // A number and the string holding its shortest text yield the same join key.
    EXPECT_EQ(*row_key("join", *numbers, 0), *row_key("join", *strings, 0)) << c.json;
  }
}

}  // namespace
