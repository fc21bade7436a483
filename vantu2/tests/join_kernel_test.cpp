/*
 * Tests the join kernel's four entry points: equality index pairs, as-of index pairs,
 * `join_batch`, which gathers both sides into one record batch, and `merge_batches`. Most tests
 * build one-column key batches with `keys`, call the kernel, and compare the rendered index arrays
 * as text. The cases cover the order of matches, keys matched across types, large inputs and
 * inputs with no matches, and unsupported key types. They also cover the nearest-key rules of
 * as-of joins, the output schema and its nullability, and the exact error texts.
 */
#include "vantu2/op/join_kernel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keyed_support.hpp"

namespace {

using keyed_support::arr;
using keyed_support::batch;
using keyed_support::Col;
using keyed_support::text;
using vantu2::op::join::asof_join_indices;
using vantu2::op::join::equality_join_indices;
using vantu2::op::join::join_batch;
using vantu2::op::join::JoinKind;
using vantu2::op::join::merge_batches;

// Builds a one-column batch named "k" from JSON; the kernel calls take such batches as key inputs.
std::shared_ptr<arrow::RecordBatch> keys(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return batch({{"k", arr(type, json)}});
}

// Left keys [1,2,3] against right keys [3,1,1]. Left row 0 (key 1) matches right rows 1 and 2 in
// ascending order, left row 1 (key 2) matches nothing and gets a null right index, and left row 2
// (key 3) matches right row 0. The pairs come out grouped by left row, giving left [0,0,1,2] and
// right [1,2,null,0].
TEST(EqualityJoin, LeftOuterIsLeftMajorWithAscendingMatches) {
  auto idx = equality_join_indices(*keys(arrow::int64(), "[1, 2, 3]"), *keys(arrow::int64(), "[3, 1, 1]"), true);
  ASSERT_TRUE(idx) << idx.error().to_string();
  EXPECT_EQ(text(idx->left), "[0,0,1,2]");
  EXPECT_EQ(text(idx->right), "[1,2,null,0]");

  // With the last argument false, unmatched left rows are dropped, so row 1 vanishes and no null
  // placeholder appears.
  auto inner = equality_join_indices(*keys(arrow::int64(), "[1, 2, 3]"), *keys(arrow::int64(), "[3, 1, 1]"), false);
  ASSERT_TRUE(inner);
  EXPECT_EQ(text(inner->left), "[0,0,2]");
  EXPECT_EQ(text(inner->right), "[1,2,0]");
}

TEST(EqualityJoin, KeysMatchAsText) {
  // Int64 1 meets Utf8 "1"; null meets null.
  auto idx = equality_join_indices(*keys(arrow::int64(), "[1, null, 2]"), *keys(arrow::utf8(), R"([null, "1"])"),
                                   false);
  // Left 0 (1) meets right 1 ("1") and left 1 (null) meets right 0 (null); left 2 (key 2) has no
  // partner and the inner mode drops it.
  ASSERT_TRUE(idx);
  EXPECT_EQ(text(idx->left), "[0,1]");
  EXPECT_EQ(text(idx->right), "[1,0]");
}

// Left row i has key (i*7919)%1000, and the right side holds the even numbers 0..998, with key j
// at position j/2. Each even left key therefore has exactly one match, at k/2, and each odd key
// has none. For example, i=2 gives k=838 and so right index 419, while i=1 gives k=919 and so
// null.
TEST(EqualityJoin, ManyRowsKeepLeftOrderAcrossPoolTasks) {
  const int n = 20000;
  arrow::Int64Builder lb, rb;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(lb.Append((i * 7919) % 1000).ok());
  for (int j = 0; j < 1000; j += 2) ASSERT_TRUE(rb.Append(j).ok());
  auto left = batch({{"k", lb.Finish().ValueOrDie()}});
  auto right = batch({{"k", rb.Finish().ValueOrDie()}});
  auto idx = equality_join_indices(*left, *right, true);
  ASSERT_TRUE(idx);
  // Right keys are unique and the outer mode keeps unmatched rows, so each left row yields exactly
  // one pair and the output length equals n.
  ASSERT_EQ(idx->left->length(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(idx->left->Value(i), static_cast<uint32_t>(i));
    const int k = (i * 7919) % 1000;
    if (k % 2 == 0) {
      ASSERT_TRUE(idx->right->IsValid(i));
      ASSERT_EQ(idx->right->Value(i), static_cast<uint32_t>(k / 2));
    } else {
      ASSERT_TRUE(idx->right->IsNull(i));
    }
  }
}

// Runs of left rows without a single match give empty per-task pair lists;
// collecting them must neither touch their (absent) storage nor shift the
// pairs of the runs that did match.
TEST(EqualityJoin, RunsWithoutMatchesCollectToEmptyOrShiftedLists) {
  // No key is shared, so both index arrays are empty and the right one carries no nulls.
  auto none = equality_join_indices(*keys(arrow::int64(), "[1, 2, 3]"), *keys(arrow::int64(), "[4, 5]"), false);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->left->length(), 0);
  EXPECT_EQ(none->right->length(), 0);
  EXPECT_EQ(none->right->null_count(), 0);

  // Only the last left row of many matches: every earlier task is empty.
  const int n = 10000;
  arrow::Int64Builder lb;
  // Left keys are 0..n-2 with -1 in the last row, so the two -1 right keys match only row n-1, in
  // right order.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(lb.Append(i == n - 1 ? -1 : i).ok());
  auto left = batch({{"k", lb.Finish().ValueOrDie()}});
  auto one = equality_join_indices(*left, *keys(arrow::int64(), "[-1, -1]"), false);
  ASSERT_TRUE(one);
  // With n = 10000 this expects "[9999,9999]".
  EXPECT_EQ(text(one->left), fmt::format("[{0},{0}]", n - 1));
  EXPECT_EQ(text(one->right), "[0,1]");

  // Arguments are left batch, right batch, left keys, right keys and kind; key 1 against key 2
  // joins to an empty batch rather than an error.
  auto joined = join_batch(*keys(arrow::int64(), "[1]"), *keys(arrow::int64(), "[2]"), *keys(arrow::int64(), "[1]"),
                           *keys(arrow::int64(), "[2]"), JoinKind::Inner);
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)->num_rows(), 0);
}

// Int8 keys are refused whichever side holds them and in either mode. The last check shows that
// with zero left rows the call still succeeds.
TEST(EqualityJoin, UnsupportedKeyFailsOnlyWhenRowsAreKeyed) {
  auto bad = keys(arrow::int8(), "[1]");
  auto good = keys(arrow::int64(), "[1]");
  auto r = equality_join_indices(*good, *bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "join does not support key dtype Int8 yet");
  r = equality_join_indices(*bad, *good, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "join does not support key dtype Int8 yet");
  // No left rows: nothing is probed.
  EXPECT_TRUE(equality_join_indices(*keys(arrow::int8(), "[]"), *good, false));
}

// One as-of row: the direction flag, left and right key JSON, and the expected right index array
// in text form.
struct AsOfCase {
  bool forward;
  std::string left;
  std::string right;
  std::string expected;
};

// Tracing the first two rows: backward, 0 has no right key at or below it (null), 5 and 7 take key
// 5 at its first index 1, and 10 takes 9 (index 3). Forward, 0 takes 1 (index 0), 5 takes index 1,
// 7 takes 9 (index 3), and 10 has nothing above it (null). Among equal keys, the lower index is
// expected.
TEST(AsOfJoin, NearestKeyTable) {
  const std::vector<AsOfCase> cases = {
      {false, "[0, 5, 7, 10]", "[1, 5, 5, 9]", "[null,1,1,3]"},
      {true, "[0, 5, 7, 10]", "[1, 5, 5, 9]", "[0,1,3,null]"},
      // Unsorted right keys: the scan still finds the nearest one.
      {false, "[6]", "[9, 2, 5, 7]", "[2]"},
      {true, "[6]", "[9, 2, 5, 7]", "[3]"},
      // A null right key qualifies backward for every non-null left key, but
      // only when nothing better does.
      {false, "[3, 0]", "[null, 1]", "[1,0]"},
      // A null left key: backward only null right keys, forward the first
      // smallest right key.
      {false, "[null]", "[1, null]", "[1]"},
      {true, "[null]", "[4, 2, null]", "[2]"},
      {true, "[null]", "[4, 2, 2]", "[1]"},
      // No right rows: every left row pairs with nothing.
      {false, "[1, 2]", "[]", "[null,null]"},
  };
  // Besides the right indices, each case checks that the left index array is as long as the left
  // input, so every left row yields exactly one pair.
  for (const auto& c : cases) {
    // The right side is passed as a column vector, not a batch; false selects the backward
    // direction.
    auto idx = asof_join_indices(*keys(arrow::int64(), c.left), keys(arrow::int64(), c.right)->columns(), c.forward);
    ASSERT_TRUE(idx) << idx.error().to_string();
    EXPECT_EQ(text(idx->right), c.expected) << (c.forward ? "forward " : "backward ") << c.left << " " << c.right;
    EXPECT_EQ(idx->left->length(), keys(arrow::int64(), c.left)->num_rows());
  }
}

TEST(AsOfJoin, NaNComparesEqualToEverything) {
  // Backward from 2.0 over [NaN, 1.0]: NaN is a candidate first and 1.0 is not
  // greater than it, so the NaN row stays.
  auto idx = asof_join_indices(*keys(arrow::float64(), "[2.0]"), keys(arrow::float64(), "[NaN, 1.0]")->columns(),
                               false);
  ASSERT_TRUE(idx);
  // The expected result is right row 0, the NaN row, rather than 1.0.
  EXPECT_EQ(text(idx->right), "[0]");
}

// Four refusals: more than one key column on the left, more than one on the right, differing key
// types (the message names left then right), and a matching but unsupported type.
TEST(AsOfJoin, KeyShapeAndTypeErrors) {
  auto two = batch({{"a", arr(arrow::int64(), "[1]")}, {"b", arr(arrow::int64(), "[1]")}});
  auto one = keys(arrow::int64(), "[1]");
  auto r = asof_join_indices(*two, one->columns(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "asof join currently requires a single join key column");
  r = asof_join_indices(*one, two->columns(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "asof join currently requires a single join key column");
  r = asof_join_indices(*keys(arrow::int32(), "[1]"), one->columns(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "asof join requires matching key dtypes: left=Int32 right=Int64");
  r = asof_join_indices(*keys(arrow::int8(), "[1]"), keys(arrow::int8(), "[1]")->columns(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "join does not support key dtype Int8 yet");
}

// Inner join of ids [1,2,3] with [3,1,1] gives the pairs (0,1), (0,2) and (2,0). The output lists
// all left columns, then all right columns, keeps the duplicate name "id" and carries no schema
// metadata. The right column y follows right rows 1, 2, 0 as 1.5, 2.5, 0.5.
TEST(JoinBatch, OutputLayoutAndDuplicateNames) {
  auto left = batch({{"id", arr(arrow::int64(), "[1, 2, 3]"), false}, {"x", arr(arrow::utf8(), R"(["a","b","c"])")}});
  auto right = batch({{"id", arr(arrow::int64(), "[3, 1, 1]"), false}, {"y", arr(arrow::float64(), "[0.5, 1.5, 2.5]")}});
  auto out = join_batch(*left, *right, *left->SelectColumns({0}).ValueOrDie(), *right->SelectColumns({0}).ValueOrDie(),
                        JoinKind::Inner);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& b = **out;
  EXPECT_EQ(keyed_support::names(*b.schema()), (std::vector<std::string>{"id", "x", "id", "y"}));
  EXPECT_EQ(b.schema()->metadata(), nullptr);
  EXPECT_EQ(text(b.column(0)), "[1,1,3]");
  EXPECT_EQ(text(b.column(1)), R"(["a","a","c"])");
  EXPECT_EQ(text(b.column(2)), "[1,1,3]");
  EXPECT_EQ(text(b.column(3)), "[1.5,2.5,0.5]");
  // An inner join keeps every field as it was.
  EXPECT_FALSE(b.schema()->field(0)->nullable());
  EXPECT_FALSE(b.schema()->field(2)->nullable());
}

// The right schema has field metadata on v and metadata of its own. For all three null-filling
// kinds, only the right fields become nullable.
TEST(JoinBatch, NullFillingKindsMarkTheRightFieldsNullable) {
  auto meta = arrow::key_value_metadata({"unit"}, {"m"});
  auto left = batch({{"id", arr(arrow::int64(), "[1, 2]"), false}});
  auto right_schema = arrow::schema({arrow::field("rid", arrow::int64(), false),
                                     arrow::field("v", arrow::int64(), false, meta)},
                                    arrow::key_value_metadata({"batch"}, {"level"}));
  auto right = arrow::RecordBatch::Make(right_schema, 1, {arr(arrow::int64(), "[1]"), arr(arrow::int64(), "[10]")});
  for (auto kind : {JoinKind::LeftOuter, JoinKind::AsOfBackward, JoinKind::AsOfForward}) {
    auto out = join_batch(*left, *right, *left, *right->SelectColumns({0}).ValueOrDie(), kind);
    ASSERT_TRUE(out) << out.error().to_string();
    const auto& schema = *(*out)->schema();
    EXPECT_FALSE(schema.field(0)->nullable());
    EXPECT_TRUE(schema.field(1)->nullable());
    EXPECT_TRUE(schema.field(2)->nullable());
    // Name, type and field metadata stay; schema metadata does not.
    EXPECT_EQ(schema.field(2)->name(), "v");
    ASSERT_NE(schema.field(2)->metadata(), nullptr);
    EXPECT_TRUE(schema.field(2)->metadata()->Equals(*meta));
    EXPECT_EQ(schema.metadata(), nullptr);
    EXPECT_EQ((*out)->num_rows(), 2);
  }
  // Left ids [1,2] against right id [1] with v=10. Left outer gives null for id 2, and forward
  // also gives null because no right key is 2 or above. Backward pairs 2 with key 1, so both rows
  // get 10.
  auto out = join_batch(*left, *right, *left, *right->SelectColumns({0}).ValueOrDie(), JoinKind::LeftOuter);
  EXPECT_EQ(text((*out)->column(2)), "[10,null]");
  out = join_batch(*left, *right, *left, *right->SelectColumns({0}).ValueOrDie(), JoinKind::AsOfForward);
  EXPECT_EQ(text((*out)->column(2)), "[10,null]");
  out = join_batch(*left, *right, *left, *right->SelectColumns({0}).ValueOrDie(), JoinKind::AsOfBackward);
  EXPECT_EQ(text((*out)->column(2)), "[10,10]");
}

TEST(JoinBatch, RowCountMismatchAndMergeErrors) {
  auto three = keys(arrow::int64(), "[1, 2, 3]");
  auto two = keys(arrow::int64(), "[1, 2]");
  // Row count checks compare each side's batch with its key batch: here the left batch has 3 rows
  // and its key batch 2.
  auto r = join_batch(*three, *two, *two, *two, JoinKind::Inner);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "left join input requires matching row counts: batch=3 on=2");
  r = join_batch(*two, *two, *two, *three, JoinKind::LeftOuter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "right join input requires matching row counts: batch=2 on=3");

  // The first argument labels the side in the error text; an empty list is an error.
  auto none = merge_batches("right_on", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Reader error: join `right_on` produced no record batches");
  auto one = merge_batches("left", {two});
  ASSERT_TRUE(one);
  // A single batch is returned as the same object, not rebuilt.
  EXPECT_EQ(one->get(), two.get());
  // Batches are concatenated in list order: [1,2] then [1,2,3].
  auto merged = merge_batches("left", {two, three});
  ASSERT_TRUE(merged);
  EXPECT_EQ(text((*merged)->column(0)), "[1,2,1,2,3]");
  // A schema that differs (Int64 "k" against Utf8 "k") makes the concatenation fail with an
  // Arrow-kind error.
  auto mixed = merge_batches("left", {two, keys(arrow::utf8(), R"(["a"])")});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), dorvik_error::Error::Kind::Arrow);
}

}  // namespace
