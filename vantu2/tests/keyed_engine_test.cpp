// The keyed operators driven through compile, run_batch, finalize and
// collect_output.

#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "vantu2/runtime.hpp"

namespace {

using namespace engine_support;
using program::ColumnSelector;
using program::JoinKind;
using program::ReduceKind;
using vantu2::pipeline::Artifact;
using vantu2::runtime::Runtime;

Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }
Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

BatchPtr kv(const std::string& k, const std::string& v) {
  return batch({{"k", arr(arrow::int64(), k)}, {"v", arr(arrow::utf8(), v)}});
}

// Reader 0 is joined with itself on k, so each pass adds one batch to both the left and the right
// side, and the output is every pass's emissions concatenated.
TEST(KeyedEngine, InnerJoinOverOneReaderEmitsEveryPairOfBatchesOnce) {
  Program p;
  auto in = input(p);
  auto key = pick(in, {"k"});
  ok(ok(in.join(in, key, key, JoinKind::Inner)).alias("j", std::nullopt));
  // All keys equal: every pair of rows matches, which shows the pairing.
  auto out = output(p, {{0, kv("[1]", R"(["a"])")}, {0, kv("[1]", R"(["b"])")}, {0, kv("[1]", R"(["c"])")}}, "j");
  // The joined schema keeps both sides' columns under their own names, so k and v each appear
  // twice.
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"k", "v", "k", "v"}));
  // L1xR1 | L2x(R1+R2), L1xR2 | L3x(R1+R2+R3), (L1+L2)xR3
  EXPECT_EQ(column_text(out, 1), R"(["a","b","b","a","c","c","c","a","b"])");
  // These are the right sides of the same pairs: pass 1 gives a; pass 2 gives a,b and then b; pass
  // 3 gives a,b,c and then c,c.
  EXPECT_EQ(column_text(out, 3), R"(["a","a","b","b","a","b","c","c","c"])");
}

// The left side reads reader 0 and the right side reads reader 1, so each pass pairs the i-th
// batch of one reader with the i-th batch of the other.
TEST(KeyedEngine, InnerJoinWithTheRightSideFromASecondReader) {
  Program p;
  auto left = input(p, 0);
  auto right = input(p, 1);
  ok(ok(left.join(right, pick(left, {"k"}), pick(right, {"k"}), JoinKind::Inner)).alias("j", std::nullopt));
  auto out = output(p,
                    {{0, kv("[1, 2]", R"(["a", "b"])")},
                     {0, kv("[2]", R"(["c"])")},
                     {1, kv("[2]", R"(["x"])")},
                     {1, kv("[1]", R"(["y"])")}},
                    "j");
  // Pass 1 has L1=(1a,2b) and R1=(2x), so it matches b with x. Pass 2's L2x(R1+R2) matches c with
  // x, and its L1xR2 matches a with y, which gives b,c,a against x,x,y.
  EXPECT_EQ(column_text(out, 1), R"(["b","c","a"])");
  EXPECT_EQ(column_text(out, 3), R"(["x","x","y"])");

  // A right side that never produces a batch leaves the output blocking.
  EXPECT_EQ(run_error(p, {{0, kv("[1]", R"(["a"])")}}), "Reader error: output `j` is blocking");
}

// A slice of the join is a consumer; the join's own output and the slice's are checked separately.
TEST(KeyedEngine, ConsumersOfAnInnerJoinReadTheLaterBatchOfAPass) {
  Program p;
  auto in = input(p);
  auto key = pick(in, {"k"});
  auto joined = ok(in.join(in, key, key, JoinKind::Inner));
  ok(joined.alias("j", std::nullopt));
  ok(ok(joined.slice(std::nullopt, std::nullopt)).alias("s", std::nullopt));
  auto outputs = ok(run(p, {{0, kv("[1]", R"(["a"])")}, {0, kv("[1]", R"(["b"])")}}));
  // Pass 2 emits L2x(R1+R2) then L1xR2; the slice sees only the second.
  EXPECT_EQ(outputs.at("j").batch()->num_rows(), 4);
  // Pass 1 emits a single batch, L1xR1 (a with a), and pass 2's later batch is L1xR2 (a with b),
  // so s collects left a,a and right a,b.
  EXPECT_EQ(column_text(outputs.at("s").batch(), 1), R"(["a","a"])");
  EXPECT_EQ(column_text(outputs.at("s").batch(), 3), R"(["a","b"])");
}

TEST(KeyedEngine, LeftOuterJoinEmitsAtFinalizeWithNullableRightFields) {
  Program p;
  auto left = input(p, 0);
  auto right = input(p, 1);
  auto joined = ok(left.join(right, pick(left, {"k"}), pick(right, {"k"}), JoinKind::LeftOuter));
  ok(joined.alias("j", std::nullopt));
  // The right fields are declared non-nullable, so the nullable checks below show that the left
  // outer join itself relaxes them.
  auto right_batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("k", arrow::int64(), false), arrow::field("w", arrow::utf8(), false)}), 3,
      {arr(arrow::int64(), "[3, 1, 1]"), arr(arrow::utf8(), R"(["x", "y", "z"])")});
  auto out = output(p, {{0, kv("[1, 2, 3]", R"(["a", "b", "c"])")}, {1, right_batch}}, "j");
  // Left key 1 meets right rows y and z, key 2 meets nothing and gets a null, and key 3 meets x.
  EXPECT_EQ(column_text(out, 1), R"(["a","a","b","c"])");
  EXPECT_EQ(column_text(out, 3), R"(["y","z",null,"x"])");
  EXPECT_TRUE(out->schema()->field(2)->nullable());
  EXPECT_TRUE(out->schema()->field(3)->nullable());

  // What a consumer of the join would read is emitted after the last pass.
  ok(ok(joined.slice(0, 1)).alias("after", std::nullopt));
  EXPECT_EQ(run_error(p, {{0, kv("[1]", R"(["a"])")}, {1, right_batch}}),
            "Reader error: output `after` is blocking");
}

TEST(KeyedEngine, AsOfJoinsThroughTheRuntime) {
  // Left keys are 0,5,7,10 and the right keys across two batches are 1,5,5,9. Backward takes the
  // greatest right key at or below each left key: null,q,q,s. Forward takes the least right key at
  // or above: p,q,s,null.
  for (auto [kind, expected] : {std::pair{JoinKind::AsOfBackward, R"([null,"q","q","s"])"},
                                std::pair{JoinKind::AsOfForward, R"(["p","q","s",null])"}}) {
    Program p;
    auto left = input(p, 0);
    auto right = input(p, 1);
    ok(ok(left.join(right, pick(left, {"k"}), pick(right, {"k"}), kind)).alias("j", std::nullopt));
    auto out = output(p,
                      {{0, kv("[0, 5, 7, 10]", R"(["a", "b", "c", "d"])")},
                       {1, kv("[1, 5]", R"(["p", "q"])")},
                       {1, kv("[5, 9]", R"(["r", "s"])")}},
                      "j");
    // Backward ties keep the earlier right row; both right batches count.
    EXPECT_EQ(column_text(out, 3), expected);
  }
}

// The keys are taken from column v, so rows (1,b),(2,a),(3,b) form groups b and a; each map entry
// holds that group's rows.
TEST(KeyedEngine, GroupByOutputsAreSplitIntoKeyMaps) {
  Program p;
  auto in = input(p);
  ok(ok(in.group_by(pick(in, {"v"}))).alias("g", std::nullopt));
  auto outputs = ok(run(p, {{0, kv("[1, 2]", R"(["b", "a"])")}, {0, kv("[3]", R"(["b"])")}}));
  ASSERT_TRUE(outputs.at("g").is_map());
  const auto& m = outputs.at("g").map();
  std::vector<std::string> keys;
  for (const auto& [key, _] : m) keys.push_back(key);
  // Each map key is the group's value followed by the \x1F byte. Iteration yields a before b
  // although b is seen first, so the map's order is not first-seen order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a\x1F", "b\x1F"}));
  // Group b gathers rows from both batches, k=1 from the first and k=3 from the second.
  EXPECT_EQ(column_text(m.at("b\x1F"), 0), "[1,3]");
  EXPECT_EQ(column_text(m.at("a\x1F"), 0), "[2]");
  // The per-group batches carry no schema metadata.
  EXPECT_EQ(m.at("a\x1F")->schema()->metadata(), nullptr);

  // No rows at all: an empty map.
  auto empty = ok(run(p, {{0, kv("[]", "[]")}}));
  EXPECT_TRUE(empty.at("g").map().empty());
}

// The grouping keys come from a second reader here, and the output still blocks although both
// readers deliver a batch.
TEST(KeyedEngine, GroupByOverTwoReadersNeverBuffers) {
  Program p;
  auto values = input(p, 0);
  auto keys = input(p, 1);
  ok(ok(values.group_by(keys)).alias("g", std::nullopt));
  EXPECT_EQ(run_error(p, {{0, kv("[1]", R"(["a"])")}, {1, kv("[1]", R"(["a"])")}}),
            "Reader error: output `g` is blocking");
}

TEST(KeyedEngine, GroupReduceThroughTheRuntime) {
  Program p;
  auto in = input(p);
  // k is reduced per group of v with count and last; the output columns are named after the
  // reduced column and the kind.
  auto reduced = ok(pick(in, {"k"}).group_reduce(pick(in, {"v"}), {ReduceKind::count(), ReduceKind::last()}));
  ok(reduced.alias("r", std::nullopt));
  auto out = output(p, {{0, kv("[1, 2]", R"(["a", "b"])")}, {0, kv("[3]", R"(["a"])")}}, "r");
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"v", "k_count", "k_last"}));
  EXPECT_EQ(column_text(out, 0), R"(["a","b"])");
  // Group a holds k=1 and k=3, so its count is 2 and its last is 3; group b holds only k=2. The
  // groups come out in first-seen order.
  EXPECT_EQ(column_text(out, 1), "[2,1]");
  EXPECT_EQ(column_text(out, 2), "[3,2]");

  // A consumer of the reduction never fires; the reduction itself still does.
  ok(ok(reduced.slice(0, 1)).alias("after", std::nullopt));
  EXPECT_EQ(run_error(p, {{0, kv("[1]", R"(["a"])")}}), "Reader error: output `after` is blocking");
}

TEST(KeyedEngine, GroupReduceOverZeroRowsFails) {
  Program p;
  auto in = input(p);
  ok(ok(in.group_reduce(pick(in, {"k"}), {ReduceKind::count()})).alias("r", std::nullopt));
  auto r = run(p, {{0, kv("[]", "[]")}});
  ASSERT_FALSE(r);
  // The zero-row failure is reported with the Arrow error kind, not as a reader error.
  EXPECT_EQ(r.error().kind(), dorvik_error::Error::Kind::Arrow);
}

}  // namespace
