// Programs read once and run on many e-graphs.

#include "test_util.hpp"

using eqsat::Commands;
using eqsat::EGraph;
using eqsat_test::base_prelude;
using eqsat_test::best;
using eqsat_test::run_ok;

namespace {

// Records a failure without ending the test and hands back an empty Commands, so the caller still
// runs; the streamed message, and so error(), is evaluated only when the check fails.
Commands parse_ok(std::string_view text) {
  auto c = Commands::parse(text);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? std::move(*c) : Commands();
}

// Each program, read once, must leave an engine as run_text leaves a copy of the same base: the
// same extracted terms in order, the same row count and the same class count. The empty text is
// one of the cases.
TEST(Commands, RunningThemEqualsRunningTheirText) {
  const EGraph base = run_ok(base_prelude());
  const char* programs[] = {
      "(let x (MAdd (MNum 2) (MNum 3)))\n(run-schedule (saturate expr))\n(extract x)",
      "(let y (MMul (MVar \"a\") (MNum 1)))\n(run-schedule (repeat 2 (run expr)) (saturate base_cleanup))",
      "(run-schedule (saturate expr))",
      "",
  };
  for (const char* text : programs) {
    SCOPED_TRACE(text);
    const Commands commands = parse_ok(text);
    EGraph by_text = base;
    auto want = by_text.run_text(text);
    ASSERT_TRUE(want.has_value());
    // The same commands twice, on two engines.
    for (int i = 0; i < 2; ++i) {
      // A fresh copy on each pass, so the second run of the same const commands starts where the
      // first did, showing that running them does not use them up.
      EGraph g = base;
      auto got = g.run(commands);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      ASSERT_EQ(got->extractions.size(), want->extractions.size());
      for (std::size_t k = 0; k < got->extractions.size(); ++k) {
        EXPECT_EQ(got->extractions[k].dag.to_string(got->extractions[k].root),
                  want->extractions[k].dag.to_string(want->extractions[k].root));
      }
      EXPECT_EQ(g.num_rows(), by_text.num_rows());
      EXPECT_EQ(g.num_classes(), by_text.num_classes());
    }
  }
}

TEST(Commands, NamesAreLookedUpWhereTheyRun) {
  // A ruleset the commands name exists in one engine only.
  const Commands commands = parse_ok("(run-schedule (saturate extra))");
  EGraph with = run_ok("(ruleset extra)");
  EXPECT_TRUE(with.run(commands).has_value());
  EGraph without;
  auto r = without.run(commands);
  ASSERT_FALSE(r.has_value());
  EGraph by_text;
  auto want = by_text.run_text("(run-schedule (saturate extra))");
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(r.error().message, want.error().message);
}

TEST(Commands, TextThatDoesNotReadFailsAsRunTextDoes) {
  // An unclosed list, a stray closing parenthesis and an unterminated string.
  for (const char* text : {"(let x", ")", "(let x \"open"}) {
    SCOPED_TRACE(text);
    auto c = Commands::parse(text);
    ASSERT_FALSE(c.has_value());
    EGraph g;
    auto want = g.run_text(text);
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(c.error().message, want.error().message);
  }
}

TEST(Commands, EscapedStringsOutliveTheParsedText) {
  std::string text = "(let s \"a\\\"b\")\n(extract s)";
  const Commands commands = parse_ok(text);
  // Same length, other bytes: any view the commands kept into this text would now read x's.
  text.assign(text.size(), 'x');  // the caller's text is gone
  EGraph g;
  auto out = g.run(commands);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(best(g, "s"), "\"a\\\"b\"");
}

}  // namespace
