// The batch merger against the columnar library's concatenation: the same
// batch over random batches of every kind of column (nulls or none, sliced
// columns, empty batches, row hints short, exact or long), and the same
// failure for batches that do not line up.

#include <random>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "dorvik_reader/readers/stream.hpp"

namespace {

using dorvik_reader::readers::BatchMerger;
using dorvik_reader::readers::merge_record_batches;

// Builds an array of n values of the given type: for each row one draw decides whether it is null,
// and a second draw supplies the value. A null_every of 0 turns nulls off; 5 gives about one null
// in five, since 401 of the 2001 values from -1000 to 1000 divide by 5.
std::shared_ptr<arrow::Array> random_column(const std::shared_ptr<arrow::DataType>& type, int n, int null_every,
                                            std::mt19937& rng) {
  std::unique_ptr<arrow::ArrayBuilder> builder;
  EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
  std::uniform_int_distribution<int> value(-1000, 1000);
  for (int i = 0; i < n; ++i) {
    // C++ keeps the dividend's sign in %, so a negative draw such as -15 % 5 still gives 0 and
    // counts as a null.
    if (null_every > 0 && value(rng) % null_every == 0) {
      EXPECT_TRUE(builder->AppendNull().ok());
      continue;
    }
    const int v = value(rng);
    arrow::Status st;
    switch (type->id()) {
      // Draws outside -128..127 are narrowed to int8.
      case arrow::Type::INT8: st = static_cast<arrow::Int8Builder&>(*builder).Append(static_cast<int8_t>(v)); break;
      case arrow::Type::INT32: st = static_cast<arrow::Int32Builder&>(*builder).Append(v); break;
      case arrow::Type::INT64: st = static_cast<arrow::Int64Builder&>(*builder).Append(v * 1000003LL); break;
      case arrow::Type::DOUBLE: st = static_cast<arrow::DoubleBuilder&>(*builder).Append(v / 7.0); break;
      case arrow::Type::DATE32: st = static_cast<arrow::Date32Builder&>(*builder).Append(v); break;
      // The raw draw is taken as a count in the type's own unit, which is microseconds in the test
      // below.
      case arrow::Type::TIMESTAMP: st = static_cast<arrow::TimestampBuilder&>(*builder).Append(v); break;
      case arrow::Type::BOOL: st = static_cast<arrow::BooleanBuilder&>(*builder).Append(v % 2 == 0); break;
      case arrow::Type::STRING: st = static_cast<arrow::StringBuilder&>(*builder).Append(std::to_string(v)); break;
      // A type with no case fails the test and leaves st at its default OK status.
      default: ADD_FAILURE() << type->ToString();
    }
    EXPECT_TRUE(st.ok());
  }
  return builder->Finish().ValueOrDie();
}

// Each of 60 rounds makes 1 to 6 batches over all eight types. It computes a reference with
// merge_record_batches, then checks that BatchMerger gives an equal, valid batch for four row
// hints.
TEST(BatchMerger, MergesAsTheLibraryConcatenates) {
  const std::vector<std::shared_ptr<arrow::DataType>> types = {
      arrow::int8(),    arrow::int32(), arrow::int64(), arrow::float64(), arrow::date32(),
      arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), arrow::boolean(), arrow::utf8()};
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < types.size(); ++i) fields.push_back(arrow::field("c" + std::to_string(i), types[i]));
  // The schema carries metadata so that the Equals call with check_metadata also checks that the
  // metadata is kept.
  auto schema = arrow::schema(fields, arrow::key_value_metadata({"m"}, {"v"}));
  // The fixed seed makes every round reproducible from its number.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> batch_count(1, 6), rows(0, 3000), nulls(0, 3), cut(0, 50);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    const int count = batch_count(rng);
    // Per column: nulls in no batch, in some, or in all.
    std::vector<int> null_kind(types.size());
    for (auto& k : null_kind) k = nulls(rng);
    for (int b = 0; b < count; ++b) {
      // In every seventh round (0, 7, 14, ...) the first batch is empty.
      const int n = round % 7 == 0 && b == 0 ? 0 : rows(rng);
      // Up to 50 leading rows are built and then sliced away, so each column still has n rows.
      const int skip = cut(rng);
      arrow::ArrayVector columns;
      for (std::size_t c = 0; c < types.size(); ++c) {
        // Worked cases: kind 0 gives no nulls; kind 1 gives none in even batches and one in five
        // in odd ones, so b=1 uses 5; kinds 2 and 3 give one in three in every batch.
        const int every = null_kind[c] == 0 ? 0 : null_kind[c] == 1 ? (b % 2 == 0 ? 0 : 5) : 3;
        // Sliced columns start inside their buffers.
        columns.push_back(random_column(types[c], n + skip, every, rng)->Slice(skip));
      }
      batches.push_back(arrow::RecordBatch::Make(schema, n, columns));
    }
    std::int64_t total = 0;
    for (const auto& b : batches) total += b->num_rows();
    auto want = merge_record_batches(batches);
    ASSERT_TRUE(want);
    // Hints of 0, a third, the exact total and twice the total cover short, exact and long hints.
    for (std::int64_t hint : {std::int64_t{0}, total / 3, total, total * 2}) {
      BatchMerger merger(hint);
      for (const auto& b : batches) ASSERT_TRUE(merger.add(b));
      auto got = merger.finish();
      ASSERT_TRUE(got);
      // The result holds a batch rather than null, because at least one batch was added.
      ASSERT_TRUE(*got);
      ASSERT_TRUE((*got)->Validate().ok());
      EXPECT_TRUE((*got)->Equals(**want, /*check_metadata=*/true)) << "round " << round << " hint " << hint;
      for (int c = 0; c < (*got)->num_columns(); ++c) {
        // Null counts are compared per column in addition to the Equals check.
        EXPECT_EQ((*got)->column(c)->null_count(), (*want)->column(c)->null_count());
      }
      if (batches.size() == 1) EXPECT_EQ(*got, batches.front());  // one batch is handed on as it is
    }
  }
}

// A finish with no batches added still succeeds, and its value is a null pointer.
TEST(BatchMerger, NothingAddedIsNothing) {
  BatchMerger merger;
  auto got = merger.finish();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, nullptr);
}

// Each odd batch differs from the int64 column "a" in one way: its type, its name, or an extra
// column. It is added after two matching batches.
TEST(BatchMerger, MismatchedBatchesFailAsTheConcatenation) {
  auto ints = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64())}), 1,
                                       {arrow::json::ArrayFromJSONString(arrow::int64(), "[1]").ValueOrDie()});
  auto texts = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::utf8())}), 1,
                                        {arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["x"])").ValueOrDie()});
  // The renamed batch reuses the same column data, so only the field name differs.
  auto renamed = arrow::RecordBatch::Make(arrow::schema({arrow::field("b", arrow::int64())}), 1, ints->columns());
  auto wider = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())}),
                                        1, {ints->column(0), ints->column(0)});
  for (const auto& odd : {texts, renamed, wider}) {
    auto want = merge_record_batches({ints, ints, odd});
    ASSERT_FALSE(want);
    BatchMerger merger;
    ASSERT_TRUE(merger.add(ints));
    ASSERT_TRUE(merger.add(ints));
    // The failure must come from the add of the mismatched batch, not from finish, with the
    // reference's exact message.
    auto added = merger.add(odd);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().to_string(), want.error().to_string());
  }
}

}  // namespace
