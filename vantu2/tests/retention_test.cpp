// Histories that no consumer reads any more are freed after each pass; the
// outputs are the same as when every history is kept for the whole run.

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "vantu2/batch.hpp"

namespace {

using namespace engine_support;
using program::ColumnSelector;
using program::JoinKind;
using program::Literal;
using program::ReduceKind;
using vantu2::pipeline::Artifact;
using vantu2::runtime::Outputs;
using vantu2::runtime::Runtime;

Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }

Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

// Rows of k (small Int64 keys), v (Float64 with nulls) and m (Boolean).
BatchPtr rows(std::mt19937& rng, int n) {
  // The keys take only four values, so group and join keys repeat. v takes quarter steps from 0 to
  // 24.75 and is null about one time in five.
  arrow::Int64Builder k;
  arrow::DoubleBuilder v;
  arrow::BooleanBuilder m;
  for (int i = 0; i < n; ++i) {
    (void)k.Append(static_cast<std::int64_t>(rng() % 4));
    if (rng() % 5 == 0) {
      (void)v.AppendNull();
    } else {
      (void)v.Append(static_cast<double>(rng() % 100) / 4);
    }
    (void)m.Append(rng() % 2 == 0);
  }
  return batch({{"k", k.Finish().ValueOrDie()}, {"v", v.Finish().ValueOrDie()}, {"m", m.Finish().ValueOrDie()}});
}

// Compiles, optionally marks every node as keeping its history, then runs all feeds in order,
// finalizes and collects. The first failing step's error is returned.
dorvik_error::Result<Outputs> run_kept(const Program& p, const std::vector<Feed>& feeds, bool keep_every_history) {
  DORVIK_ASSIGN_OR_RETURN(auto artifact, Artifact::compile(p));
  // Keeps the vector's length and only sets every entry to true, which turns off freeing for the
  // whole run.
  if (keep_every_history) artifact.keeps_history.assign(artifact.keeps_history.size(), true);
  DORVIK_ASSIGN_OR_RETURN(auto runtime, Runtime::create(std::move(artifact)));
  for (const auto& f : feeds) DORVIK_TRY(runtime.run_batch(f.input, f.batch));
  DORVIK_TRY(runtime.finalize());
  return runtime.collect_output();
}

// Output names must match one to one. Batch outputs are compared including metadata, and map
// outputs table by table under each key.
void expect_same(const Outputs& got, const Outputs& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    const auto& other = got.at(name);
    ASSERT_EQ(other.is_batch(), value.is_batch());
    if (value.is_batch()) {
      EXPECT_TRUE(other.batch()->Equals(*value.batch(), /*check_metadata=*/true));
      continue;
    }
    ASSERT_EQ(other.map().size(), value.map().size());
    for (const auto& [key, table] : value.map()) EXPECT_TRUE(other.map().at(key)->Equals(*table, true)) << key;
  }
}

// Intermediate ops of every kind between the inputs and the outputs,
// keyed ops and reductions downstream of freed histories.
void build(const Program& p) {
  auto in = input(p, 0);
  auto other = input(p, 1);
  auto kept = ok(in.filter(pick(in, {"m"})));
  auto keys = pick(kept, {"k"});
  auto values = pick(kept, {"v"});
  ok(in.alias("identity", std::nullopt));
  ok(ok(values.group_by(keys)).alias("grouped", std::nullopt));
  ok(ok(values.group_reduce(keys, {ReduceKind::count(), ReduceKind::last()})).alias("per_key", std::nullopt));
  ok(ok(ok(values.rolling(2)).reduce(ReduceKind::last())).alias("windows", std::nullopt));
  ok(ok(values.reduce(ReduceKind::count())).alias("counts", std::nullopt));
  // Both operands slice input 0 on their own, and v orders the slice descending.
  ok(ok(ok(in.slice(0, 3)).order_by(pick(ok(in.slice(0, 3)), {"v"}), false)).alias("ordered", std::nullopt));
  auto right = ok(other.slice(1, std::nullopt));
  ok(ok(kept.join(right, keys, pick(right, {"k"}), JoinKind::Inner)).alias("joined", std::nullopt));
  ok(ok(kept.join(right, keys, pick(right, {"k"}), JoinKind::LeftOuter)).alias("outer", std::nullopt));
  // `last` reduces input 1, and input-0 passes read it through `where`, so a value from one input
  // must stay available for the other.
  auto last = ok(pick(other, {"v"}).reduce(ReduceKind::last()));
  ok(ok(pick(in, {"v"}).where(pick(in, {"m"}), last)).alias("filled", std::nullopt));
}

TEST(Retention, FreedHistoriesGiveTheSameOutputs) {
  for (int batch_rows : {2, 3, 7, 40}) {
    SCOPED_TRACE(batch_rows);
    // Seeding by batch size makes each size repeatable, though the sizes differ in their data.
    std::mt19937 rng(static_cast<unsigned>(batch_rows));
    std::vector<Feed> feeds;
    // The final batch of a segment may be short: 40 rows in sevens gives five batches of 7 and one
    // of 5.
    for (int i = 0; i < 40; i += batch_rows) feeds.push_back({0, rows(rng, std::min(batch_rows, 40 - i))});
    for (int i = 0; i < 12; i += batch_rows) feeds.push_back({1, rows(rng, std::min(batch_rows, 12 - i))});
    for (int i = 0; i < 9; i += batch_rows) feeds.push_back({0, rows(rng, std::min(batch_rows, 9 - i))});
    Program p;
    build(p);
    auto freed = ok(run_kept(p, feeds, false));
    auto kept = ok(run_kept(p, feeds, true));
    expect_same(freed, kept);
    // The identity output holds one chunk for each batch fed to input 0.
    EXPECT_EQ(freed.at("identity").chunks().size(),
              static_cast<std::size_t>(std::count_if(feeds.begin(), feeds.end(), [](const Feed& f) { return f.input == 0; })));
  }
}

// A batch that neither an output nor a join holds is gone once a later pass
// has replaced it; output batches stay until collection.
TEST(Retention, IntermediateBatchesAreReleased) {
  Program p;
  auto in = input(p);
  auto doubled = ok(in.concat({in}));
  ok(ok(doubled.filter(pick(doubled, {"m"}))).alias("f", std::nullopt));
  std::mt19937 rng(7);
  auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
  ASSERT_TRUE(runtime.run_batch(0, rows(rng, 5)));
  // The weak_ptr watches the first concat result without keeping it alive.
  std::weak_ptr<arrow::RecordBatch> first_concat = runtime.db().latest(*doubled.root());
  ASSERT_FALSE(first_concat.expired());
  ASSERT_TRUE(runtime.run_batch(0, rows(rng, 5)));
  EXPECT_TRUE(first_concat.expired());
  EXPECT_TRUE(runtime.db().history(*doubled.root()).empty());
  // The count of produced batches still reaches 2 although none of them is kept.
  EXPECT_EQ(runtime.db().produced(*doubled.root()), 2u);
  ASSERT_TRUE(runtime.finalize());
  auto outputs = ok(runtime.collect_output());
  // Output batches were not freed: both passes are still there at collection.
  EXPECT_EQ(outputs.at("f").chunks().size(), 2u);
}

// Outputs stay in the pieces their op produced: no concatenated copy, the
// first piece's schema names the table, and pieces that do not line up fail
// at collection with the concatenation's own error.
TEST(Retention, OutputsKeepTheirPieces) {
  Program p;
  auto in = input(p);
  ok(in.alias("all", std::nullopt));
  auto one = batch({{"a", arr(arrow::int64(), "[1,2]")}});
  auto two = batch({{"b", arr(arrow::int64(), "[3]")}});
  auto outputs = ok(run(p, {{0, one}, {0, two}}));
  const auto& value = outputs.at("all");
  ASSERT_EQ(value.chunks().size(), 2u);
  // Pointer equality shows the pieces are the very batches that were fed in.
  EXPECT_EQ(value.chunks()[0], one);
  EXPECT_EQ(value.chunks()[1], two);
  // The combined table takes the first piece's schema, so "b" reads as "a" and the values join as
  // [1,2,3].
  EXPECT_EQ(names(*value.batch()->schema()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(column_text(value.batch(), 0), "[1,2,3]");

  auto text = batch({{"a", arr(arrow::utf8(), R"(["x"])")}});
  const std::string want = vantu2::batch::concat_batches({one, text}).error().to_string();
  // A mismatched column type must fail with exactly the error `concat_batches` gives for the same
  // pieces.
  EXPECT_EQ(run_error(p, {{0, one}, {0, text}}), want);
  auto wide = batch({{"a", arr(arrow::int64(), "[1]")}, {"b", arr(arrow::int64(), "[1]")}});
  EXPECT_EQ(run_error(p, {{0, one}, {0, wide}}), vantu2::batch::concat_batches({one, wide}).error().to_string());
  auto strict = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64(), false)}), 1,
                                         {arr(arrow::int64(), "[1]")});
  auto nulls = batch({{"a", arr(arrow::int64(), "[null]")}});
  EXPECT_EQ(run_error(p, {{0, strict}, {0, nulls}}), vantu2::batch::concat_batches({strict, nulls}).error().to_string());
  // Makes sure the strict-then-nulls mix really fails, and not just that both sides return the
  // same no-error text.
  EXPECT_NE(run_error(p, {{0, strict}, {0, nulls}}), "<no error>");
  // Nulls under a non-nullable field of the first piece count as well.
  auto bad_first = arrow::RecordBatch::Make(strict->schema(), 1, {arr(arrow::int64(), "[null]")});
  EXPECT_EQ(run_error(p, {{0, bad_first}, {0, strict}}),
            vantu2::batch::concat_batches({bad_first, strict}).error().to_string());
}

}  // namespace
