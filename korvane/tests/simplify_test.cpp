#include <gtest/gtest.h>

#include <string>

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

}  // namespace
