/*
 * Tests compiling a Program into an Artifact and driving it with Runtime: which aliases become
 * outputs, which ops get state, how each pass evaluates only what its input feeds, and how
 * collected outputs are merged and ordered. Most tests use engine_support's run, output and
 * run_error helpers; those that inspect db() between passes call Runtime::create, run_batch,
 * finalize and collect_output themselves, in that order. Broken invariants such as an unknown
 * column surface as a thrown Panic, not as an Error.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "engine_support.hpp"
#include "vantu2/runtime.hpp"

namespace {

using namespace engine_support;
using dorvik_error::Error;
using program::ColumnSelector;
using program::Literal;
using vantu2::pipeline::Artifact;
using vantu2::runtime::Runtime;

// A batch with int64 column a and utf8 column b, each filled from JSON text.
BatchPtr ab(const std::string& a, const std::string& b) {
  return batch({{"a", arr(arrow::int64(), a)}, {"b", arr(arrow::utf8(), b)}});
}

Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }

// The alias out given twice maps to the later node, the one-row slice, so the run yields 1 row.
TEST(Compile, LaterAliasOfTheSameNameWins) {
  Program p;
  auto in = input(p);
  ok(in.alias("out", std::nullopt));
  auto sliced = ok(in.slice(0, 1));
  ok(sliced.alias("out", std::nullopt));
  auto artifact = ok(Artifact::compile(p));
  EXPECT_EQ(artifact.outputs.at("out"), *sliced.root());
  auto out = output(p, {{0, ab("[1,2,3]", R"(["x","y","z"])")}}, "out");
  EXPECT_EQ(out->num_rows(), 1);
}

// Compiling from first, last or the bare Program p collects both aliases, since all three handles
// share the same graph.
TEST(Compile, EveryAliasOfTheGraphIsCollectedFromAnyHandle) {
  Program p;
  auto in = input(p);
  auto first = ok(ok(in.slice(0, 1)).alias("first", std::nullopt));
  auto last = ok(ok(in.slice(-1, std::nullopt)).alias("last", std::nullopt));
  for (const Program& handle : {first, last, p}) {
    auto outputs = ok(run(handle, {{0, ab("[1,2,3]", R"(["x","y","z"])")}}));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(column_text(outputs.at("first").batch(), 0), "[1]");
    EXPECT_EQ(column_text(outputs.at("last").batch(), 0), "[3]");
  }
}

// Compiling from out keeps only ops reached from it that need state: input 0 and rolling 2, not
// the unreached slice 1 or the alias 3. The trailing numbers give each op's creation index.
TEST(Compile, OnlyReachableOpsGetStates) {
  Program p;
  auto in = input(p);                         // 0
  ok(in.slice(1, 2));                          // 1: not reached
  auto out = ok(ok(in.rolling(2)).alias("r", std::nullopt));  // 2, 3
  auto artifact = ok(Artifact::compile(out));
  ASSERT_EQ(artifact.ops.size(), 2u);
  EXPECT_EQ(artifact.ops[0]->opref(), 0u);
  EXPECT_EQ(artifact.ops[1]->opref(), 2u);
}

// A filter that reads the grouped op fails compilation even though it is never reached from the
// compiled root; the message names consumer op 4 and grouped op 1.
TEST(Compile, ReaderOfAGroupByAnywhereFails) {
  Program p;
  auto in = input(p);                                        // 0
  auto grouped = ok(in.group_by(std::nullopt));              // 1
  ok(grouped.alias("g", std::nullopt));                      // 2: an output may read it
  auto other = ok(in.slice(0, 1));                           // 3
  ok(other.filter(grouped));                                 // 4: never realized
  auto r = Artifact::compile(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Reader error: group_by output is terminal; op 4 cannot consume grouped op 1");
}

TEST(Compile, FailsWithoutOutputsOrRoot) {
  auto r = Artifact::compile(Program());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Provided Empty Program");
}

// Without any alias the root still compiles and runs, but there is nothing to collect.
TEST(Compile, RootWithoutAliasRunsAndCollectsNothing) {
  Program p;
  auto sliced = ok(input(p).slice(0, 1));
  auto outputs = ok(run(sliced, {{0, ab("[1]", R"(["x"])")}}));
  EXPECT_TRUE(outputs.empty());
}

// 50000 chained slices would exhaust the stack if compile or run recursed once per op; open bounds
// keep both rows.
TEST(Compile, LongChainsAreWalkedWithoutRecursion) {
  Program p;
  Program last = input(p);
  for (int i = 0; i < 50000; ++i) last = ok(last.slice(std::nullopt, std::nullopt));
  ok(last.alias("deep", std::nullopt));
  auto out = output(p, {{0, ab("[1,2]", R"(["x","y"])")}}, "deep");
  EXPECT_EQ(out->num_rows(), 2);
}

// cumsum and binaryop each get a state, so three ops in all, with cumsum at index 1.
TEST(Compile, ColumnKernelOpsGetStates) {
  Program p;
  auto in = input(p);
  auto c = ok(in.cumsum());
  ok(ok(c.binaryop(in, program::BinaryOpKind::Add)).alias("c", std::nullopt));
  auto artifact = ok(Artifact::compile(p));
  ASSERT_EQ(artifact.ops.size(), 3u);
  EXPECT_EQ(artifact.ops[1]->opref(), *c.root());
}

// Throwing while the pool's write guard is held poisons its lock; poisoning before compile, after
// compile and after a pass shows that compile, create and collect_output each report "Poisoned
// lock.".
TEST(Compile, PoisonedPoolFailsCompileCreateAndCollect) {
  auto poison = [](const Program& p) {
    try {
      auto guard = p.op_pool()->write();
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
  };
  {
    Program p;
    ok(input(p).alias("x", std::nullopt));
    poison(p);
    EXPECT_EQ(Artifact::compile(p).error().to_string(), "Poisoned lock.");
  }
  {
    Program p;
    ok(input(p).alias("x", std::nullopt));
    auto artifact = ok(Artifact::compile(p));
    poison(p);
    EXPECT_EQ(Runtime::create(std::move(artifact)).error().to_string(), "Poisoned lock.");
  }
  {
    Program p;
    ok(input(p).alias("x", std::nullopt));
    auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
    ASSERT_TRUE(runtime.run_batch(0, ab("[1]", R"(["x"])")));
    poison(p);
    EXPECT_EQ(runtime.collect_output().error().to_string(), "Poisoned lock.");
  }
}

// Only input 0 is fed, so the output over input 1 never gets a batch and collection calls it
// blocking.
TEST(Run, OutputOverAnUnreadInputIsBlocking) {
  Program p;
  ok(input(p, 1).alias("second", std::nullopt));
  EXPECT_EQ(run_error(p, {{0, ab("[1]", R"(["x"])")}}), "Reader error: output `second` is blocking");
}

// Each run_batch pass evaluates only ops fed by its input: a gets 2 history batches and b gets 1.
// Concat needs both inputs in one pass, which never happens, so its output is blocking.
TEST(Run, EachPassReadsOnlyItsOwnInput) {
  Program p;
  auto a = input(p, 0);
  auto b = input(p, 1);
  ok(a.alias("a", std::nullopt));
  ok(b.alias("b", std::nullopt));
  // Concat needs both inputs in the same pass, which never happens.
  ok(ok(a.concat({b})).alias("both", std::nullopt));
  auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
  ASSERT_TRUE(runtime.run_batch(0, ab("[1,2]", R"(["x","y"])")));
  ASSERT_TRUE(runtime.run_batch(1, ab("[3]", R"(["z"])")));
  ASSERT_TRUE(runtime.run_batch(0, ab("[4]", R"(["w"])")));
  ASSERT_TRUE(runtime.finalize());
  EXPECT_EQ(runtime.db().history(*a.root()).size(), 2u);
  EXPECT_EQ(runtime.db().history(*b.root()).size(), 1u);
  EXPECT_EQ(runtime.collect_output().error().to_string(), "Reader error: output `both` is blocking");
}

// The filter on the third batch fails on its int64 mask; the first two passes still count, and the
// slice behind the filter did not run in that pass, leaving produced at 2.
TEST(Run, ErrorInThirdPassStopsThatPass) {
  Program p;
  auto in = input(p);
  auto mask = ok(in.columns(std::nullopt, ColumnSelector::by_names({"m"})));
  auto filtered = ok(ok(in.filter(mask)).alias("f", std::nullopt));
  auto tail = ok(in.slice(0, 1));
  ok(tail.alias("t", std::nullopt));
  (void)filtered;
  auto good = batch({{"m", arr(arrow::boolean(), "[true]")}});
  auto bad = batch({{"m", arr(arrow::int64(), "[1]")}});
  auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
  ASSERT_TRUE(runtime.run_batch(0, good));
  ASSERT_TRUE(runtime.run_batch(0, good));
  auto r = runtime.run_batch(0, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Reader error: filter mask must be a boolean column");
  // The slice after the failing filter did not run in the failed pass.
  EXPECT_EQ(runtime.db().produced(*tail.root()), 2u);
}

// Output names are ordered by byte value: 'B' (0x42) before '_' (0x5F) before 'a' (0x61); each
// output's batches from both passes are concatenated.
TEST(Run, OutputsAreOrderedByteWiseAndMerged) {
  Program p;
  auto in = input(p);
  ok(in.alias("a", std::nullopt));
  ok(in.alias("B", std::nullopt));
  ok(in.alias("_", std::nullopt));
  auto outputs = ok(run(p, {{0, ab("[1,2]", R"(["x","y"])")}, {0, ab("[3]", R"(["z"])")}}));
  std::vector<std::string> order;
  for (const auto& [name, value] : outputs) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "_", "a"}));
  EXPECT_EQ(column_text(outputs.at("a").batch(), 0), "[1,2,3]");
  EXPECT_TRUE(outputs.at("a").is_batch());
}

// A group_by alias collects to a map from row key, with its trailing \x1F, to the rows of that
// group from all passes, in byte order of the key; a plain alias stays a batch.
TEST(Run, GroupedOutputsAreSplitIntoByteOrderedMaps) {
  Program p;
  auto in = input(p);
  auto keys = ok(in.columns(std::nullopt, ColumnSelector::by_names({"b"})));
  auto values = ok(in.columns(std::nullopt, ColumnSelector::by_names({"a"})));
  ok(ok(values.group_by(keys)).alias("g", std::nullopt));
  ok(values.alias("plain", std::nullopt));
  auto outputs = ok(run(p, {{0, ab("[1,2]", R"(["b","a"])")}, {0, ab("[3]", R"(["b"])")}}));
  ASSERT_TRUE(outputs.at("g").is_map());
  EXPECT_TRUE(outputs.at("plain").is_batch());
  const auto& groups = outputs.at("g").map();
  std::vector<std::string> keys_in_order;
  for (const auto& [key, table] : groups) keys_in_order.push_back(key);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"a\x1f", "b\x1f"}));
  EXPECT_EQ(column_text(groups.at("a\x1f"), 0), "[2]");
  EXPECT_EQ(column_text(groups.at("b\x1f"), 0), "[1,3]");
  EXPECT_EQ(groups.at("b\x1f")->schema()->metadata(), nullptr);

  // Keys and values from different inputs never meet: nothing to collect.
  Program q;
  // Values from input 0 and keys from input 1 never meet in one pass, so the group_by output is
  // blocking.
  ok(ok(input(q, 0).group_by(input(q, 1))).alias("g", std::nullopt));
  EXPECT_EQ(run_error(q, {{0, ab("[1]", R"(["x"])")}, {1, ab("[1]", R"(["x"])")}}),
            "Reader error: output `g` is blocking");
}

// The second pass gives column a as utf8 instead of int64, so merging the output fails with an
// Arrow error.
TEST(Run, BatchesThatDoNotConcatenateFailWithArrow) {
  Program p;
  ok(input(p).alias("a", std::nullopt));
  auto r = run(p, {{0, ab("[1]", R"(["x"])")}, {0, batch({{"a", arr(arrow::utf8(), R"(["q"])")}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Arrow);
}

TEST(Run, MergeOutputBatches) {
  using vantu2::runtime::merge_output_batches;
  // An empty batch list is an error naming the output.
  EXPECT_EQ(merge_output_batches("o", {}).error().to_string(), "Reader error: output `o` produced no record batches");
  auto one = ab("[1]", R"(["x"])");
  // A single batch is returned as the same pointer, without concatenation.
  EXPECT_EQ(ok(merge_output_batches("o", {one})), one);
  // Concatenated under the first batch's schema, names of later ones ignored.
  auto renamed = batch({{"c", arr(arrow::int64(), "[2]")}, {"d", arr(arrow::utf8(), R"(["y"])")}});
  // Later batches only need matching types; their field names are ignored in favour of the first
  // batch's schema.
  auto merged = ok(merge_output_batches("o", {one, renamed}));
  EXPECT_EQ(names(*merged->schema()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(column_text(merged, 1), R"(["x","y"])");
}

// An unknown column name or out-of-range index passes compile and create, then throws a Panic from
// run_batch instead of returning an Error.
TEST(Run, UnknownColumnIsAnInvariantFailure) {
  Program p;
  ok(ok(p.columns(0, ColumnSelector::by_names({"nope"}))).alias("x", std::nullopt));
  auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
  try {
    (void)runtime.run_batch(0, ab("[1]", R"(["x"])"));
    FAIL() << "expected a panic";
  } catch (const dorvik_error::Panic& e) {
    EXPECT_STREQ(e.what(), "missing column `nope`");
  }
  Program q;
  // Index 2 is out of range for the two-column batch from ab.
  ok(ok(q.columns(0, ColumnSelector::by_indices({0, 2}))).alias("x", std::nullopt));
  auto runtime2 = ok(Runtime::create(ok(Artifact::compile(q))));
  try {
    (void)runtime2.run_batch(0, ab("[1]", R"(["x"])"));
    FAIL() << "expected a panic";
  } catch (const dorvik_error::Panic& e) {
    EXPECT_STREQ(e.what(), "column index 2 out of bounds for 2 columns");
  }
}

}  // namespace
