/*
 * Tests the group-by operator and split_grouped_output. The operator buffers key and value batches
 * pass by pass. On finalize it emits one batch whose value rows run group after group, with the
 * group key texts and lengths stored as JSON in schema metadata. split_grouped_output reads that
 * metadata back and cuts the batch into one table per key. run_group_by drives the operator
 * through a RuntimeDB, checking that consume never emits and that a second finalize is empty. As
 * the expected strings show, each key text ends every column's rendering with a 0x1F byte.
 */
#include "vantu2/op/group_by.hpp"

#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/runtimedb.hpp"

namespace {

using keyed_support::arr;
using keyed_support::batch;
using keyed_support::text;
using vantu2::op::group_by::GroupByBatchOp;
using vantu2::op::group_by::grouped_batch;
using vantu2::op::group_by::split_grouped_output;
using vantu2::runtimedb::RuntimeDB;

std::string meta(const arrow::RecordBatch& b, const std::string& key) {
  const auto& m = b.schema()->metadata();
  if (!m) return "<none>";
  auto v = m->Get(key);
  return v.ok() ? *v : "<none>";
}

// Runs the operator over passes of (keys, values); a null entry means the op
// produced nothing in that pass. Keys are op 0, values op 1.
std::shared_ptr<arrow::RecordBatch> run_group_by(
    const std::vector<std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>>& passes,
    bool same_op = false) {
  // Slot 0 holds keys and slot 1 values; with same_op both are read from slot 0, so a batch is
  // grouped by all of its own columns.
  RuntimeDB db(2);
  // The first argument comes back from opref; the other two pick the RuntimeDB slots read for keys
  // and values.
  GroupByBatchOp op(5, 0, same_op ? 0 : 1);
  EXPECT_EQ(op.opref(), 5u);
  for (const auto& [k, v] : passes) {
    db.set_latest(0, k);
    db.set_latest(1, v);
    auto r = op.consume(db);
    EXPECT_TRUE(r);
    // consume only buffers: it succeeds with no batch, and all output waits for finalize.
    EXPECT_FALSE(r->has_value());
  }
  auto out = op.finalize();
  EXPECT_TRUE(out) << out.error().to_string();
  // An empty finalize list maps to nullptr, which PassesWithOnlyOneSideAreDropped expects.
  if (!out || out->empty()) return nullptr;
  EXPECT_EQ(out->size(), 1u);
  // The buffers are emptied: a second finalize emits nothing.
  auto again = op.finalize();
  EXPECT_TRUE(again && again->empty());
  return out->front();
}

TEST(GroupBy, RowsGroupAfterGroupWithMetadataAndSplit) {
  auto keys1 = batch({{"k", arr(arrow::utf8(), R"(["a", "b"])")}});
  auto keys2 = batch({{"k", arr(arrow::utf8(), R"(["a"])")}});
  auto vals1 = batch({{"v", arr(arrow::int64(), "[1, 2]")}});
  auto vals2 = batch({{"v", arr(arrow::int64(), "[3]")}});
  auto out = run_group_by({{keys1, vals1}, {keys2, vals2}});
  ASSERT_TRUE(out);
  // The passes are joined before grouping: keys a,b,a with values 1,2,3 put rows 1 and 3 in group
  // a, then row 2 in group b.
  EXPECT_EQ(text(out->column(0)), "[1,3,2]");
  EXPECT_EQ(meta(*out, "dorvik:group_keys"), R"(["a\u001f","b\u001f"])");
  EXPECT_EQ(meta(*out, "dorvik:group_lengths"), "[2,1]");
  // The key column is not part of the result.
  EXPECT_EQ(keyed_support::names(*out->schema()), std::vector<std::string>{"v"});

  // The lengths [2,1] cut rows [0,2) for a and [2,3) for b, and each piece has no metadata.
  auto split = split_grouped_output(*out);
  ASSERT_TRUE(split) << split.error().to_string();
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ(text(split->at("a\x1F")->column(0)), "[1,3]");
  EXPECT_EQ(text(split->at("b\x1F")->column(0)), "[2]");
  EXPECT_EQ(split->at("a\x1F")->schema()->metadata(), nullptr);
}

TEST(GroupBy, MetadataFollowsFirstSeenOrderWhileTheMapIsByteOrdered) {
  auto kv = batch({{"k", arr(arrow::utf8(), R"(["b", "a", "b"])")}});
  auto out = run_group_by({{kv, kv}}, /*same_op=*/true);
  ASSERT_TRUE(out);
  // b is seen first, so the metadata lists it first, while the split map below iterates in byte
  // order, so a comes first there.
  EXPECT_EQ(meta(*out, "dorvik:group_keys"), R"(["b\u001f","a\u001f"])");
  EXPECT_EQ(meta(*out, "dorvik:group_lengths"), "[2,1]");
  // With same_op the key column is also the value column, so the output is the keys put in grouped
  // order.
  EXPECT_EQ(text(out->column(0)), R"(["b","b","a"])");
  auto split = split_grouped_output(*out);
  ASSERT_TRUE(split);
  std::vector<std::string> order;
  for (const auto& [k, _] : *split) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a\x1F", "b\x1F"}));
}

TEST(GroupBy, WithoutKeysRowsEqualInEveryColumnGroup) {
  auto v = batch({{"x", arr(arrow::int64(), "[1, 1, 2, 1]")}, {"y", arr(arrow::utf8(), R"(["p", "q", "p", "p"])")}});
  auto out = run_group_by({{v, v}}, true);
  ASSERT_TRUE(out);
  // With no separate key op, every column is part of the key. Rows (1,p),(1,q),(2,p),(1,p) give
  // three groups, (1,p) twice, and each column's text ends with its own 0x1F.
  EXPECT_EQ(meta(*out, "dorvik:group_keys"), R"(["1\u001fp\u001f","1\u001fq\u001f","2\u001fp\u001f"])");
  EXPECT_EQ(meta(*out, "dorvik:group_lengths"), "[2,1,1]");
  EXPECT_EQ(text(out->column(0)), "[1,1,1,2]");
  EXPECT_EQ(text(out->column(1)), R"(["p","p","q","p"])");
}

TEST(GroupBy, ZeroRowsGiveEmptyArraysAndAnEmptyMap) {
  auto k = batch({{"k", arr(arrow::utf8(), "[]")}});
  auto v = batch({{"v", arr(arrow::int64(), "[]")}});
  // Two empty passes still emit a batch, of zero rows with empty JSON arrays, unlike passes that
  // lack one side.
  auto out = run_group_by({{k, v}, {k, v}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 0);
  EXPECT_EQ(meta(*out, "dorvik:group_keys"), "[]");
  EXPECT_EQ(meta(*out, "dorvik:group_lengths"), "[]");
  auto split = split_grouped_output(*out);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->empty());
}

TEST(GroupBy, PassesWithOnlyOneSideAreDropped) {
  auto k = batch({{"k", arr(arrow::int64(), "[1]")}});
  auto v = batch({{"v", arr(arrow::int64(), "[9]")}});
  // Keys and values never in the same pass: nothing is buffered or emitted.
  EXPECT_EQ(run_group_by({{k, nullptr}, {nullptr, v}}), nullptr);
  // Only the second pass has both sides, so key 1 with value 9 makes a single output row.
  auto out = run_group_by({{k, nullptr}, {k, v}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 1);
}

TEST(GroupBy, InputMetadataPassesThroughAndGroupKeysAreReplaced) {
  auto m = arrow::key_value_metadata({"origin", "dorvik:group_keys"}, {"sensor", "stale"});
  auto v = batch({{"v", arr(arrow::int64(), "[1, 2]")}}, m);
  auto out = run_group_by({{v, v}}, true);
  ASSERT_TRUE(out);
  // Input metadata carries over to the output, except the group-keys entry, which is rebuilt from
  // the actual groups.
  EXPECT_EQ(meta(*out, "origin"), "sensor");
  EXPECT_EQ(meta(*out, "dorvik:group_keys"), R"(["1\u001f","2\u001f"])");
  auto split = split_grouped_output(*out);
  ASSERT_TRUE(split);
  // Split tables drop all metadata, including the carried-over origin entry.
  for (const auto& [_, table] : *split) EXPECT_EQ(table->schema()->metadata(), nullptr);
}

TEST(GroupBy, KeyTextsUseStandardJsonEscaping) {
  auto k = batch({{"k", arr(arrow::utf8(), R"(["q\"b\\n\n", "é"])")}});
  auto v = batch({{"v", arr(arrow::int64(), "[1, 2]")}});
  // grouped_batch is called directly, without the operator or a RuntimeDB.
  auto out = grouped_batch("group_by", *k, *v);
  ASSERT_TRUE(out);
  EXPECT_EQ(meta(**out, "dorvik:group_keys"), "[\"q\\\"b\\\\n\\n\\u001f\",\"é\\u001f\"]");
  auto split = split_grouped_output(**out);
  ASSERT_TRUE(split);
  // The split map is keyed by the decoded text, so the original bytes come back.
  EXPECT_EQ(split->count("q\"b\\n\n\x1F"), 1u);
}

TEST(GroupBy, RowCountMismatchFails) {
  auto k = batch({{"k", arr(arrow::int64(), "[1, 2, 3]")}});
  auto v = batch({{"v", arr(arrow::int64(), "[1, 2]")}});
  RuntimeDB db(2);
  GroupByBatchOp op(2, 0, 1);
  db.set_latest(0, k);
  db.set_latest(1, v);
  // consume accepts the mismatched batches; the row-count check fails only when finalize groups
  // them.
  ASSERT_TRUE(op.consume(db));
  auto out = op.finalize();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Reader error: group_by requires matching row counts: keys=3 values=2");
}

TEST(SplitGroupedOutput, BadMetadataFails) {
  auto rows = arr(arrow::int64(), "[1, 2, 3]");
  auto with = [&](std::vector<std::string> keys, std::vector<std::string> values) {
    return batch({{"v", rows}}, arrow::key_value_metadata(keys, values));
  };
  struct Case {
    std::shared_ptr<arrow::RecordBatch> batch;
    dorvik_error::Error::Kind kind;
    std::string text;  // empty: only the kind is checked
  };
  using K = dorvik_error::Error::Kind;
  // Missing metadata gives Reader errors. Unparsable JSON, numeric key texts or a negative length
  // give Json errors. Well-formed but inconsistent metadata gives Reader errors again, as in the
  // last case: group a takes rows 0 and 1, then b needs 2 rows from row 2 of only 3.
  const std::vector<Case> cases = {
      {batch({{"v", rows}}), K::Reader, "group_by output missing group key metadata"},
      {with({"dorvik:group_keys"}, {"[]"}), K::Reader, "group_by output missing group length metadata"},
      {with({"dorvik:group_keys", "dorvik:group_lengths"}, {R"(["a"])", "[1,2]"}), K::Reader,
       "group_by metadata mismatch: keys=1 lengths=2"},
      {with({"dorvik:group_keys", "dorvik:group_lengths"}, {"[", "[]"}), K::Json, ""},
      {with({"dorvik:group_keys", "dorvik:group_lengths"}, {"[1]", "[1]"}), K::Json, ""},
      {with({"dorvik:group_keys", "dorvik:group_lengths"}, {R"(["a"])", "[-1]"}), K::Json, ""},
      // Lengths that run past the end of the batch fail instead of reading on.
      {with({"dorvik:group_keys", "dorvik:group_lengths"}, {R"(["a","b"])", "[2,2]"}), K::Reader,
       "group_by metadata lengths run past the end of the batch: group 1 needs 2 rows from row 2 of 3"},
  };
  for (const auto& c : cases) {
    auto r = split_grouped_output(*c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    // payload is the bare message, without the kind prefix that to_string adds.
    if (!c.text.empty()) EXPECT_EQ(r.error().payload(), c.text);
  }
}

}  // namespace
