/*
 * Tests the grouping helpers shared by the keyed operators. group_rows assigns rows to key groups
 * in first-seen order and derives per-group lengths, first rows and a take order. check_row_count
 * bounds inputs to 32-bit row indices. merge_pending_batches concatenates buffered key and value
 * batches and empties both buffers.
 */
#include "vantu2/op/group_common.hpp"

#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/op/merge.hpp"

namespace {

using keyed_support::arr;
using keyed_support::batch;
using keyed_support::text;
using vantu2::op::group_common::BatchList;
using vantu2::op::group_common::group_rows;
using vantu2::op::group_common::merge_pending_batches;

TEST(GroupRows, FirstSeenOrderAndDerivedLists) {
  auto keys = batch({{"k", arr(arrow::utf8(), R"(["b", "a", "b", null, "a", "b"])")}});
  auto g = group_rows("group_by", *keys, *keys);
  ASSERT_TRUE(g) << g.error().to_string();
  // Groups are numbered as first seen (b, a, then null). A null key renders as <null>, and each
  // text ends in 0x1F.
  EXPECT_EQ(g->key_texts, (std::vector<std::string>{"b\x1F", "a\x1F", "<null>\x1F"}));
  EXPECT_EQ(g->rows, (std::vector<std::vector<uint32_t>>{{0, 2, 5}, {1, 4}, {3}}));
  EXPECT_EQ(g->lengths, (std::vector<uint32_t>{3, 2, 1}));
  // first_rows holds each group's first row. take_indices lists the rows group after group,
  // [0,2,5] then [1,4] then [3], so taking with it puts values in grouped order.
  EXPECT_EQ(text(g->first_rows), "[0,1,3]");
  EXPECT_EQ(text(g->take_indices), "[0,2,5,1,4,3]");
}

TEST(GroupRows, NoKeyColumnsMakeOneGroupAndNoRowsMakeNone) {
  // A batch with three rows but no columns: every row shares the empty key text, giving one group
  // of three.
  auto none = arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), 3, arrow::ArrayVector{});
  auto values = batch({{"v", arr(arrow::int64(), "[1, 2, 3]")}});
  auto g = group_rows("group_by", *none, *values);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->key_texts, (std::vector<std::string>{""}));
  EXPECT_EQ(g->lengths, (std::vector<uint32_t>{3}));

  // Zero rows: no key is computed, so even an unsupported key type passes.
  auto empty = batch({{"k", arr(arrow::int8(), "[]")}});
  g = group_rows("group_reduce", *empty, *empty);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->key_texts.empty());
  EXPECT_EQ(g->take_indices->length(), 0);
  EXPECT_EQ(g->first_rows->length(), 0);
}

TEST(GroupRows, Failures) {
  auto three = batch({{"k", arr(arrow::int64(), "[1, 2, 3]")}});
  auto two = batch({{"v", arr(arrow::int64(), "[1, 2]")}});
  auto g = group_rows("group_by", *three, *two);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().payload(), "group_by requires matching row counts: keys=3 values=2");
  auto bad = batch({{"k", arr(arrow::int8(), "[1]")}});
  // With a row present, the Int8 key is rejected, and the message names the operation passed in.
  g = group_rows("group_reduce", *bad, *bad);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().payload(), "group_reduce does not support key dtype Int8 yet");
}

TEST(RowCount, InputsPastThirtyTwoBitRowIndicesFail) {
  // 4294967295 rows pass and 4294967296 fail; the message names the caller's operation and states
  // the limit.
  EXPECT_TRUE(vantu2::op::merge::check_row_count("join", 4294967295ull));
  auto r = vantu2::op::merge::check_row_count("group_by", 4294967296ull);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), dorvik_error::Error::Kind::Reader);
  EXPECT_EQ(r.error().payload(),
            "group_by input has 4294967296 rows, more than the 4294967295 rows that 32-bit row indices address");
}

TEST(MergePending, BothBuffersMergeAndEmpty) {
  BatchList keys, values;
  // Two empty buffers are not an error: the result simply holds no pair.
  auto r = merge_pending_batches("group_by", keys, values);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  keys = {batch({{"k", arr(arrow::int64(), "[1]")}}), batch({{"k", arr(arrow::int64(), "[2, 3]")}})};
  values = {batch({{"v", arr(arrow::utf8(), R"(["a"])")}}), batch({{"v", arr(arrow::utf8(), R"(["b", "c"])")}})};
  // Each side's batches concatenate in order, and on success both lists are cleared.
  r = merge_pending_batches("group_by", keys, values);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(text((*r)->first->column(0)), "[1,2,3]");
  EXPECT_EQ(text((*r)->second->column(0)), R"(["a","b","c"])");
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(values.empty());

  // One buffer empty while the other is not.
  keys = {batch({{"k", arr(arrow::int64(), "[1]")}})};
  // values was emptied by the previous merge, so only keys holds a batch and the call fails with
  // the caller's operation name.
  r = merge_pending_batches("group_reduce", keys, values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "group_reduce requires at least one input batch");
}

}  // namespace
