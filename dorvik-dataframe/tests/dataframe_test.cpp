/*
 * Tests for DataFrame: null-row dropping with the schema kept, pass-through of batches without
 * nulls, renaming, duration text, and the Info log line. The fixture turns logging off before each
 * test by clearing DDEBUG and setting DEBUG to 0, and the log test switches DEBUG to 1 itself.
 * SetUpTestSuite prepares the compute registry before any test runs.
 */
#include <cstdlib>
#include <regex>
#include <string>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "dorvik_dataframe/dataframe.hpp"

namespace {

using dorvik_dataframe::DataFrame;
using dorvik_dataframe::format_duration;

// Builds an Int64 array in which nullopt becomes a null slot; ValueOrDie stops the test binary if
// finishing fails.
std::shared_ptr<arrow::Array> ints(const std::vector<std::optional<int64_t>>& values) {
  arrow::Int64Builder b;
  for (const auto& v : values) {
    if (v) (void)b.Append(*v);
    else (void)b.AppendNull();
  }
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> strs(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) {
    if (v) (void)b.Append(*v);
    else (void)b.AppendNull();
  }
  return b.Finish().ValueOrDie();
}

// Both fields and the schema carry metadata, so tests can tell which metadata survives each
// operation.
std::shared_ptr<arrow::Schema> two_field_schema() {
  return arrow::schema({arrow::field("a", arrow::int64(), true, arrow::key_value_metadata({"fa"}, {"1"})),
                        arrow::field("b", arrow::utf8(), true, arrow::key_value_metadata({"fb"}, {"2"}))},
                       arrow::key_value_metadata({"s"}, {"3"}));
}

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(arrow::compute::Initialize().ok()); }
  void SetUp() override {
    ::unsetenv("DDEBUG");
    ::setenv("DEBUG", "0", 1);
  }
};

TEST_F(FrameTest, DropsEveryRowWithANull) {
  struct Case {
    const char* name;
    std::vector<std::optional<int64_t>> a;
    std::vector<std::optional<std::string>> b;
    std::vector<int64_t> kept_a;
  };
  // Traces: case 1 keeps rows 0 and 2 (a = 0, 2). Case 2 has a null in every row and keeps none.
  // In case 3, row 0 is null in both columns, so a = 1, 2 is kept.
  const std::vector<Case> cases = {
      {"nulls in different columns", {0, std::nullopt, 2, 3}, {"w", "x", "y", std::nullopt}, {0, 2}},
      {"every row has a null", {std::nullopt, 1}, {"x", std::nullopt}, {}},
      {"nulls in one row only", {std::nullopt, 1, 2}, {std::nullopt, "y", "z"}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh schema object is built per case; the check at 260 compares by content, including
    // metadata.
    auto batch = arrow::RecordBatch::Make(two_field_schema(), c.a.size(), {ints(c.a), strs(c.b)});
    auto frame = DataFrame::try_from(batch);
    ASSERT_TRUE(frame) << frame.error().to_string();
    auto out = frame->record_batch();
    EXPECT_TRUE(out->schema()->Equals(*batch->schema(), /*check_metadata=*/true));
    ASSERT_EQ(out->num_rows(), static_cast<int64_t>(c.kept_a.size()));
    EXPECT_EQ(out->column(0)->null_count(), 0);
    EXPECT_EQ(out->column(1)->null_count(), 0);
    // Widened to optionals so the same ints() builder makes the expected array.
    std::vector<std::optional<int64_t>> expected(c.kept_a.begin(), c.kept_a.end());
    EXPECT_TRUE(out->column(0)->Equals(*ints(expected)));
    ASSERT_TRUE(out->ValidateFull().ok());
  }
}

TEST_F(FrameTest, BatchWithoutNullsIsKeptAsIs) {
  auto batch = arrow::RecordBatch::Make(two_field_schema(), 2, {ints({1, 2}), strs({"a", "b"})});
  auto frame = DataFrame::try_from(batch);
  ASSERT_TRUE(frame);
  // Compares shared pointers, which proves no copy was made when nothing was null.
  EXPECT_EQ(frame->record_batch(), batch);
}

TEST_F(FrameTest, RenameColumns) {
  auto batch = arrow::RecordBatch::Make(two_field_schema(), 1, {ints({1}), strs({"x"})});
  auto frame = DataFrame::try_from(batch).value();

  // An empty mapping must hand back the very same batch pointer.
  auto same = frame.rename_columns({});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, batch);

  // a -> b gives two fields named b; only the renamed one lost its metadata.
  auto dup = frame.rename_columns({{"a", "b"}, {"zzz", "q"}}).value();
  ASSERT_EQ(dup->num_columns(), 2);
  EXPECT_EQ(dup->schema()->field(0)->name(), "b");
  EXPECT_EQ(dup->schema()->field(0)->metadata(), nullptr);
  EXPECT_TRUE(dup->schema()->field(0)->type()->Equals(arrow::int64()));
  EXPECT_EQ(dup->schema()->field(1)->name(), "b");
  ASSERT_NE(dup->schema()->field(1)->metadata(), nullptr);
  EXPECT_EQ(dup->schema()->field(1)->metadata()->Get("fb").ValueOrDie(), "2");
  EXPECT_EQ(dup->schema()->metadata()->Get("s").ValueOrDie(), "3");
  // The renamed column is the same array object, so only the schema changed.
  EXPECT_EQ(dup->column(0), batch->column(0));

  // No chains: each field is looked up once.
  auto swapped = frame.rename_columns({{"a", "b"}, {"b", "a"}}).value();
  EXPECT_EQ(swapped->schema()->field(0)->name(), "b");
  EXPECT_EQ(swapped->schema()->field(1)->name(), "a");
}

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    long long nanos;
    const char* text;
  };
  // 999'999 ns stays in µs because it is below 1'000'000. 61'250'000'000 ns is 61 s with a
  // 250'000'000 ns fraction, printed "61.25s".
  const Case cases[] = {
      {0, "0ns"},
      {850, "850ns"},
      {1'000, "1\u00b5s"},
      {12'001, "12.001\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'200'000, "1.2ms"},
      {1'234'567, "1.234567ms"},
      {3'000'000'000, "3s"},
      {1'500'000'000, "1.5s"},
      {1'000'000'001, "1.000000001s"},
      {61'250'000'000, "61.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(std::chrono::nanoseconds(c.nanos)), c.text);
}

TEST_F(FrameTest, LogsOneConversionLineWhenInfoIsOn) {
  // Row 1 has a null in column a, so the logged result has rows=2.
  auto batch = arrow::RecordBatch::Make(two_field_schema(), 3, {ints({1, std::nullopt, 3}), strs({"a", "b", "c"})});

  ::setenv("DEBUG", "1", 1);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(DataFrame::try_from(batch));
  const std::string on = ::testing::internal::GetCapturedStdout();
  // Any unit and any timing pass: the fraction may be absent, but if present it must end in a
  // non-zero digit, matching format_duration.
  EXPECT_TRUE(std::regex_match(
      on, std::regex("\\[INFO dorvik_dataframe::from_internal\\] from_internal took "
                     "[0-9]+(\\.[0-9]*[1-9])?(s|ms|\u00b5s|ns) \\(rows=2, cols=2\\)\n")))
      << on;

  ::setenv("DEBUG", "0", 1);
  ::testing::internal::CaptureStdout();
  // The same conversion with DEBUG=0 must print nothing to standard output.
  ASSERT_TRUE(DataFrame::try_from(batch));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
