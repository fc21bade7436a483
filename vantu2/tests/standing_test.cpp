// Constants, reductions and the ops fed only by them stand across passes:
// they compute when one of their operands is new and offer their latest
// result in every other pass.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace {

using namespace engine_support;
using program::ColumnSelector;
using program::JoinKind;
using program::Literal;
using program::ReduceKind;

// All columns of the reader numbered index.
Program input(const Program& p, std::size_t index = 0) { return ok(p.columns(index, ColumnSelector::all())); }

Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

Program five(const Program& p) { return ok(p.lit(Literal::from_f64(5.0))); }

BatchPtr xs(const std::string& json) { return batch({{"x", arr(arrow::float64(), json)}}); }

BatchPtr mv(const std::string& m, const std::string& v) {
  return batch({{"m", arr(arrow::boolean(), m)}, {"v", arr(arrow::float64(), v)}});
}

// The rows of one output, as text of its first column.
std::string first_column(const Program& p, const std::vector<Feed>& feeds, const std::string& name) {
  return column_text(output(p, feeds, name), 0);
}

// After reader 0 feeds [1,2] and then [3], the last x is 3. Reader 1's single batch takes v where
// m is true and the standing 3 elsewhere: [3,20].
TEST(Standing, ReductionStandsForPassesOfAnotherReader) {
  Program p;
  auto a = input(p, 0);
  auto b = input(p, 1);
  auto last = ok(pick(a, {"x"}).reduce(ReduceKind::last()));
  ok(ok(pick(b, {"v"}).where(pick(b, {"m"}), last)).alias("w", std::nullopt));
  const std::vector<Feed> feeds = {{0, xs("[1,2]")}, {0, xs("[3]")}, {1, mv("[false,true]", "[10,20]")}};
  EXPECT_EQ(first_column(p, feeds, "w"), "[3,20]");
}

TEST(Standing, ReducedConstantServesEveryBatch) {
  Program p;
  auto in = input(p);
  // A reduction of the constant, so it stands in every pass of the one reader.
  auto lit_last = ok(five(p).reduce(ReduceKind::last()));
  ok(ok(pick(in, {"v"}).where(pick(in, {"m"}), lit_last)).alias("w", std::nullopt));
  const std::vector<Feed> feeds = {{0, mv("[true,false]", "[1,2]")}, {0, mv("[false,true]", "[3,4]")},
                                   {0, mv("[true]", "[6]")}};
  // Per batch: [1,5], then [5,4], then [6]. The standing 5 fills each false row.
  EXPECT_EQ(first_column(p, feeds, "w"), "[1,5,5,4,6]");
}

// A reduction offers each of its results once to the ops that combine it
// with other standing values, however many passes follow.
TEST(Standing, OneResultPerReduction) {
  Program p;
  auto a = input(p, 0);
  auto b = input(p, 1);
  auto last = ok(pick(a, {"x"}).reduce(ReduceKind::last()));
  // Both concat operands are standing. The reader-1 batch fed below gives a pass where neither is
  // new.
  ok(ok(last.concat({five(p)})).alias("c", std::nullopt));
  // Outputting reader 1 makes its batches drive passes of their own.
  ok(b.alias("b", std::nullopt));
  const std::vector<Feed> feeds = {{0, xs("[1,2]")}, {1, mv("[true]", "[0]")}, {0, xs("[3]")},
                                   {1, mv("[true]", "[0]")}, {1, mv("[true]", "[0]")}};
  // Reader 0's first batch gives last 2, so the output is [2,5]. The next reader 0 batch gives
  // [3,5]. Passes from reader 1 alone add no rows, so the three reader-1 batches contribute
  // nothing.
  EXPECT_EQ(first_column(p, feeds, "c"), "[2,5,3,5]");
}

// Programs made only of standing ops give the same outputs over one batch as
// over several.
TEST(Standing, ConstantOnlyProgramsIgnoreThePassCount) {
  // A label for the trace, and a builder for the op under test over the program's constants.
  struct Case {
    const char* name;
    std::function<Program(const Program&)> build;
  };
  const Case cases[] = {
      {"constant", [](const Program& p) { return five(p); }},
      {"slice", [](const Program& p) { return ok(five(p).slice(0, 1)); }},
      {"concat", [](const Program& p) { return ok(five(p).concat({five(p)})); }},
      {"filter", [](const Program& p) {
         // "a" equals "a", a constant true mask, so the filter keeps the 5.
         auto text = ok(p.lit(Literal::from_string("a")));
         return ok(five(p).filter(ok(text.binaryop(text, program::BinaryOpKind::Equals))));
       }},
      {"where", [](const Program& p) {
         auto text = ok(p.lit(Literal::from_string("a")));
         auto yes = ok(text.binaryop(text, program::BinaryOpKind::Equals));
         return ok(five(p).where(yes, five(p)));
       }},
      {"reduce", [](const Program& p) { return ok(five(p).reduce(ReduceKind::count())); }},
      {"rolling", [](const Program& p) { return ok(ok(five(p).concat({five(p)})).rolling(1)); }},
      {"group_reduce", [](const Program& p) { return ok(five(p).group_reduce(five(p), {ReduceKind::count()})); }},
      {"join", [](const Program& p) { return ok(five(p).join(five(p), five(p), five(p), JoinKind::Inner)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ok(c.build(p).alias("o", std::nullopt));
    // Outputting the input makes each fed batch a pass, while the output "o" depends on constants
    // only.
    ok(input(p).alias("in", std::nullopt));
    const auto once = output(p, {{0, xs("[1]")}}, "o");
    // Three passes with differing batch sizes must give the output of a single pass.
    const auto thrice = output(p, {{0, xs("[1]")}, {0, xs("[2,3]")}, {0, xs("[4]")}}, "o");
    EXPECT_TRUE(thrice->Equals(*once)) << thrice->ToString() << "\nversus\n" << once->ToString();
    // The concat of two 5s has two rows, and rolling is applied to that concat; every other case
    // gives one row.
    EXPECT_EQ(once->num_rows(), std::string(c.name) == "rolling" || std::string(c.name) == "concat" ? 2 : 1);
  }
}

}  // namespace
