/*
 * Tests classify, which maps one field's text to a class constant, and ColumnInference, which
 * folds the classes of a column's fields into one Arrow type. data_type can be called after any
 * number of updates, including none.
 */
#include "dorvik_reader/readers/csv_infer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace dorvik_reader::readers::csv_infer;

// The cases say that booleans ignore case and integers take a minus and leading zeros but not a
// plus. Integers outside int64 are text, floats need at least one digit, and NaN and inf are text.
// Dates are fixed-width; timestamps use T or a space with 1-3, 4-6 or 7-9 fraction digits for ms,
// us and ns, while 10 digits or a zone suffix make text.
TEST(CsvInfer, ClassifiesFields) {
  struct Case { const char* text; std::uint16_t cls; };
  const Case cases[] = {
      {"true", kBoolean}, {"FALSE", kBoolean}, {"tRuE", kBoolean}, {"truth", kText}, {"1", kInteger},
      {"-42", kInteger}, {"007", kInteger}, {"+5", kText}, {"-", kText}, {"1.5", kFloat}, {".5", kFloat},
      {"5.", kFloat}, {"-.5", kFloat}, {"1e5", kFloat}, {"1E+05", kFloat}, {"-2.5e-3", kFloat}, {".e5", kText},
      {".", kText}, {"1e", kText}, {"e5", kText}, {"1.2.3", kText}, {" 1", kText}, {"NaN", kText},
      {"inf", kText}, {"2020-01-31", kDate}, {"2020-1-31", kText}, {"-2020-01-31", kText},
      {"2020-01-31T10:20:30", kTimestampS}, {"2020-01-31 10:20:30", kTimestampS},
      {"2020-01-31T10:20:30.1", kTimestampMs}, {"2020-01-31T10:20:30.123", kTimestampMs},
      {"2020-01-31T10:20:30.1234", kTimestampUs}, {"2020-01-31 10:20:30.123456", kTimestampUs},
      {"2020-01-31T10:20:30.1234567", kTimestampNs}, {"2020-01-31T10:20:30.123456789", kTimestampNs},
      {"2020-01-31T10:20:30.1234567890", kText}, {"2020-01-31T10:20:30.", kText},
      {"2020-01-31T10:20:30Z", kText}, {"2020-01-31T10:20", kText}, {"2020-01-31x10:20:30", kText},
      {"hello", kText}, {"9223372036854775807", kInteger}, {"-9223372036854775808", kInteger},
      {"00000000000000000000042", kInteger}, {"9223372036854775808", kText}, {"-9223372036854775809", kText},
      {"99999999999999999999", kText},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.cls) << c.text;
}

// No fields, or only empty ones, give string, while empty fields among values are ignored ({"1",
// "", "2"} is int64). Integer with float widens to double, and date with timestamp widens to the
// finest timestamp unit. Other mixes, such as bool with integer or date with integer, become
// string.
TEST(CsvInfer, CombinesColumnClasses) {
  auto type_of = [](std::initializer_list<const char*> fields) {
    ColumnInference column;
    for (const char* f : fields) column.update(f);
    return column.data_type()->ToString();
  };
  EXPECT_EQ(type_of({}), "string");
  EXPECT_EQ(type_of({"", ""}), "string");
  EXPECT_EQ(type_of({"1", "", "2"}), "int64");
  EXPECT_EQ(type_of({"1", "2.5"}), "double");
  EXPECT_EQ(type_of({"true", "False"}), "bool");
  EXPECT_EQ(type_of({"true", "1"}), "string");
  EXPECT_EQ(type_of({"1", "x"}), "string");
  EXPECT_EQ(type_of({"2020-01-01"}), "date32[day]");
  EXPECT_EQ(type_of({"2020-01-01", "2020-01-01 10:00:00"}), "timestamp[s]");
  EXPECT_EQ(type_of({"2020-01-01T10:00:00", "2020-01-01T10:00:00.5"}), "timestamp[ms]");
  EXPECT_EQ(type_of({"2020-01-01T10:00:00.123456", "2020-01-01"}), "timestamp[us]");
  EXPECT_EQ(type_of({"2020-01-01T10:00:00.123456789"}), "timestamp[ns]");
  EXPECT_EQ(type_of({"2020-01-01", "5"}), "string");
  // The second value is beyond int64 and classifies as text, so the whole column becomes string.
  EXPECT_EQ(type_of({"1", "12345678901234567890123"}), "string");
}

}  // namespace
