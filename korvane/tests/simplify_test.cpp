#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"
#include "korvane/shape/lru_cache.hpp"

namespace {

using namespace korvane::shape::expression;
using dorvik_error::Panic;

const Expression x = expr('x');
const Expression y = expr('y');
const Expression z = expr('z');

std::uint64_t runs() { return detail::simplify_engine_runs(); }

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  korvane::shape::LruCache<int, std::string> cache(3);
  cache.put(1, "a");
  cache.put(2, "b");
  cache.put(3, "c");
  EXPECT_EQ(cache.get(1), "a");  // 1 becomes the most recently used
  cache.put(4, "d");             // evicts 2
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_TRUE(cache.contains(3));
  cache.put(3, "C");  // replaces, and makes 3 the most recently used
  EXPECT_EQ(cache.size(), 3u);
  cache.put(5, "e");  // evicts 1
  EXPECT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.get(3), "C");
  EXPECT_EQ(cache.get(2), std::nullopt);
}

TEST(Simplify, EarlyReturnsRunNoEngine) {
  const std::uint64_t before = runs();
  const Expression four_z_plus_3 = Expression::intern(
      {Term::num(3), Term::var('z'), Term::num(4), Term::op(Tag::TMul), Term::op(Tag::TAdd)});
  EXPECT_EQ(four_z_plus_3.to_string(), "((4*z)+3)");
  for (const Expression& e : {Expression(7), Expression(-1), z, four_z_plus_3}) {
    EXPECT_EQ(e.simplify(), e) << e;
  }
  EXPECT_EQ(runs(), before);
}

TEST(Simplify, RepeatsAreServedFromTheCache) {
  // z * 4 + 3 has five terms but not the early-return shape.
  const Expression e = z * 4 + 3;
  ASSERT_EQ(e.len(), 5u);
  const std::uint64_t before = runs();
  const Expression first = e.simplify();
  EXPECT_EQ(runs(), before + 1);
  const Expression second = e.simplify();
  EXPECT_EQ(second, first);
  EXPECT_EQ(runs(), before + 1);
  EXPECT_EQ(first.exec({{'z', 5}}), 23u);
}

TEST(Simplify, BaseRulesFindShorterForms) {
  struct Case {
    const char* name;
    Expression in;
    Expression want;
  };
  const std::vector<Case> cases = {
      {"merge dims", (z / 4) * 4 + z % 4, z},
      {"sub self", (x * y) - (x * y), Expression(0)},
      {"add zero after substitution", (z + y).substitute('y', 0), z},
      {"mod of multiple", (x * 8) % 8, Expression(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.simplify(), c.want) << c.name << ": got " << c.in.simplify();
  }
}

// Resolving variables to numbers gives terms that the base rules fold and
// subsume; when the root's only node is subsumed, its class must still be
// read back and give an equal expression.
TEST(Simplify, ResolvedExpressionsWhoseRootIsFolded) {
  struct Case {
    const char* name;
    Expression in;
    DynMap vars;
  };
  const std::vector<Case> cases = {
      {"sum plus constant", (z + y) + 3, {{'z', 3}, {'y', 0}}},
      {"sum of two", z + y, {{'z', 1}, {'y', 2}}},
      {"product plus constant", (z * y) + 1, {{'z', 2}, {'y', 5}}},
      {"difference times constant", (z - y) * 4, {{'z', 9}, {'y', 2}}},
  };
  for (const auto& c : cases) {
    const Expression resolved = c.in.resolve_vars(c.vars);
    Expression out;
    ASSERT_NO_THROW(out = resolved.simplify()) << c.name << ": " << resolved;
    EXPECT_EQ(out.exec({}), c.in.exec(c.vars)) << c.name << ": " << resolved << " -> " << out;
    EXPECT_LE(out.len(), resolved.len()) << c.name;
  }
}

TEST(Simplify, ResultsEvaluateLikeTheInput) {
  const std::vector<Expression> inputs = {
      ((z / 12) * 12) + (((z / 4) % 3) * 4) + (z % 4),
      (z * 4 + 2) + 3 + z,
      ((z % 8) % 4) + z / 2,
      (x + 1) * (x + 1) - x,
      (z / 3) / 5,
  };
  for (const Expression& in : inputs) {
    const Expression out = in.simplify();
    EXPECT_LE(out.len(), in.len()) << in << " -> " << out;
    for (std::size_t v = 0; v < 40; ++v) {
      const DynMap vars = {{'x', v}, {'z', v}};
      EXPECT_EQ(out.exec(vars), in.exec(vars)) << in << " -> " << out << " at " << v;
    }
  }
}

TEST(Simplify, UnreadableCandidateFallsBackToTheInput) {
  // The engine folds 65536 * 65536 into a number that does not fit 32 bits.
  const Expression big = Expression(65536) * 65536 + z;
  EXPECT_EQ(big.simplify(), big);
  const std::uint64_t before = runs();
  EXPECT_EQ(big.simplify(), big);  // cached as its own simplified form
  EXPECT_EQ(runs(), before);
}

TEST(Simplify, Failures) {
  try {
    (void)((x & y) + 1).simplify();
    ADD_FAILURE() << "no failure";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "eqsat doesn't implement &&");
  }
  // The empty expression leaves the let binding without a term.
  EXPECT_THROW((void)Expression().simplify(), Panic);
  // Nothing of a failed run is cached: it fails again.
  EXPECT_THROW((void)Expression().simplify(), Panic);
}

TEST(Simplify, ThreadsShareTheCache) {
  constexpr int kThreads = 4;
  std::vector<Expression> got(kThreads);
  std::vector<std::thread> threads;
  const Expression in = (z / 6) * 6 + z % 6 + x;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = in.simplify(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], got[0]);
  EXPECT_LT(got[0].len(), in.len());
}

}  // namespace
