/*
 * Tests the order_by and reduce operators through the Program builder and runtime, and
 * `reduce_array` directly on single arrays. Each test selects input columns, applies the operator,
 * aliases the result as a named output, feeds batches by input index and compares columns rendered
 * as text. The cases cover null placement, tie-breaking, per-batch behaviour, error messages, and
 * the result types of each reduce kind. A randomized test checks that slices of an order_by return
 * exactly what they would cut from the full order.
 */
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "vantu2/korvane_interop/reduce.hpp"
#include "vantu2/op/reduce.hpp"

namespace {

using namespace engine_support;
using dorvik_error::Error;
using program::ColumnSelector;
using program::ReduceKind;
using vantu2::korvane_interop::reduce::reduce_array;

// Selects every column of the given input; `ok` unwraps the result and fails the test on error.
Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }

// Passes no input index, so the names are selected from `on` itself.
Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

// Nulls come first in both directions. With keys [3,null,1], ascending gives [null,1,3] and
// descending [null,3,1]. The `v` column moves with its key, and the schema and its metadata come
// through unchanged.
TEST(OrderBy, NullsFirstInBothDirections) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto in_batch = batch({{"key", arr(arrow::int64(), "[3,null,1]")}, {"v", arr(arrow::utf8(), R"(["c","n","a"])")}}, meta);
  for (bool ascending : {true, false}) {
    Program p;
    auto in = input(p);
    ok(ok(in.order_by(pick(in, {"key"}), ascending)).alias("o", std::nullopt));
    auto out = output(p, {{0, in_batch}}, "o");
    EXPECT_EQ(column_text(out, 0), ascending ? "[null,1,3]" : "[null,3,1]");
    EXPECT_EQ(column_text(out, 1), ascending ? R"(["n","a","c"])" : R"(["n","c","a"])");
    EXPECT_TRUE(out->schema()->Equals(*in_batch->schema(), /*check_metadata=*/true));
  }
}

// Sorts `id` by (x,y). The rows are (1,b,0),(2,a,1),(1,a,2),(2,b,3). Ascending gives
// (1,a),(1,b),(2,a),(2,b), so ids [2,0,1,3]. Descending applies to y as well, giving ids
// [3,1,0,2].
TEST(OrderBy, LaterColumnsBreakTiesInTheSameDirection) {
  auto in_batch = batch({{"x", arr(arrow::int64(), "[1,2,1,2]")},
                         {"y", arr(arrow::utf8(), R"(["b","a","a","b"])")},
                         {"id", arr(arrow::int64(), "[0,1,2,3]")}});
  Program p;
  auto in = input(p);
  ok(ok(pick(in, {"id"}).order_by(pick(in, {"x", "y"}), true)).alias("asc", std::nullopt));
  ok(ok(pick(in, {"id"}).order_by(pick(in, {"x", "y"}), false)).alias("desc", std::nullopt));
  auto outputs = ok(run(p, {{0, in_batch}}));
  EXPECT_EQ(column_text(outputs.at("asc").batch(), 0), "[2,0,1,3]");
  EXPECT_EQ(column_text(outputs.at("desc").batch(), 0), "[3,1,0,2]");
}

TEST(OrderBy, SortsEachBatchOnItsOwn) {
  Program p;
  auto in = input(p);
  // With no sort columns, the input orders itself.
  ok(ok(in.order_by(std::nullopt, true)).alias("o", std::nullopt));
  auto out = output(p, {{0, batch({{"a", arr(arrow::int64(), "[2,1]")}})}, {0, batch({{"a", arr(arrow::int64(), "[0,3]")}})}},
                    "o");
  // Each batch is sorted on its own: [2,1] becomes [1,2] and [0,3] stays as it is. There is no
  // merge across batches.
  EXPECT_EQ(column_text(out, 0), "[1,2,0,3]");
}

TEST(OrderBy, Failures) {
  auto in_batch = batch({{"a", arr(arrow::int64(), "[1,2,3,4]")}});
  {
    Program p;
    auto in = input(p);
    // The slice leaves 3 rows to reorder but the sort key has 4. The mismatch is reported when the
    // program runs, not when it is built.
    ok(ok(ok(in.slice(0, 3)).order_by(in, true)).alias("o", std::nullopt));
    EXPECT_EQ(run_error(p, {{0, in_batch}}), "Reader error: orderby requires matching row counts: what=3 by=4");
  }
  {
    Program p;
    auto in = input(p);
    ok(ok(in.order_by(pick(in, {}), true)).alias("o", std::nullopt));
    EXPECT_EQ(run_error(p, {{0, in_batch}}), "Reader error: orderby requires at least one sort column");
  }
}

// `count` skips nulls: a [1,null,3] gives 2 and b ["x",null,null] gives 1. The result has one row
// per batch, keeps the column names, uses uint64 and stays nullable.
TEST(Reduce, CountPerBatchAndColumn) {
  auto in_batch = batch({{"a", arr(arrow::int64(), "[1,null,3]")}, {"b", arr(arrow::utf8(), R"(["x",null,null])")}});
  Program p;
  ok(ok(input(p).reduce(ReduceKind::count())).alias("n", std::nullopt));
  auto out = output(p, {{0, in_batch}}, "n");
  ASSERT_EQ(out->num_rows(), 1);
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(out->schema()->field(0)->type()->Equals(arrow::uint64()));
  EXPECT_TRUE(out->schema()->field(1)->nullable());
  EXPECT_EQ(column_text(out, 0), "[2]");
  EXPECT_EQ(column_text(out, 1), "[1]");
}

TEST(Reduce, EachInputBatchIsReducedOnce) {
  Program p;
  auto in = input(p);
  ok(ok(in.reduce(ReduceKind::last())).alias("last", std::nullopt));
  auto out = output(p,
                    {{0, batch({{"a", arr(arrow::int64(), "[1,2]")}})},
                     {0, batch({{"a", arr(arrow::int64(), "[3,null]")}})},
                     {0, batch({{"a", arr(arrow::int64(), "[5]")}})}},
                    "last");
  // `last` skips trailing nulls, so [3,null] yields 3. Each of the three batches contributes
  // exactly one row.
  EXPECT_EQ(column_text(out, 0), "[2,3,5]");
}

TEST(Reduce, OnlyPassesWhereTheInputProducedFire) {
  Program p;
  auto a = input(p, 0);
  auto counted = ok(a.reduce(ReduceKind::count()));
  ok(counted.alias("n", std::nullopt));
  auto runtime = ok(vantu2::runtime::Runtime::create(ok(vantu2::pipeline::Artifact::compile(p))));
  ASSERT_TRUE(runtime.run_batch(0, batch({{"a", arr(arrow::int64(), "[1,2]")}})));
  const auto first = runtime.db().latest(*counted.root());
  // Input 1 is not read by this program, so this pass must leave the count's latest batch
  // untouched.
  ASSERT_TRUE(runtime.run_batch(1, batch({{"a", arr(arrow::int64(), "[1]")}})));
  // Nothing new to reduce: the last reduction stands, and is not repeated.
  EXPECT_EQ(runtime.db().latest(*counted.root()), first);
  ASSERT_TRUE(runtime.run_batch(0, batch({{"a", arr(arrow::int64(), "[1,2,3]")}})));
  ASSERT_TRUE(runtime.finalize());
  // Only the two input-0 batches produced counts: 2 rows, then 3.
  EXPECT_EQ(column_text(ok(runtime.collect_output()).at("n").batch(), 0), "[2,3]");
}

TEST(Reduce, OneRowPerRollingWindow) {
  Program p;
  ok(ok(ok(input(p).rolling(2)).reduce(ReduceKind::last())).alias("r", std::nullopt));
  // Windows of 2 over four rows are [1,2],[2,3],[3,4], and `last` of each gives [2,3,4].
  auto out = output(p, {{0, batch({{"a", arr(arrow::int64(), "[1,2,3,4]")}})}}, "r");
  EXPECT_EQ(column_text(out, 0), "[2,3,4]");
}

TEST(Reduce, BatchWithoutColumnsFails) {
  Program p;
  auto in = input(p);
  ok(ok(pick(in, {}).reduce(ReduceKind::count())).alias("r", std::nullopt));
  auto r = run(p, {{0, batch({{"a", arr(arrow::int64(), "[1]")}})}});
  ASSERT_FALSE(r);
  // An empty column selection fails with an Arrow-kind error instead of producing an empty row.
  EXPECT_EQ(r.error().kind(), Error::Kind::Arrow);
}

TEST(Reduce, TensorKindsGiveOneElement) {
  for (auto kind : {ReduceKind::sum(), ReduceKind::product(), ReduceKind::mean(), ReduceKind::stdev(),
                    ReduceKind::min(), ReduceKind::max()}) {
    // Each tensor kind turns float64 [1,2] into a single float64 element.
    auto r = reduce_array(kind, arr(arrow::float64(), "[1,2]"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->length(), 1);
    EXPECT_TRUE((*r)->type()->Equals(arrow::float64()));
  }
}

struct ArrayCase {
  const char* name;
  ReduceKind kind;
  std::shared_ptr<arrow::DataType> type;
  const char* values;
  std::shared_ptr<arrow::DataType> result_type;
  // When `result` is null, `result_type` is not checked.
  const char* result;  // null: the call fails with `error`
  const char* error = nullptr;
};

TEST(ReduceArray, CountLastPercentile) {
  const auto f64 = arrow::float64();
  // Per the table, `count` is uint64 for any input type, `last` keeps the input type where
  // supported, and `percentile` always gives float64. Out-of-range and NaN fractions act as the
  // lowest or highest value: -1 and NaN give 1, and 2 gives 4. The median of [4,1,3,2] is expected
  // to be 3, not an interpolated 2.5.
  const std::vector<ArrayCase> cases = {
      {"count skips nulls", ReduceKind::count(), arrow::int64(), "[1,null,3]", arrow::uint64(), "[2]"},
      {"count of all nulls", ReduceKind::count(), f64, "[null,null]", arrow::uint64(), "[0]"},
      {"count of any type", ReduceKind::count(), arrow::date32(), "[1]", arrow::uint64(), "[1]"},
      {"last valid string", ReduceKind::last(), arrow::utf8(), R"(["a",null])", arrow::utf8(), R"(["a"])"},
      {"last empty string is valid", ReduceKind::last(), arrow::utf8(), R"(["a",""])", arrow::utf8(), R"([""])"},
      {"last of empty", ReduceKind::last(), arrow::int32(), "[]", arrow::int32(), "[null]"},
      {"last boolean", ReduceKind::last(), arrow::boolean(), "[true,false,null]", arrow::boolean(), "[false]"},
      {"last large string", ReduceKind::last(), arrow::large_utf8(), R"(["a"])", nullptr, nullptr,
       "Unsupported Arrow DataType."},
      {"last int8", ReduceKind::last(), arrow::int8(), "[1]", nullptr, nullptr, "Unsupported Arrow DataType."},
      {"median of four", ReduceKind::percentile(0.5), arrow::int64(), "[4,1,3,2]", f64, "[3]"},
      {"fraction below 0", ReduceKind::percentile(-1), arrow::int64(), "[4,1,3,2]", f64, "[1]"},
      {"fraction above 1", ReduceKind::percentile(2), arrow::int64(), "[4,1,3,2]", f64, "[4]"},
      {"NaN fraction", ReduceKind::percentile(std::nan("")), arrow::int64(), "[4,1,3,2]", f64, "[1]"},
      {"nulls skipped", ReduceKind::percentile(1), arrow::float32(), "[null,2.5,1]", f64, "[2.5]"},
      {"no valid value", ReduceKind::percentile(0.5), arrow::uint8(), "[null]", f64, "[null]"},
      {"float16", ReduceKind::percentile(0.5), arrow::float16(), "[]", nullptr, nullptr,
       "Reader error: numeric operation does not support dtype Float16 yet"},
      {"int8", ReduceKind::percentile(0.5), arrow::int8(), "[1]", nullptr, nullptr,
       "Reader error: numeric operation does not support dtype Int8 yet"},
  };
  for (const auto& c : cases) {
    // Labels any failure below with the case name.
    SCOPED_TRACE(c.name);
    auto r = reduce_array(c.kind, arr(c.type, c.values));
    if (c.result == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE((*r)->type()->Equals(*c.result_type)) << (*r)->type()->ToString();
    EXPECT_EQ(text(*r), c.result);
  }
}

TEST(ReduceArray, LargeInt64PercentileRoundsToNearestDouble) {
  // 9007199254740993 is 2^53+1, which a double cannot hold. Converting it rounds to the even
  // neighbour 2^53.
  auto r = reduce_array(ReduceKind::percentile(0), arr(arrow::int64(), "[9007199254740993]"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::static_pointer_cast<arrow::DoubleArray>(*r)->Value(0), 9007199254740992.0);
}

}  // namespace

namespace {

// Produces n keys. Integers are null with a 1-in-20 chance and otherwise fall in -50..50. Floating
// keys are null 1 in 20, NaN 1 in 20, and otherwise quarter steps in -12.5..12.5. The narrow range
// makes ties common, and the failed-append statuses are discarded.
std::shared_ptr<arrow::Array> random_keys(std::mt19937& rng, int n, bool floating) {
  std::uniform_int_distribution<int> pick_kind(0, 19), value(-50, 50);
  if (floating) {
    arrow::DoubleBuilder b;
    for (int i = 0; i < n; ++i) {
      const int kind = pick_kind(rng);
      if (kind == 0) (void)b.AppendNull();
      else if (kind == 1) (void)b.Append(NAN);
      else (void)b.Append(value(rng) / 4.0);
    }
    return b.Finish().ValueOrDie();
  }
  arrow::Int64Builder b;
  for (int i = 0; i < n; ++i) {
    if (pick_kind(rng) == 0) (void)b.AppendNull();
    else (void)b.Append(value(rng));
  }
  return b.Finish().ValueOrDie();
}

}  // namespace

// Slices that read only the first rows of an order_by let it sort out just
// those rows; what they return must be what they cut from the full order
// (the order_by also aliased, which needs every row).
TEST(OrderBy, SlicedOrderMatchesTheFullOrder) {
  using Bounds = std::vector<std::pair<std::optional<std::ptrdiff_t>, std::optional<std::ptrdiff_t>>>;
  // Each entry lists separate slices of the same order_by, aliased s0, s1 and so on. The cases
  // cover open ends, negative bounds, an empty slice and an end far past the row count.
  const std::vector<Bounds> cases = {
      {{0, 10}},
      {{std::nullopt, 3}},
      {{5, 20}, {0, 2}},
      {{0, 0}},
      {{0, 10}, {3, std::nullopt}},
      {{0, 10}, {-5, 10}},
      {{0, 10}, {0, -2}},
      {{0, 100000}},
  };
  // The fixed seed makes every run use the same keys.
  std::mt19937 rng(5);
  for (bool two_keys : {false, true}) {
    for (bool floating : {false, true}) {
      std::vector<Feed> feeds;
      // Batch sizes include an empty batch and batches large enough for a partial sort to matter.
      for (int rows : {7000, 30, 0, 9000}) {
        arrow::Int64Builder ids;
        for (int i = 0; i < rows; ++i) (void)ids.Append(i);
        feeds.push_back({0, batch({{"k", random_keys(rng, rows, floating)},
                                   {"j", random_keys(rng, rows, false)},
                                   {"id", ids.Finish().ValueOrDie()}})});
      }
      for (const auto& bounds : cases) {
        for (bool ascending : {true, false}) {
          // seen[0] holds the slices alone; seen[1] holds them with the full order aliased as
          // well.
          std::map<std::string, std::string> seen[2];
          for (int full = 0; full < 2; ++full) {
            Program p;
            auto in = input(p);
            auto ordered = ok(in.order_by(pick(in, two_keys ? std::vector<std::string>{"k", "j"}
                                                           : std::vector<std::string>{"k"}),
                                          ascending));
            for (std::size_t s = 0; s < bounds.size(); ++s) {
              ok(ok(ordered.slice(bounds[s].first, bounds[s].second)).alias("s" + std::to_string(s), std::nullopt));
            }
            // Aliasing the whole order needs every row, which forces the full sort.
            if (full) ok(ordered.alias("all", std::nullopt));
            auto outputs = ok(run(p, feeds));
            for (std::size_t s = 0; s < bounds.size(); ++s) {
              const auto& b = outputs.at("s" + std::to_string(s)).batch();
              // Compares the key and the row id, so ties must also resolve to the same rows in the
              // same order.
              seen[full]["s" + std::to_string(s)] = column_text(b, 0) + column_text(b, 2);
            }
          }
          // The pointer difference gives the failing case's index in `cases`.
          EXPECT_EQ(seen[0], seen[1]) << "case " << (&bounds - cases.data()) << " asc=" << ascending
                                      << " floating=" << floating << " two_keys=" << two_keys;
        }
      }
    }
  }
}

TEST(OrderBy, SlicedOrderStillChecksItsOperands) {
  auto in_batch = batch({{"a", arr(arrow::int64(), "[1,2,3,4]")}});
  Program p;
  auto in = input(p);
  // A slice after the order_by must not skip the row-count check: 3 rows against 4 still fails.
  ok(ok(ok(ok(in.slice(0, 3)).order_by(in, true)).slice(0, 1)).alias("o", std::nullopt));
  EXPECT_EQ(run_error(p, {{0, in_batch}}), "Reader error: orderby requires matching row counts: what=3 by=4");
}
