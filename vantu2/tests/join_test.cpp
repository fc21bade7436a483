/*
 * Tests the streaming join operator against a four-slot RuntimeDB, one slot per join input. On
 * each pass `feed` either writes a slot's batches or clears it, and `consume` then joins what has
 * arrived. Inner joins emit on every pass that brings a right batch, pairing new batches with
 * everything seen so far. Left outer and as-of joins emit nothing until `finalize`. The tests also
 * check that key ops that are missing or behind produce specific errors, and that a failed pass
 * still lets the same rows be joined once the key op catches up.
 */
#include "vantu2/op/join.hpp"

#include <gtest/gtest.h>

#include "keyed_support.hpp"
#include "vantu2/runtimedb.hpp"

namespace {

using keyed_support::arr;
using keyed_support::batch;
using keyed_support::text;
using vantu2::op::join::JoinBatchOp;
using vantu2::op::join::JoinKind;
using vantu2::runtimedb::BatchList;
using vantu2::runtimedb::BatchPtr;
using vantu2::runtimedb::RuntimeDB;
namespace program = vantu_frontend::frontend::program;

// Store layout: op 0 left, op 1 right, op 2 left_on, op 3 right_on.
constexpr std::size_t kLeft = 0, kRight = 1, kLeftOn = 2, kRightOn = 3;

// Builds the operator under op id 9, reading the four slots above, with the chosen join kind.
JoinBatchOp make(JoinKind kind) { return JoinBatchOp(9, program::Join{kLeft, kRight, kLeftOn, kRightOn, kind}); }

// One pass: each op either produces its listed batches or nothing.
struct Pass {
  BatchList left, right, left_on, right_on;
};

// An empty list sets the slot's latest value to null, so `consume` finds no batch from that op in
// this pass.
void feed(RuntimeDB& db, const Pass& p) {
  const std::pair<std::size_t, const BatchList*> ops[] = {
      {kLeft, &p.left}, {kRight, &p.right}, {kLeftOn, &p.left_on}, {kRightOn, &p.right_on}};
  for (const auto& [op, batches] : ops) {
    if (batches->empty()) {
      db.set_latest(op, nullptr);
    } else {
      db.write(op, *batches);
    }
  }
}

// Two-column side batch: Int64 key "k" plus a Utf8 payload named `name`. A joined batch therefore
// reads k, left payload, k, right payload.
BatchPtr side(const std::string& key_json, const std::string& payload_json, const std::string& name) {
  return batch({{"k", arr(arrow::int64(), key_json)}, {name, arr(arrow::utf8(), payload_json)}});
}
// Key batch for a side: its first column only, with the same row count.
BatchPtr key_of(const BatchPtr& b) { return b->SelectColumns({0}).ValueOrDie(); }

// "payload-left/payload-right" per output row.
std::vector<std::string> pairs(const BatchPtr& b) {
  std::vector<std::string> out;
  auto l = std::static_pointer_cast<arrow::StringArray>(b->column(1));
  auto r = std::static_pointer_cast<arrow::StringArray>(b->column(3));
  for (int64_t i = 0; i < b->num_rows(); ++i) {
    out.push_back(std::string(l->GetView(i)) + "/" + (r->IsNull(i) ? std::string("-") : std::string(r->GetView(i))));
  }
  return out;
}

using Rows = std::vector<std::string>;

// Every batch has key 1, so every left/right pair matches. Pass p emits the new left batch against
// all right batches so far, then the earlier left batches against the new right one. Pass 2 thus
// gives c with x, y, z, then a and b with z. Over three passes that is 1 + 3 + 5 = 9 pairs, each
// once.
TEST(JoinOp, InnerJoinMeetsEveryPairOfBatchesOnce) {
  const BatchPtr L[] = {side("[1]", R"(["a"])", "l"), side("[1]", R"(["b"])", "l"), side("[1]", R"(["c"])", "l")};
  const BatchPtr R[] = {side("[1]", R"(["x"])", "r"), side("[1]", R"(["y"])", "r"), side("[1]", R"(["z"])", "r")};
  const std::vector<std::vector<Rows>> expected = {
      {{"a/x"}},
      {{"b/x", "b/y"}, {"a/y"}},
      {{"c/x", "c/y", "c/z"}, {"a/z", "b/z"}},
  };
  RuntimeDB db(4);
  auto op = make(JoinKind::Inner);
  for (int pass = 0; pass < 3; ++pass) {
    feed(db, {{L[pass]}, {R[pass]}, {key_of(L[pass])}, {key_of(R[pass])}});
    auto out = op.consume(db);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_TRUE(out->has_value());
    ASSERT_EQ((*out)->size(), expected[pass].size()) << "pass " << pass;
    for (std::size_t i = 0; i < expected[pass].size(); ++i) EXPECT_EQ(pairs((**out)[i]), expected[pass][i]);
  }
  // An inner join emits nothing more at finalize.
  auto fin = op.finalize();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->empty());
}

TEST(JoinOp, InnerJoinWithTheRightSideFromALaterReader) {
  RuntimeDB db(4);
  auto op = make(JoinKind::Inner);
  auto l1 = side("[1, 2]", R"(["a", "b"])", "l");
  auto l2 = side("[2]", R"(["c"])", "l");
  for (const auto& l : {l1, l2}) {
    // With no right batch stored yet, `consume` succeeds but returns no batches.
    feed(db, {{l}, {}, {key_of(l)}, {}});
    auto out = op.consume(db);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_value());
  }
  // Right key 2 meets both stored left batches in one output batch: b from l1 and c from l2.
  auto r1 = side("[2]", R"(["x"])", "r");
  feed(db, {{}, {r1}, {}, {key_of(r1)}});
  auto out = op.consume(db);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->has_value());
  ASSERT_EQ((*out)->size(), 1u);
  EXPECT_EQ(pairs((**out)[0]), (Rows{"b/x", "c/x"}));

  // Keys [1,3] match only left key 1 (a); 3 has no left partner.
  auto r2 = side("[1, 3]", R"(["y", "w"])", "r");
  feed(db, {{}, {r2}, {}, {key_of(r2)}});
  out = op.consume(db);
  ASSERT_TRUE(out && out->has_value());
  ASSERT_EQ((*out)->size(), 1u);
  EXPECT_EQ(pairs((**out)[0]), (Rows{"a/y"}));
}

TEST(JoinOp, RightSideThatNeverProducesEmitsNothing) {
  RuntimeDB db(4);
  auto op = make(JoinKind::Inner);
  auto l = side("[1]", R"(["a"])", "l");
  feed(db, {{l}, {}, {key_of(l)}, {}});
  auto out = op.consume(db);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->has_value());
  // With no right batch ever stored, an inner finalize returns an empty list, not an error.
  EXPECT_TRUE(op.finalize()->empty());
}

TEST(JoinOp, LeftOuterAndAsOfEmitOnceAtFinalize) {
  auto l1 = side("[1, 2]", R"(["a", "b"])", "l");
  auto l2 = side("[3]", R"(["c"])", "l");
  auto r = side("[3, 1, 1]", R"(["x", "y", "z"])", "r");
  struct Case {
    JoinKind kind;
    Rows rows;
  };
  // Right keys are [3,1,1]. Left outer: a(1) gets y and z, b(2) nothing, c(3) x. Backward: 1 and 2
  // both take key 1 at its first row (y), and 3 takes x. Forward: 1 takes y, while 2 and 3 both
  // take 3 (x).
  const std::vector<Case> cases = {
      {JoinKind::LeftOuter, {"a/y", "a/z", "b/-", "c/x"}},
      {JoinKind::AsOfBackward, {"a/y", "b/y", "c/x"}},
      {JoinKind::AsOfForward, {"a/y", "b/x", "c/x"}},
  };
  for (const auto& c : cases) {
    RuntimeDB db(4);
    auto op = make(c.kind);
    feed(db, {{l1}, {r}, {key_of(l1)}, {key_of(r)}});
    auto out = op.consume(db);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->has_value());
    // The second pass brings only left input; the right batch from the first pass is still used at
    // finalize.
    feed(db, {{l2}, {}, {key_of(l2)}, {}});
    ASSERT_TRUE(op.consume(db));
    auto fin = op.finalize();
    ASSERT_TRUE(fin) << fin.error().to_string();
    // Both left batches come back as a single output batch.
    ASSERT_EQ(fin->size(), 1u);
    EXPECT_EQ(pairs(fin->front()), c.rows);
    // The right fields may receive nulls, so they are nullable.
    EXPECT_TRUE(fin->front()->schema()->field(3)->nullable());
  }
}

TEST(JoinOp, NonInnerFinalizeWithMissingSides) {
  // No left batch: nothing, and no error of its own.
  {
    RuntimeDB db(4);
    auto op = make(JoinKind::LeftOuter);
    auto r = side("[1]", R"(["x"])", "r");
    feed(db, {{}, {r}, {}, {key_of(r)}});
    // Left outer with only right input: consume and finalize succeed and yield nothing.
    ASSERT_TRUE(op.consume(db));
    auto fin = op.finalize();
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->empty());
  }
  // Left batches but never a right one.
  {
    RuntimeDB db(4);
    auto op = make(JoinKind::AsOfBackward);
    auto l = side("[1]", R"(["a"])", "l");
    feed(db, {{l}, {}, {key_of(l)}, {}});
    ASSERT_TRUE(op.consume(db));
    auto fin = op.finalize();
    // An as-of join with left input but no right batch fails at finalize, naming the `right` op.
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().to_string(), "Reader error: join `right` produced no record batches");
  }
}

TEST(JoinOp, KeyOpsThatFallBehindFail) {
  // A left key op without a batch while the left op has one.
  {
    RuntimeDB db(4);
    auto op = make(JoinKind::Inner);
    auto l = side("[1]", R"(["a"])", "l");
    auto r = side("[1]", R"(["x"])", "r");
    // The left op has a batch but its key op has none in this pass, so the pass fails naming
    // `left_on`.
    feed(db, {{l}, {r}, {}, {key_of(r)}});
    auto out = op.consume(db);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().payload(), "join `left_on` produced no record batches");
  }
  // The left key op delivered one batch for two left batches: the first pass
  // lines up (the row counts match), a later one cannot be lined up.
  {
    RuntimeDB db(4);
    auto op = make(JoinKind::Inner);
    auto la = side("[1]", R"(["a"])", "l");
    auto lb = side("[2]", R"(["b"])", "l");
    auto keys = batch({{"k", arr(arrow::int64(), "[1, 2]")}});
    auto r1 = side("[1]", R"(["x"])", "r");
    feed(db, {{la, lb}, {r1}, {keys}, {key_of(r1)}});
    auto out = op.consume(db);
    ASSERT_TRUE(out) << out.error().to_string();
    auto r2 = side("[2]", R"(["y"])", "r");
    feed(db, {{}, {r2}, {}, {key_of(r2)}});
    out = op.consume(db);
    ASSERT_FALSE(out);
    // The second pass has nothing new on the left and only one left key batch, while two left
    // batches are already counted as joined.
    EXPECT_EQ(out.error().payload(), "join `left_on` has 1 record batches but 2 were already joined");
  }
}

TEST(JoinOp, FailedPassLeavesCountersSoNothingIsSkipped) {
  RuntimeDB db(4);
  auto op = make(JoinKind::Inner);
  auto l = side("[1]", R"(["a"])", "l");
  auto r = side("[1]", R"(["x"])", "r");
  // The right key op lags one pass behind: the first pass fails.
  feed(db, {{l}, {r}, {key_of(l)}, {}});
  // The right key op has not delivered, so this pass fails.
  ASSERT_FALSE(op.consume(db));
  // Once it catches up, the same left rows are joined.
  feed(db, {{}, {}, {}, {key_of(r)}});
  auto out = op.consume(db);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(pairs((**out)[0]), (Rows{"a/x"}));
}

}  // namespace
