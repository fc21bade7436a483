// Running rules: matching, actions, rebuilding and schedules.

#include <algorithm>
#include <mutex>

#include "dorvik_telemetry/facade.hpp"
#include "test_util.hpp"

using eqsat::EGraph;
using eqsat_test::base_prelude;
using eqsat_test::best;
using eqsat_test::global;
using eqsat_test::i64_of;
using eqsat_test::run_ok;

namespace {

// Built once on first call and kept for the rest of the test binary.
const std::string& prelude_state_text() {
  static const std::string text = base_prelude();
  return text;
}

// A fresh copy of the base programs' state, as the simplifier uses it.
EGraph base_copy() {
  // The prelude runs once, on first call; each call returns a copy, so every test changes its own
  // engine and never the shared one.
  static const EGraph base = run_ok(prelude_state_text());
  return base;
}

// A failing program is recorded as a test failure, but the engine is still returned so the test's
// own checks run and report too.
EGraph run_on_base(std::string_view program) {
  EGraph g = base_copy();
  auto r = g.run_text(program);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return g;
}

// Two globals are in one class when they evaluate to equal values.
bool same_class(const EGraph& g, std::string_view a, std::string_view b) { return global(g, a) == global(g, b); }

// One round of expr is enough for both orders of a sum and of a product to meet; other differs in
// a variable and must stay apart.
TEST(Engine, Commutativity) {
  EGraph g = run_on_base(R"(
(let x (MAdd (MVar "a") (MVar "b")))
(let y (MAdd (MVar "b") (MVar "a")))
(let p (MMul (MVar "a") (MNum 3)))
(let q (MMul (MNum 3) (MVar "a")))
(let other (MAdd (MVar "a") (MVar "c")))
(run-schedule (run expr))
)");
  EXPECT_TRUE(same_class(g, "x", "y"));
  EXPECT_TRUE(same_class(g, "p", "q"));
  EXPECT_FALSE(same_class(g, "x", "other"));
}

// Folded results: 2+3=5, -4*5=-20, 2-7=-5, max(2,7)=7, 6&3=2.
TEST(Engine, ConstantFoldingSubsumesTheFoldedTerm) {
  EGraph g = run_on_base(R"(
(let x (MAdd (MNum 2) (MNum 3)))
(let y (MMul (MNum -4) (MNum 5)))
(let z (MSub (MNum 2) (MNum 7)))
(let m (MMax (MNum 2) (MNum 7)))
(let n (MAnd (MNum 6) (MNum 3)))
(run-schedule (saturate expr))
)");
  EXPECT_EQ(best(g, "x"), "(MNum 5)");
  EXPECT_EQ(best(g, "y"), "(MNum -20)");
  EXPECT_EQ(best(g, "z"), "(MNum -5)");
  EXPECT_EQ(best(g, "m"), "(MNum 7)");
  EXPECT_EQ(best(g, "n"), "(MNum 2)");
  // The subsumed sum is still read back with its class (it is only hidden
  // from matching), after the number in declaration order.
  auto ser = g.serialize(std::array{global(g, "x")});
  ASSERT_TRUE(ser);
  const auto& root = ser->classes[ser->roots[0]];
  std::vector<std::string> ops;
  for (std::uint32_t i = 0; i < root.node_count; ++i) ops.push_back(ser->nodes[root.first_node + i].op);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "MNum");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "MAdd"), ops.end());
}

// Division folds only when the divisor is nonzero and divides exactly: 7/0 and 7/2 stay as
// written, 8/2 becomes 4, and ceiling division 9/3 gives 3.
TEST(Engine, GuardWithDivisorZeroDoesNotFire) {
  EGraph g = run_on_base(R"(
(let bad (MDiv (MNum 7) (MNum 0)))
(let inexact (MDiv (MNum 7) (MNum 2)))
(let good (MDiv (MNum 8) (MNum 2)))
(let ceil (MCeilDiv (MNum 9) (MNum 3)))
(run-schedule (saturate expr))
)");
  EXPECT_EQ(best(g, "bad"), "(MDiv (MNum 7) (MNum 0))");
  EXPECT_EQ(best(g, "inexact"), "(MDiv (MNum 7) (MNum 2))");
  EXPECT_EQ(best(g, "good"), "(MNum 4)");
  EXPECT_EQ(best(g, "ceil"), "(MNum 3)");
}

// Each failing primitive (division or remainder by zero, -2^63 / -1, and 2^62 * 2, the last two
// past the i64 range) drops only that match: the run succeeds and the term stays as written. The
// product is computed in the query, the quotient and remainder in the action, so both places are
// covered.
TEST(Engine, PartialPrimitivesFailTheMatchNotTheRun) {
  EGraph g = run_ok(R"(
(datatype E (Num i64) (Div E E) (Mul E E) (Rem E E))
(rule ((= ?e (Div (Num ?a) (Num ?b)))) ((union ?e (Num (/ ?a ?b)))))
(rule ((= ?e (Rem (Num ?a) (Num ?b)))) ((union ?e (Num (% ?a ?b)))))
(rule ((= ?e (Mul (Num ?a) (Num ?b))) (= ?c (* ?a ?b))) ((union ?e (Num ?c))))
(let d0 (Div (Num 1) (Num 0)))
(let d1 (Div (Num -7) (Num 2)))
(let d2 (Div (Num -9223372036854775808) (Num -1)))
(let r0 (Rem (Num -7) (Num 2)))
(let r1 (Rem (Num 7) (Num -2)))
(let r2 (Rem (Num 5) (Num 0)))
(let m0 (Mul (Num 4611686018427387904) (Num 2)))
(let m1 (Mul (Num -3) (Num 2)))
(run-schedule (saturate (run)))
)");
  EXPECT_EQ(best(g, "d0"), "(Div (Num 1) (Num 0))");
  EXPECT_EQ(best(g, "d1"), "(Num -3)");  // truncating
  EXPECT_EQ(best(g, "d2"), "(Div (Num -9223372036854775808) (Num -1))");
  EXPECT_EQ(best(g, "r0"), "(Num -1)");  // sign of the dividend
  EXPECT_EQ(best(g, "r1"), "(Num 1)");
  EXPECT_EQ(best(g, "r2"), "(Rem (Num 5) (Num 0))");
  EXPECT_EQ(best(g, "m0"), "(Mul (Num 4611686018427387904) (Num 2))");
  EXPECT_EQ(best(g, "m1"), "(Num -6)");
}

// Rule 3 on nine: max 9, min 1, 9&1 = 1, 9-1 = 8. five fails rule 1 (5 < 2 is false) and rule 2
// (?a is 5), so it keeps its Pair.
TEST(Engine, PrimitiveChecksInQueries) {
  EGraph g = run_ok(R"(
(datatype E (Num i64) (Pair E E) (Tag i64))
(rule ((= ?e (Pair (Num ?a) (Num ?b))) (< ?a ?b)) ((union ?e (Tag 1))))
(rule ((= ?e (Pair (Num ?a) (Num ?b))) (>= ?a ?b) (!= ?a 5)) ((union ?e (Tag 2))))
(rule ((= ?e (Pair (Num ?a) (Num ?b))) (= (max ?a ?b) 9) (= (min ?a ?b) 1) (= (& ?a 1) 1) (= (- ?a ?b) 8)) ((union ?e (Tag 3))))
(let lt (Pair (Num 1) (Num 2)))
(let ge (Pair (Num 3) (Num 2)))
(let five (Pair (Num 5) (Num 2)))
(let nine (Pair (Num 9) (Num 1)))
(run-schedule (run))
)");
  EXPECT_EQ(best(g, "lt"), "(Tag 1)");
  EXPECT_EQ(best(g, "ge"), "(Tag 2)");
  EXPECT_EQ(best(g, "five"), "(Pair (Num 5) (Num 2))");
  // nine matches rules 2 and 3: Tag 2 and Tag 3 both join its class.
  EGraph h = g;
  // On a copy, so g keeps its state; naming Tag 2 and Tag 3 lets their classes be compared with
  // nine's.
  ASSERT_TRUE(h.run_text("(let t2 (Tag 2))\n(let t3 (Tag 3))"));
  EXPECT_TRUE(same_class(h, "nine", "t2"));
  EXPECT_TRUE(same_class(h, "nine", "t3"));
}

// A variable used twice must bind one class both times: x - x folds to 0 but x - y does not, and
// (z/4)*4 + z%4 collapses to z only because both divisors are the same 4.
TEST(Engine, RepeatedVariables) {
  EGraph g = run_on_base(R"(
(let same (MSub (MVar "x") (MVar "x")))
(let diff (MSub (MVar "x") (MVar "y")))
(let merged (MAdd (MMul (MDiv (MVar "z") (MNum 4)) (MNum 4)) (MMod (MVar "z") (MNum 4))))
(let unmerged (MAdd (MMul (MDiv (MVar "z") (MNum 4)) (MNum 4)) (MMod (MVar "z") (MNum 8))))
(run-schedule (repeat 5 expr))
)");
  EXPECT_EQ(best(g, "same"), "(MNum 0)");
  EXPECT_EQ(best(g, "diff"), "(MSub (MVar \"x\") (MVar \"y\"))");
  EXPECT_EQ(best(g, "merged"), "(MVar \"z\")");
  EXPECT_NE(best(g, "unmerged"), "(MVar \"z\")");
}

TEST(Engine, EqualityBetweenBoundClassesAndNotEqual) {
  // replace-match needs ?x = ?y; replace-var-miss needs ?find != (MVar ?z).
  EGraph g = run_on_base(R"(
(let hit (MReplace (MVar "x") (MVar "x") (MNum 1)))
(let miss (MReplace (MVar "x") (MVar "y") (MNum 1)))
(let deep (MReplace (MAdd (MVar "x") (MVar "y")) (MVar "x") (MNum 2)))
(let vx (MVar "x"))
(let one (MNum 1))
(run-schedule (saturate expr))
)");
  EXPECT_TRUE(same_class(g, "hit", "one"));
  EXPECT_FALSE(same_class(g, "vx", "one"));  // the miss rule must not fire on a hit
  EXPECT_TRUE(same_class(g, "miss", "vx"));
  // Copied so the new let leaves g as it was; deep pushes the replacement through the sum, turning
  // x into 2 and keeping y.
  EGraph h = g;
  ASSERT_TRUE(h.run_text("(let want (MAdd (MNum 2) (MVar \"y\")))"));
  EXPECT_TRUE(same_class(h, "deep", "want"));
}

// len and nth_from_end are read after saturation; index 0 counts from the end, so of the list 7,
// x, 9 it gives 9 and index 2 gives 7; n_elements of dims 2, 3 is their product 6.
TEST(Engine, LenOfAThreeElementList) {
  EGraph g = run_on_base(R"(
(let l (ECons (MNum 7) (ECons (MVar "x") (ECons (MNum 9) (ENil)))))
(let dims (ECons (MNum 2) (ECons (MNum 3) (ENil))))
(run-schedule (saturate expr))
(let n (len l))
(let last (nth_from_end l 0))
(let first (nth_from_end l 2))
(let count (n_elements dims))
)");
  EXPECT_EQ(i64_of(g, "n"), 3);
  EXPECT_EQ(best(g, "last"), "(MNum 9)");
  EXPECT_EQ(best(g, "first"), "(MNum 7)");
  EXPECT_EQ(best(g, "count"), "(MNum 6)");
}

// Strides of dims 2, 3, 4 are the products of the dims after each one, 3*4 = 12, 4 and 1, each as
// a multiple of the same term; ReplaceNthFromEnd 0 replaces the last element and RemoveNthFromEnd
// 1 the first of two.
TEST(Engine, JoinOfSeveralAtomsBuildsRowMajorStrides) {
  EGraph g = run_on_base(R"(
(let strides (RowMajor (ECons (MNum 2) (ECons (MNum 3) (ECons (MNum 4) (ENil))))))
(let replaced (ReplaceNthFromEnd (ECons (MNum 1) (ECons (MNum 2) (ENil))) (MNum 5) 0))
(let removed (RemoveNthFromEnd (ECons (MNum 1) (ECons (MNum 2) (ENil))) 1))
(run-schedule (saturate expr) (saturate base_cleanup))
)");
  EXPECT_EQ(best(g, "strides"),
            "(ECons (MMul (MNum 12) (MVar \"z\")) (ECons (MMul (MNum 4) (MVar \"z\")) (ECons (MVar \"z\") (ENil))))");
  EXPECT_EQ(best(g, "replaced"), "(ECons (MNum 1) (ECons (MNum 5) (ENil)))");
  EXPECT_EQ(best(g, "removed"), "(ECons (MNum 2) (ENil))");
}

TEST(Engine, DeleteLeavesNoNode) {
  EGraph g = run_on_base(R"(
(let r (MReplace (MVar "q") (MVar "x") (MNum 1)))
(let keep (MAdd r (MNum 1)))
(let l (ECons (MNum 1) (ENil)))
(run-schedule (saturate base_cleanup))
)");
  // MReplace was never rewritten (expr did not run), so its class is empty
  // after the cleanup and serializes as one cut-short node.
  auto ser = g.serialize(std::array{global(g, "keep"), global(g, "l")});
  ASSERT_TRUE(ser);
  // A cut-short class shows up as a node with op "[...]" and no children; one must appear for r's
  // emptied class.
  bool cut = false;
  for (const auto& n : ser->nodes) {
    EXPECT_NE(n.op, "MReplace");
    EXPECT_NE(n.op, "len");
    if (n.op == "[...]") {
      cut = true;
      EXPECT_TRUE(n.children.empty());
    }
  }
  EXPECT_TRUE(cut);
  // With every node of r's class gone, extracting it fails.
  EXPECT_FALSE(g.extract(global(g, "r")).has_value());
  // A deleted function entry has no value any more.
  EGraph h = run_on_base("(let l (ECons (MNum 1) (ENil)))\n(run-schedule (saturate expr) (saturate base_cleanup))");
  // The entry for len l is gone after base_cleanup, so the let that reads it fails instead of
  // producing a value.
  auto r = h.run_text("(let n (len l))");
  EXPECT_FALSE(r.has_value());
}

TEST(Engine, SubsumedNodeIsNotMatched) {
  // hide runs once before grow, so Neg (Num 1) is already subsumed when grow saturates; shown gets
  // a Mark but hidden must not.
  EGraph g = run_ok(R"(
(ruleset hide)
(ruleset grow)
(datatype E (Num i64) (Neg E) (Mark E))
(rule ((= ?e (Neg (Num 1)))) ((subsume (Neg (Num 1)))) :ruleset hide)
(rule ((= ?e (Neg ?x))) ((union ?e (Mark ?x))) :ruleset grow)
(let hidden (Neg (Num 1)))
(let shown (Neg (Num 2)))
(run-schedule (run hide) (saturate grow))
)");
  EXPECT_EQ(best(g, "shown"), "(Neg (Num 2))");
  // The subsumed row was invisible to `grow`: (Mark (Num 1)) does not exist.
  const std::size_t before = g.num_rows();
  ASSERT_TRUE(g.run_text("(let m2 (Mark (Num 2)))"));
  EXPECT_EQ(g.num_rows(), before);
  ASSERT_TRUE(g.run_text("(let m1 (Mark (Num 1)))"));
  EXPECT_EQ(g.num_rows(), before + 1);
  // Nor is it extracted; it is serialized, so its class can be read back.
  EXPECT_FALSE(g.extract(global(g, "hidden")).has_value());
  auto ser = g.serialize(std::array{global(g, "hidden")});
  ASSERT_TRUE(ser);
  // Three nodes in all, with the subsumed Neg the only node of hidden's class and a Num as its
  // child.
  ASSERT_EQ(ser->nodes.size(), 3u);
  const auto& hidden = ser->classes[ser->roots[0]];
  ASSERT_EQ(hidden.node_count, 1u);
  const auto& neg = ser->nodes[hidden.first_node];
  EXPECT_EQ(neg.op, "Neg");
  ASSERT_EQ(neg.children.size(), 1u);
  EXPECT_EQ(ser->nodes[neg.children[0]].op, "Num");
  // Inserting a subsumed term again keeps it subsumed.
  ASSERT_TRUE(g.run_text("(let again (Neg (Num 1)))\n(run-schedule (saturate grow))"));
  EXPECT_FALSE(g.extract(global(g, "again")).has_value());
}

// The step rule counts up by ones while n < 100; the default rule multiplies by 1000, which maps
// Num 0 to itself; other has no rules.
const char* kCounter = R"(
(ruleset step)
(ruleset other)
(datatype N (Num i64))
(rule ((= ?e (Num ?n)) (< ?n 100)) ((Num (+ ?n 1))) :ruleset step)
(rule ((= ?e (Num ?n))) ((Num (* ?n 1000))))
(let zero (Num 0))
)";

std::size_t rows(const EGraph& g) { return g.num_rows(); }

// Each step iteration adds one row, Num n+1 for the largest n, since every smaller successor
// already exists.
TEST(Engine, RepeatRunsItsBodyNTimesAndStopsEarly) {
  EGraph g = run_ok(kCounter);
  const std::size_t before = g.stats().iterations;
  ASSERT_TRUE(g.run_text("(run-schedule (repeat 5 step))"));
  EXPECT_EQ(g.stats().iterations - before, 5u);
  EXPECT_EQ(rows(g), 6u);  // Num 0 .. Num 5: one step per iteration
  // Naming an existing term adds no row.
  ASSERT_TRUE(g.run_text("(let five (Num 5))"));
  EXPECT_EQ(rows(g), 6u);

  // seq runs its parts in order.
  ASSERT_TRUE(g.run_text("(run-schedule (seq step step))"));
  EXPECT_EQ(rows(g), 8u);

  // An empty ruleset changes nothing: repeat stops after one iteration.
  EGraph h = run_ok(kCounter);
  const std::size_t b2 = h.stats().iterations;
  ASSERT_TRUE(h.run_text("(run-schedule (repeat 5 other))"));
  EXPECT_EQ(h.stats().iterations - b2, 1u);
}

TEST(Engine, RunWithoutNameRunsOnlyTheDefaultRuleset) {
  // Rows afterwards: Num 0, Num 1 and Num 1000.
  EGraph g = run_ok(std::string(kCounter) + "(let one (Num 1))\n(run-schedule (run))");
  // Default rule: Num 0 -> Num 0 (nothing new), Num 1 -> Num 1000; the step
  // rule (ruleset step) did not run.
  EXPECT_EQ(rows(g), 3u);
  // Num 1000 exists already; only Num 2 is new, giving 4.
  auto r = g.run_text("(let k (Num 1000))\n(let two (Num 2))");
  ASSERT_TRUE(r);
  EXPECT_EQ(rows(g), 4u);
}

TEST(Engine, SaturateRunsToAFixedPoint) {
  // Num 0 to Num 100 is 101 rows; at 100 the guard n < 100 stops the rule, so the fixed point
  // comes without a cap hit.
  EGraph g = run_ok(std::string(kCounter) + "(run-schedule (saturate step))");
  EXPECT_EQ(rows(g), 101u);
  EXPECT_EQ(g.stats().cap_hits, 0u);
}

// Keeps the records written through the logging facade.
class CaptureLogger : public dorvik_telemetry::facade::Logger {
 public:
  // Every record is accepted here, leaving filtering to the facade's max level; log is const, so
  // the lines and mutex are mutable, and the lock lets log and lines run from different threads.
  bool enabled(const dorvik_telemetry::facade::Metadata&) const override { return true; }
  void log(const dorvik_telemetry::facade::Record& r) const override {
    std::lock_guard lock(mu_);
    // Level name, target and message joined by spaces, the form the cap test searches for.
    lines_.push_back(std::string(dorvik_telemetry::facade::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  void flush() const override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST(Engine, IterationCapStopsSaturateSoundlyAndTheScheduleGoesOn) {
  // Static, so the logger handed to the facade outlives the test body.
  static CaptureLogger capture;
  dorvik_telemetry::facade::set_logger(&capture);
  dorvik_telemetry::facade::set_max_level(dorvik_telemetry::facade::Level::Warn);
  // grow never reaches a fixed point, since every Num makes a bigger one; only the iteration cap
  // ends it.
  EGraph g = run_ok(R"(
(ruleset grow)
(ruleset after)
(datatype N (Num i64) (Done))
(rule ((= ?e (Num ?n))) ((Num (+ ?n 1))) :ruleset grow)
(rule ((= ?e (Num 0))) ((union ?e (Done))) :ruleset after)
(let zero (Num 0))
)");
  eqsat::Limits lim;
  lim.max_iterations = 10;
  g.set_limits(lim);
  // The cap ends saturate without failing the run, and run after still executes.
  auto r = g.run_text("(run-schedule (saturate grow) (run after))");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(g.stats().cap_hits, 1u);
  EXPECT_EQ(rows(g), 12u);  // Num 0..10 and Done
  EXPECT_EQ(best(g, "zero"), "(Done)");
  bool logged = false;
  for (const auto& l : capture.lines())
    logged = logged || l == "WARN eqsat saturate stopped after 10 iterations without reaching a fixed point";
  EXPECT_TRUE(logged);
  // Logging is turned off again so later tests write nothing through this capture.
  dorvik_telemetry::facade::set_max_level(dorvik_telemetry::facade::Level::Off);
}

TEST(Engine, RowCapStopsGrowingRulesButNotUnionsOrDeletes) {
  // Each grow match adds Num n+1 and Num n+2, so growth stops only at the row cap of 100; merge
  // and clean must still do their work afterwards.
  EGraph g = run_ok(R"(
(ruleset grow)
(ruleset merge)
(ruleset clean)
(datatype N (Num i64) (Big))
(rule ((= ?e (Num ?n))) ((Num (+ ?n 1)) (Num (+ ?n 2))) :ruleset grow)
(rule ((= ?e (Num ?n)) (>= ?n 50)) ((union ?e (Big))) :ruleset merge)
(rule ((= ?e (Num ?n)) (>= ?n 60)) ((delete (Num ?n))) :ruleset clean)
(let zero (Num 0))
(let big (Big))
)");
  eqsat::Limits lim;
  lim.max_rows = 100;
  g.set_limits(lim);
  auto r = g.run_text("(run-schedule (repeat 100 (saturate grow)) (saturate merge) (saturate clean))");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GE(g.stats().cap_hits, 1u);
  EXPECT_GE(rows(g), 50u);
  EXPECT_LE(rows(g), 101u);
  // Unions and deletes still ran after the cap.
  EGraph h = g;
  ASSERT_TRUE(h.run_text("(let n55 (Num 55))"));
  EXPECT_TRUE(same_class(h, "n55", "big"));
  auto ser = g.serialize(std::array{global(g, "big")});
  ASSERT_TRUE(ser);
  // Rows with n >= 60 were deleted by clean, so nothing reachable from big reads 60.
  for (const auto& n : ser->nodes) EXPECT_NE(n.op, "60");
}

TEST(Engine, MatchLimitAppliesTheMatchesFoundSoFar) {
  // With three Nums the rule has 3*3 = 9 matches, every ordered pair including a Num with itself;
  // the limit lets 4 through and counts one cap hit.
  EGraph g = run_ok(R"(
(datatype N (Num i64) (Pair N N))
(rule ((= ?a (Num ?x)) (= ?b (Num ?y))) ((Pair ?a ?b)))
(let n0 (Num 0))
(let n1 (Num 1))
(let n2 (Num 2))
)");
  eqsat::Limits lim;
  lim.max_matches = 4;
  g.set_limits(lim);
  ASSERT_TRUE(g.run_text("(run-schedule (run))"));
  EXPECT_EQ(g.stats().cap_hits, 1u);
  EXPECT_EQ(rows(g), 3u + 4u);  // 4 of the 9 pairs
  // Without the limit the next run finds the rest.
  g.set_limits(eqsat::Limits{});
  ASSERT_TRUE(g.run_text("(run-schedule (run))"));
  EXPECT_EQ(rows(g), 3u + 9u);
}

TEST(Engine, MatchesSeeTheStateAtTheStartOfTheIteration) {
  // Each iteration extends the chain by one: terms built in an iteration are
  // matched only in the next one.
  EGraph g = run_ok(R"(
(datatype E (Leaf) (Wrap E))
(rule ((= ?e (Wrap ?x))) ((Wrap ?e)))
(let w (Wrap (Leaf)))
(run-schedule (repeat 3 (run)))
)");
  // Leaf and Wrap Leaf, plus one Wrap in each of three iterations: 5.
  EXPECT_EQ(rows(g), 5u);
}

TEST(Engine, AMatchThatFailedOnAMissingValueIsRetriedOnceTheValueExists) {
  // In the first r1 run (f a) has no value, so the match cannot act; after r2 sets it to B, the
  // second r1 run must try that match again and union a with C (B).
  EGraph g = run_ok(R"(
(datatype E (A) (B) (C E))
(function f (E) E :merge new)
(ruleset r1)
(ruleset r2)
(rule ((= ?a (A))) ((union ?a (C (f ?a)))) :ruleset r1)
(rule ((= ?a (A))) ((set (f ?a) (B))) :ruleset r2)
(let a (A))
(run-schedule (run r1) (run r2) (run r1))
(let c (C (B)))
)");
  EXPECT_TRUE(same_class(g, "a", "c"));
}

TEST(Engine, ADeletedRowThatComesBackIsDeletedAgain) {
  // The first del run finds no B a; add then builds it in Keep's class, and the second del run
  // must delete this new row, so no B is reachable from k.
  EGraph g = run_ok(R"(
(datatype E (A) (B E) (Keep))
(ruleset del)
(ruleset add)
(rule ((= ?a (A))) ((delete (B ?a))) :ruleset del)
(rule ((= ?a (A))) ((union (Keep) (B ?a))) :ruleset add)
(let a (A))
(let k (Keep))
(run-schedule (run del) (run add) (run del))
)");
  auto ser = g.serialize(std::array{global(g, "k")});
  ASSERT_TRUE(ser);
  for (const auto& n : ser->nodes) EXPECT_NE(n.op, "B");
}

TEST(Engine, CongruenceAfterUnion) {
  // Unioning A with B makes F A congruent to F B, and through that G (F A) (A) congruent to G (F
  // B) (B).
  EGraph g = run_ok(R"(
(datatype E (A) (B) (F E) (G E E))
(function h (E) i64 :merge new)
(rule ((= ?a (A)) (= ?b (B))) ((union ?a ?b)))
(let fa (F (A)))
(let fb (F (B)))
(let ga (G (F (A)) (A)))
(let gb (G (F (B)) (B)))
(rule ((= ?e (F ?x))) ((set (h ?e) 1)))
(run-schedule (run))
)");
  EXPECT_TRUE(same_class(g, "fa", "fb"));
  EXPECT_TRUE(same_class(g, "ga", "gb"));
  // A, B, F, G rows after merging congruent ones; one h row per F class.
  auto ser = g.serialize(std::array{global(g, "ga")});
  ASSERT_TRUE(ser);
  EXPECT_EQ(ser->nodes.size(), 4u);  // A, B in one class, F and G one each
}

TEST(Engine, MergeNewKeepsTheLaterValue) {
  // first sets f a to 1 and v a to K 1; second, run later, sets them to 2 and K 2, and merge new
  // keeps these.
  EGraph g = run_ok(R"(
(datatype E (A) (B) (K i64))
(function f (E) i64 :merge new)
(function v (E) E :merge new)
(ruleset first)
(ruleset second)
(rule ((= ?a (A))) ((set (f ?a) 1) (set (v ?a) (K 1))) :ruleset first)
(rule ((= ?a (A))) ((set (f ?a) 2) (set (v ?a) (K 2))) :ruleset second)
(let a (A))
(run-schedule (run first) (run second))
(let fa (f a))
(let va (v a))
(let k1 (K 1))
)");
  EXPECT_EQ(i64_of(g, "fa"), 2);
  EXPECT_EQ(best(g, "va"), "(K 2)");
  EXPECT_FALSE(same_class(g, "va", "k1"));  // replaced, not unioned

  // When two rows become one through a union, the later set wins.
  EGraph h = run_ok(R"(
(datatype E (A) (B))
(function f (E) i64 :merge new)
(ruleset s1)
(ruleset s2)
(ruleset u)
(rule ((= ?a (A))) ((set (f ?a) 10)) :ruleset s1)
(rule ((= ?b (B))) ((set (f ?b) 20)) :ruleset s2)
(rule ((= ?a (A)) (= ?b (B))) ((union ?a ?b)) :ruleset u)
(let a (A))
(let b (B))
(run-schedule (run s1) (run s2) (run u))
(let fa (f a))
)");
  // Unioning A with B folds f a = 10 and f b = 20 into one row; 20, set in s2 after s1, wins.
  EXPECT_EQ(i64_of(h, "fa"), 20);
}

TEST(Engine, FunctionsWithoutMergeUnionOrReportConflicts) {
  // With an E result and no merge, two sets of one key union their values, so A and B join; an i64
  // result cannot be unioned, and the conflict fails the run with kind Run.
  EGraph g = run_ok(R"(
(datatype E (A) (B))
(function pick (E) E)
(rule ((= ?a (A))) ((set (pick ?a) (A)) (set (pick ?a) (B))))
(let a (A))
(let b (B))
(run-schedule (run))
)");
  EXPECT_TRUE(same_class(g, "a", "b"));
  auto conflict = EGraph::from_text(R"(
(datatype E (A))
(function n (E) i64)
(rule ((= ?a (A))) ((set (n ?a) 1) (set (n ?a) 2)))
(let a (A))
(run-schedule (run))
)");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, eqsat::Error::Kind::Run);
}

TEST(Engine, AMovedFromEGraphIsEmptyAndUsable) {
  // A moved-from engine has no globals and no rows, serializes with no roots, can be copied, and
  // takes a new program that declares E again.
  EGraph a = run_ok("(datatype E (A))\n(let x (A))");
  EGraph b = std::move(a);
  EXPECT_TRUE(b.eval_global("x").has_value());
  EXPECT_FALSE(a.eval_global("x").has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.num_rows(), 0u);
  EXPECT_TRUE(a.serialize({}).has_value());
  EGraph c = a;
  EXPECT_TRUE(a.run_text("(datatype E (A))\n(let y (A))").has_value());
  EXPECT_TRUE(a.eval_global("y").has_value());
}

TEST(Engine, CopiesAreIndependent) {
  // Two copies of one base run different programs; each sees only its own x, and base keeps no
  // globals and no rows.
  EGraph base = base_copy();
  EGraph a = base;
  EGraph b = base;
  ASSERT_TRUE(a.run_text("(let x (MAdd (MNum 1) (MNum 2)))\n(run-schedule (saturate expr))"));
  ASSERT_TRUE(b.run_text("(ruleset mine)\n(let x (MVar \"q\"))"));
  EXPECT_EQ(best(a, "x"), "(MNum 3)");
  EXPECT_EQ(best(b, "x"), "(MVar \"q\")");
  EXPECT_FALSE(base.eval_global("x").has_value());
  EXPECT_EQ(base.num_rows(), 0u);
  // A ruleset declared in one copy is unknown to the others.
  EXPECT_FALSE(a.run_text("(run-schedule mine)").has_value());
  EXPECT_TRUE(b.run_text("(run-schedule mine)").has_value());
}

}  // namespace
