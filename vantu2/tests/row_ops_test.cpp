/*
 * Exercises the row-shaping operations of a Program graph: column projection, slicing, where,
 * filter, concat, rolling windows and literals. Each test builds a fresh Program that reads input
 * 0, names its results with alias, and runs one or more batches through the engine_support
 * helpers. Outputs are read back as JSON-like column text, so each expectation is the per-pass
 * result merged across passes. Failure tests compare the exact error text that run_error reports
 * for bad row counts, dtypes and empty selections.
 */
#include <functional>
#include <limits>

#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using namespace engine_support;
using dorvik_error::Error;
using program::ColumnSelector;
using program::Literal;
using vantu2::pipeline::Artifact;
using vantu2::runtime::Runtime;

// Passing an input index makes the node read that numbered program input; ok unwraps the result
// and fails the test on error.
Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }

// A std::nullopt index applies the selection to the existing node `on` instead of to a program
// input.
Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

// A five-row int64 batch with column a holding 0 to 4, shared by the slice, rolling and
// literal-free tests.
BatchPtr five() { return batch({{"a", arr(arrow::int64(), "[0,1,2,3,4]")}}); }

// Projection keeps the requested order, allows a column twice by name or by index, and carries the
// schema metadata through.
TEST(Columns, ProjectionByNamesAndIndices) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  // The k=v metadata is attached so the projected schema can be checked for it.
  auto in_batch = batch({{"a", arr(arrow::int64(), "[1,2]")}, {"b", arr(arrow::utf8(), R"(["x","y"])")}}, meta);
  Program p;
  auto in = input(p);
  // All four projections hang off the same input node, so one run produces every alias.
  ok(pick(in, {"b", "a"}).alias("names", std::nullopt));
  ok(ok(in.columns(std::nullopt, ColumnSelector::by_indices({0, 0}))).alias("indices", std::nullopt));
  ok(pick(in, {"a", "a"}).alias("twice", std::nullopt));
  ok(ok(in.columns(std::nullopt, ColumnSelector::by_indices({}))).alias("none", std::nullopt));
  // One pass: the single batch goes to input 0 and the outputs come back keyed by alias.
  auto outputs = ok(run(p, {{0, in_batch}}));

  auto by_names = outputs.at("names").batch();
  EXPECT_EQ(names(*by_names->schema()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(column_text(by_names, 0), R"(["x","y"])");
  EXPECT_EQ(by_names->schema()->metadata()->Get("k").ValueOrDie(), "v");
  EXPECT_EQ(names(*outputs.at("indices").batch()->schema()), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(names(*outputs.at("twice").batch()->schema()), (std::vector<std::string>{"a", "a"}));
  // An empty selection still reports the input's 2 rows, so the row count does not come from the
  // columns.
  EXPECT_EQ(outputs.at("none").batch()->num_columns(), 0);
  EXPECT_EQ(outputs.at("none").batch()->num_rows(), 2);
}

// With two fields both named a, selecting a by name takes the first field, giving [1] rather than
// [2].
TEST(Columns, DuplicateNamesPickTheFirstField) {
  auto dup = batch({{"a", arr(arrow::int64(), "[1]")}, {"a", arr(arrow::int64(), "[2]")}});
  Program p;
  ok(pick(input(p), {"a"}).alias("o", std::nullopt));
  EXPECT_EQ(column_text(output(p, {{0, dup}}, "o"), 0), "[1]");
}

// Negative offsets count back from the batch end and bounds are clamped to it: on 5 rows, start -2
// becomes 3 giving [3,4], end -1 becomes 4 giving [0..3], start 4 past end 2 and start 5 give
// nothing, and -10..100 or the full Offset range clamp to every row without overflowing.
TEST(Slice, BoundsPerBatch) {
  struct Case {
    // An empty optional is an open bound on that side.
    std::optional<program::Offset> start, end;
    const char* rows;
  };
  const Case cases[] = {
      {-2, std::nullopt, "[3,4]"},
      {4, 2, "[]"},
      {-10, 100, "[0,1,2,3,4]"},
      {std::nullopt, -1, "[0,1,2,3]"},
      {1, 3, "[1,2]"},
      {5, std::nullopt, "[]"},
      {std::numeric_limits<program::Offset>::min(), std::numeric_limits<program::Offset>::max(), "[0,1,2,3,4]"},
  };
  for (const auto& c : cases) {
    Program p;
    ok(ok(input(p).slice(c.start, c.end)).alias("s", std::nullopt));
    // The -999 only labels an absent bound in the failure message.
    EXPECT_EQ(column_text(output(p, {{0, five()}}, "s"), 0), c.rows)
        << "start=" << c.start.value_or(-999) << " end=" << c.end.value_or(-999);
  }
  // Each batch is cut on its own.
  Program p;
  ok(ok(input(p).slice(-1, std::nullopt)).alias("s", std::nullopt));
  // Each five-row batch keeps only its own last row, so three passes merge to three 4s, not one 4
  // from fifteen combined rows.
  EXPECT_EQ(column_text(output(p, {{0, five()}, {0, five()}, {0, five()}}, "s"), 0), "[4,4,4]");
}

// where takes the then value where the mask is true and the else value otherwise; a one-row branch
// is repeated for every mask row.
TEST(Where, BroadcastsOneRowBranches) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,null,false]")},
                         {"t", arr(arrow::int64(), "[1,2,3]")},
                         {"e", arr(arrow::int64(), "[10,20,30]")},
                         {"one", arr(arrow::int64(), "[7,7,7]")}});
  Program p;
  auto in = input(p);
  auto mask = pick(in, {"m"});
  // A one-row slice of column one, holding 7.
  auto one_row = ok(pick(in, {"one"}).slice(0, 1));
  ok(ok(pick(in, {"t"}).where(mask, pick(in, {"e"}))).alias("plain", std::nullopt));
  ok(ok(one_row.where(mask, pick(in, {"e"}))).alias("then_one", std::nullopt));
  ok(ok(pick(in, {"t"}).where(mask, one_row)).alias("else_one", std::nullopt));
  auto outputs = ok(run(p, {{0, in_batch}}));
  // A null mask entry takes the else branch.
  EXPECT_EQ(column_text(outputs.at("plain").batch(), 0), "[1,20,30]");
  // The one-row then branch broadcasts 7 to row 0; rows 1 and 2 still take e.
  EXPECT_EQ(column_text(outputs.at("then_one").batch(), 0), "[7,20,30]");
  // Row 0 keeps t=1 and the broadcast 7 fills the null and false rows.
  EXPECT_EQ(column_text(outputs.at("else_one").batch(), 0), "[1,7,7]");
  // With two single-column branches the output is named after the then branch.
  EXPECT_EQ(names(*outputs.at("plain").batch()->schema()), (std::vector<std::string>{"t"}));
}

// When the else branch has two columns and the then branch one, the output takes the wider
// branch's names and reuses then column 0 for each of them: row 0 (true) gives 1 in both columns,
// row 1 (false) gives x=20 and y=40. The result is nullable and has no schema metadata.
TEST(Where, WiderBranchGivesNamesAndColumnZeroIsReused) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,false]")},
                         {"t", arr(arrow::int64(), "[1,2]")},
                         {"x", arr(arrow::int64(), "[10,20]")},
                         {"y", arr(arrow::int64(), "[30,40]")}});
  Program p;
  auto in = input(p);
  ok(ok(pick(in, {"t"}).where(pick(in, {"m"}), pick(in, {"x", "y"}))).alias("w", std::nullopt));
  auto out = output(p, {{0, in_batch}}, "w");
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(column_text(out, 0), "[1,20]");
  EXPECT_EQ(column_text(out, 1), "[1,40]");
  EXPECT_TRUE(out->schema()->field(0)->nullable());
  EXPECT_EQ(out->schema()->metadata(), nullptr);
}

TEST(Where, Failures) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,false,true]")},
                         {"i", arr(arrow::int64(), "[1,2,3]")},
                         {"s", arr(arrow::utf8(), R"(["a","b","c"])")}});
  struct Case {
    const char* name;
    std::function<Program(const Program& in)> build;
    const char* error;
  };
  // The branch row count must equal the mask's 3 rows or be 1 for broadcast, branch dtypes must
  // agree, and both mask and branch need at least one column, with a boolean mask.
  const std::vector<Case> cases = {
      {"branch of 2 rows",
       [](const Program& in) { return ok(pick(in, {"i"}).where(pick(in, {"m"}), ok(pick(in, {"i"}).slice(0, 2)))); },
       "Reader error: where requires branch row count to be 3 or 1, got 2"},
      {"dtypes differ", [](const Program& in) { return ok(pick(in, {"i"}).where(pick(in, {"m"}), pick(in, {"s"}))); },
       "Reader error: where requires matching branch dtypes: then=Int64 else=Utf8"},
      {"mask not boolean", [](const Program& in) { return ok(pick(in, {"i"}).where(pick(in, {"i"}), pick(in, {"i"}))); },
       "Reader error: where mask must be a boolean column"},
      {"mask without columns",
       [](const Program& in) { return ok(pick(in, {"i"}).where(pick(in, {}), pick(in, {"i"}))); },
       "Reader error: where mask requires at least one column"},
      {"branch without columns",
       [](const Program& in) { return ok(pick(in, {"i"}).where(pick(in, {"m"}), pick(in, {}))); },
       "Reader error: where requires at least one branch column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    // Building and aliasing succeed under ok, so each bad shape is only reported when the program
    // runs.
    ok(c.build(input(p)).alias("w", std::nullopt));
    EXPECT_EQ(run_error(p, {{0, in_batch}}), c.error);
  }
}

// A null mask entry drops the row just like false, so of [1,2,3,4] only rows with true, 1 and 4,
// remain.
TEST(Filter, KeepsTrueRowsOnly) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,null,false,true]")}, {"v", arr(arrow::int64(), "[1,2,3,4]")}});
  Program p;
  auto in = input(p);
  ok(ok(pick(in, {"v"}).filter(pick(in, {"m"}))).alias("f", std::nullopt));
  auto out = output(p, {{0, in_batch}}, "f");
  EXPECT_EQ(column_text(out, 0), "[1,4]");
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"v"}));
}

TEST(Filter, Failures) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,false,true]")}, {"v", arr(arrow::int64(), "[1,2,3]")}});
  struct Case {
    const char* name;
    std::function<Program(const Program& in)> build;
    const char* error;
  };
  // Unlike where, filter broadcasts nothing: the mask and the filtered node need exactly the same
  // row count, in both directions.
  const std::vector<Case> cases = {
      {"shorter mask", [](const Program& in) { return ok(pick(in, {"v"}).filter(ok(pick(in, {"m"}).slice(0, 2)))); },
       "Reader error: filter requires matching row counts: on=3 mask=2"},
      {"longer mask", [](const Program& in) { return ok(ok(pick(in, {"v"}).slice(0, 1)).filter(pick(in, {"m"}))); },
       "Reader error: filter requires matching row counts: on=1 mask=3"},
      {"mask not boolean", [](const Program& in) { return ok(pick(in, {"v"}).filter(pick(in, {"v"}))); },
       "Reader error: filter mask must be a boolean column"},
      {"mask without columns", [](const Program& in) { return ok(pick(in, {"v"}).filter(pick(in, {}))); },
       "Reader error: filter mask requires at least one column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ok(c.build(input(p)).alias("f", std::nullopt));
    EXPECT_EQ(run_error(p, {{0, in_batch}}), c.error);
  }
}

// Filtering a node with no columns still yields the number of true mask rows: [true,false,true]
// gives 2 rows and 0 columns.
TEST(Filter, BatchWithoutColumnsKeepsItsSelectedRowCount) {
  auto in_batch = batch({{"m", arr(arrow::boolean(), "[true,false,true]")}});
  Program p;
  auto in = input(p);
  ok(ok(pick(in, {}).filter(pick(in, {"m"}))).alias("f", std::nullopt));
  auto out = output(p, {{0, in_batch}}, "f");
  EXPECT_EQ(out->num_columns(), 0);
  EXPECT_EQ(out->num_rows(), 2);
}

// Program p adds a bad concat beside good ones, and that one failure makes the whole run fail with
// an Arrow error; program q repeats only the good cases to check their values.
TEST(Concat, JoinsOperandsUnderTheFirstSchema) {
  auto in_batch = batch({{"a", arr(arrow::int64(), "[1,2]")}, {"b", arr(arrow::int64(), "[3,4]")}});
  Program p;
  auto in = input(p);
  auto a = pick(in, {"a"});
  // in concatenated with itself has 4 rows, so column b is [3,4,3,4]; the 0..3 slice then keeps
  // [3,4,3].
  auto b = ok(ok(in.concat({in})).columns(std::nullopt, ColumnSelector::by_names({"b"})));
  ok(ok(a.concat({ok(b.slice(0, 3))})).alias("c", std::nullopt));
  ok(ok(a.concat({})).alias("single", std::nullopt));
  // A one-column node concatenated with a two-column one cannot share the first schema.
  ok(ok(a.concat({pick(in, {"a", "b"})})).alias("bad", std::nullopt));
  auto r = run(p, {{0, in_batch}});
  // One failing output fails the run, so the good aliases of p are never seen here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Arrow);

  Program q;
  auto qin = input(q);
  auto qa = pick(qin, {"a"});
  // a [1,2] followed by b [3,4,3,4] gives the 6 rows checked below, named a after the first
  // operand.
  ok(ok(qa.concat({ok(ok(qin.concat({qin})).columns(std::nullopt, ColumnSelector::by_names({"b"})))})).alias("c", std::nullopt));
  ok(ok(qa.concat({})).alias("single", std::nullopt));
  auto outputs = ok(run(q, {{0, in_batch}}));
  auto c = outputs.at("c").batch();
  EXPECT_EQ(c->num_rows(), 6);
  EXPECT_EQ(names(*c->schema()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(column_text(c, 0), "[1,2,3,4,3,4]");
  // Concat with no other operands returns the first operand's rows unchanged.
  EXPECT_EQ(column_text(outputs.at("single").batch(), 0), "[1,2]");
}

// A window of 3 over 5 rows gives 3 windows per pass, each kept as its own history batch, and none
// spans two batches.
TEST(Rolling, WindowsNeverSpanBatches) {
  Program p;
  auto rolled = ok(input(p).rolling(3));
  ok(rolled.alias("r", std::nullopt));
  // The runtime is driven by hand instead of run so the db can be inspected between passes.
  auto runtime = ok(Runtime::create(ok(Artifact::compile(p))));
  ASSERT_TRUE(runtime.run_batch(0, five()));
  // History and latest are looked up by the rolled node's op reference.
  const auto history = runtime.db().history(*rolled.root());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(column_text(history[0], 0), "[0,1,2]");
  EXPECT_EQ(column_text(history[1], 0), "[1,2,3]");
  EXPECT_EQ(column_text(history[2], 0), "[2,3,4]");
  EXPECT_EQ(runtime.db().latest(*rolled.root()), history[2]);

  // Two rows: no window, no latest batch, history unchanged.
  ASSERT_TRUE(runtime.run_batch(0, batch({{"a", arr(arrow::int64(), "[8,9]")}})));
  EXPECT_EQ(runtime.db().history(*rolled.root()).size(), 3u);
  // A pass that yields no window clears latest, while history keeps the windows of earlier passes.
  EXPECT_EQ(runtime.db().latest(*rolled.root()), nullptr);
  ASSERT_TRUE(runtime.finalize());
  auto outputs = ok(runtime.collect_output());
  // Collection concatenates every history batch in order: 3 windows of 3 rows give 9 values.
  EXPECT_EQ(column_text(outputs.at("r").batch(), 0), "[0,1,2,1,2,3,2,3,4]");
}

TEST(Rolling, ZeroWindowFails) {
  Program p;
  ok(ok(input(p).rolling(0)).alias("r", std::nullopt));
  // A zero window is accepted when building and only rejected at run time.
  EXPECT_EQ(run_error(p, {{0, five()}}), "Reader error: rolling requires n > 0");
}

// A literal's own output is a single nullable row named literal, typed by the literal, yet as a
// where branch it is combined with every pass: each [true,false] mask gives [0.5,2.5], and three
// passes give six values.
TEST(Constant, OneRowInItsOutputButOfferedInEveryPass) {
  Program p;
  auto in = input(p);
  auto lit = ok(p.lit(Literal::from_f64(0.5)));
  ok(lit.alias("lit", std::nullopt));
  auto text_lit = ok(p.lit(Literal::from_string("s")));
  ok(text_lit.alias("text", std::nullopt));
  // A literal branch combined with every batch, not only the first.
  auto values = batch({{"m", arr(arrow::boolean(), "[true,false]")}, {"v", arr(arrow::float64(), "[1.5,2.5]")}});
  ok(ok(lit.where(pick(in, {"m"}), pick(in, {"v"}))).alias("w", std::nullopt));
  auto outputs = ok(run(p, {{0, values}, {0, values}, {0, values}}));

  auto lit_out = outputs.at("lit").batch();
  EXPECT_EQ(lit_out->num_rows(), 1);
  EXPECT_EQ(names(*lit_out->schema()), (std::vector<std::string>{"literal"}));
  EXPECT_TRUE(lit_out->schema()->field(0)->type()->Equals(arrow::float64()));
  EXPECT_TRUE(lit_out->schema()->field(0)->nullable());
  auto text_out = outputs.at("text").batch();
  EXPECT_TRUE(text_out->schema()->field(0)->type()->Equals(arrow::utf8()));
  EXPECT_EQ(column_text(text_out, 0), R"(["s"])");
  EXPECT_EQ(column_text(outputs.at("w").batch(), 0), "[0.5,2.5,0.5,2.5,0.5,2.5]");
}

}  // namespace
