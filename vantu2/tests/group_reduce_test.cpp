/*
 * Tests reduce_groups and GroupReduceBatchOp. reduce_groups groups value rows by key and emits one
 * row per group, in first-seen order: the key columns first, then one column per value column and
 * reduce kind. GroupReduceBatchOp buffers batches written to a RuntimeDB and reduces them at
 * finalize. The checks cover column names and types, null handling, empty input, the order of many
 * groups, and the errors passed back.
 */
#include "vantu2/op/group_reduce.hpp"

#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/runtimedb.hpp"

namespace {

using keyed_support::arr;
using keyed_support::batch;
using keyed_support::names;
using keyed_support::text;
using vantu2::op::group_reduce::GroupReduceBatchOp;
using vantu2::op::group_reduce::reduce_groups;
using vantu2::op::group_reduce::ReduceKind;
using vantu2::runtimedb::RuntimeDB;

using Strings = std::vector<std::string>;

TEST(GroupReduce, OneRowPerGroupInFirstSeenOrder) {
  // The trailing false marks the key field non-nullable, which the schema checks below expect to
  // survive.
  auto k = batch({{"k", arr(arrow::utf8(), R"(["a", "b", "a"])"), false}});
  auto v = batch({{"v", arr(arrow::int64(), "[1, 2, 3]")}});
  auto out = reduce_groups(*k, *v, {ReduceKind::count(), ReduceKind::last()});
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& b = **out;
  EXPECT_EQ(names(*b.schema()), (Strings{"k", "v_count", "v_last"}));
  EXPECT_EQ(text(b.column(0)), R"(["a","b"])");
  // Key a has values 1 and 3, so its count is 2 and its last value 3; key b has count 1 and last
  // value 2.
  EXPECT_EQ(text(b.column(1)), "[2,1]");
  EXPECT_EQ(text(b.column(2)), "[3,2]");
  // Key fields pass unchanged; reduced fields are nullable, of the kind's type.
  EXPECT_FALSE(b.schema()->field(0)->nullable());
  // count yields uint64 whatever the value type is.
  EXPECT_TRUE(b.schema()->field(1)->type()->Equals(arrow::uint64()));
  EXPECT_TRUE(b.schema()->field(1)->nullable());
  EXPECT_TRUE(b.schema()->field(2)->type()->Equals(arrow::int64()));
  EXPECT_EQ(b.schema()->metadata(), nullptr);
}

TEST(GroupReduce, ColumnsRunValueColumnMajorThenKindOrder) {
  auto k = batch({{"g", arr(arrow::int64(), "[1, 1, 2]")}});
  auto v = batch({{"x", arr(arrow::int32(), "[4, 1, 3]")}, {"y", arr(arrow::float64(), "[0.5, 1.5, 2.5]")}});
  // Kinds repeat inside each value column: for x, percentile(1.0), then count, then
  // percentile(0.0), and the same again for y.
  auto out = reduce_groups(*k, *v, {ReduceKind::percentile(1.0), ReduceKind::count(), ReduceKind::percentile(0.0)});
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& b = **out;
  // Two percentile kinds give two columns of the same name.
  EXPECT_EQ(names(*b.schema()),
            (Strings{"g", "x_percentile", "x_count", "x_percentile", "y_percentile", "y_count", "y_percentile"}));
  // x splits into group 1 = [4,1] and group 2 = [3]. percentile 1.0 gives the largest values, 4
  // and 3, and column 3 (percentile 0.0) gives 1 and 3.
  EXPECT_EQ(text(b.column(1)), "[4,3]");
  EXPECT_EQ(text(b.column(3)), "[1,3]");
  // y group 1 = [0.5,1.5] gives 1.5 at percentile 1.0, and the single-row group 2 gives 2.5.
  EXPECT_EQ(text(b.column(4)), "[1.5,2.5]");
  // A percentile over an int32 column comes out as float64.
  EXPECT_TRUE(b.schema()->field(1)->type()->Equals(arrow::float64()));
}

TEST(GroupReduce, WithoutKeysTheKeyColumnsAreTheValueColumns) {
  RuntimeDB db(1);
  // Keys and values both read slot 0, so the string column is its own key.
  GroupReduceBatchOp op(3, 0, 0, {ReduceKind::count()});
  EXPECT_EQ(op.opref(), 3u);
  auto v = batch({{"s", arr(arrow::utf8(), R"(["p", "q", "p"])")}});
  db.write(0, {v});
  auto c = op.consume(db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->has_value());
  auto out = op.finalize();
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  const auto& b = *out->front();
  // The key column keeps its name, and the reduced column is named after the value column plus
  // _count.
  EXPECT_EQ(names(*b.schema()), (Strings{"s", "s_count"}));
  EXPECT_EQ(text(b.column(0)), R"(["p","q"])");
  EXPECT_EQ(text(b.column(1)), "[2,1]");
}

TEST(GroupReduce, AllNullGroupsGiveNullExceptCount) {
  auto k = batch({{"k", arr(arrow::int64(), "[1, 2, 1]")}});
  auto v = batch({{"v", arr(arrow::float64(), "[null, 5.0, null]")}});
  auto out = reduce_groups(*k, *v, {ReduceKind::count(), ReduceKind::last(), ReduceKind::percentile(0.5)});
  ASSERT_TRUE(out) << out.error().to_string();
  // Key 1 has only null values, so its count is 0 rather than null, while last and the median give
  // null. Key 2's single 5.0 gives 5 for both.
  EXPECT_EQ(text((*out)->column(1)), "[0,1]");
  EXPECT_EQ(text((*out)->column(2)), "[null,5]");
  EXPECT_EQ(text((*out)->column(3)), "[null,5]");
}

TEST(GroupReduce, ZeroRows) {
  auto k = batch({{"k", arr(arrow::utf8(), "[]")}});
  auto v = batch({{"v", arr(arrow::int64(), "[]")}});
  // Nothing to concatenate for the reduced column: the columnar layer refuses.
  auto out = reduce_groups(*k, *v, {ReduceKind::count()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), dorvik_error::Error::Kind::Arrow);
  // Without kinds only the (empty) key columns remain.
  out = reduce_groups(*k, *v, {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(names(*(*out)->schema()), Strings{"k"});
  EXPECT_EQ((*out)->num_rows(), 0);
}

TEST(GroupReduce, ManyGroupsKeepTheirOrderAcrossPoolTasks) {
  const int n = 6000;
  arrow::Int64Builder kb, vb;
  for (int i = 0; i < n; ++i) {
    // Keys (n - i) % 1500 repeat every 1500 rows, so 6000 rows give 1500 groups of 4 rows each.
    ASSERT_TRUE(kb.Append((n - i) % 1500).ok());
    ASSERT_TRUE(vb.Append(i).ok());
  }
  auto k = batch({{"k", kb.Finish().ValueOrDie()}});
  auto v = batch({{"v", vb.Finish().ValueOrDie()}});
  // The 1500 groups are meant to span several pool tasks, and the output must still follow
  // first-seen order.
  auto out = reduce_groups(*k, *v, {ReduceKind::last(), ReduceKind::count()});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ((*out)->num_rows(), 1500);
  auto keys = std::static_pointer_cast<arrow::Int64Array>((*out)->column(0));
  auto last = std::static_pointer_cast<arrow::Int64Array>((*out)->column(1));
  auto count = std::static_pointer_cast<arrow::UInt64Array>((*out)->column(2));
  for (int g = 0; g < 1500; ++g) {
    // Group g first appears at row g; its last row is g + 4500.
    ASSERT_EQ(keys->Value(g), (n - g) % 1500);
    ASSERT_EQ(last->Value(g), g + 4500);
    ASSERT_EQ(count->Value(g), 4u);
  }
}

TEST(GroupReduce, Failures) {
  auto k3 = batch({{"k", arr(arrow::int64(), "[1, 2, 3]")}});
  auto v2 = batch({{"v", arr(arrow::int64(), "[1, 2]")}});
  auto out = reduce_groups(*k3, *v2, {ReduceKind::count()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().payload(), "group_reduce requires matching row counts: keys=3 values=2");

  auto bad_key = batch({{"k", arr(arrow::float16(), "[1]")}});
  out = reduce_groups(*bad_key, *bad_key, {ReduceKind::count()});
  ASSERT_FALSE(out);
  // Float16 is not an accepted key type, even though the same batch serves as values.
  EXPECT_EQ(out.error().payload(), "group_reduce does not support key dtype Float16 yet");

  // The reduction's own error comes back as it is.
  auto k = batch({{"k", arr(arrow::int64(), "[1, 2]")}});
  // The int64 key is valid; only the large_utf8 values make last fail.
  auto v = batch({{"v", arr(arrow::large_utf8(), R"(["a", "b"])")}});
  out = reduce_groups(*k, *v, {ReduceKind::last()});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), dorvik_error::Error::Kind::UnsupportedDataType);
}

TEST(GroupReduce, NothingBufferedEmitsNothing) {
  RuntimeDB db(2);
  GroupReduceBatchOp op(4, 0, 1, {ReduceKind::count()});
  // Only the key slot receives a batch, so finalize returns an empty list rather than the one-side
  // error of merge_pending_batches.
  db.write(0, {batch({{"k", arr(arrow::int64(), "[1]")}})});
  ASSERT_TRUE(op.consume(db));
  auto out = op.finalize();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

}  // namespace
