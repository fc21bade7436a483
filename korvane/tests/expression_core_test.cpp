/*
 * Checks Expression's core: interning shares one stored copy between equal term lists (also across
 * threads), conversions map numbers, booleans and characters to terms, and equality, hashing,
 * infix text, rule-engine (eqsat) text and as_num behave as expected. The last test builds
 * thousands of random well-formed postfix lists and compares to_eqsat with reference_eqsat, which
 * builds the same text from a stack of strings.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"
#include "test_support.hpp"

namespace {

using namespace korvane::shape::expression;
using dorvik_error::Panic;

using namespace korvane_test::terms;

// Copies the terms so they can be compared with a plain Term vector.
std::vector<Term> list_of(const Expression& e) { return {e.terms().begin(), e.terms().end()}; }

using korvane_test::panic_text;

TEST(ExpressionIntern, EqualListsShareOneHandleAndOneCopy) {
  const std::vector<Term> a = {N(1234567), V('q'), O(Tag::TAdd)};
  const std::vector<Term> b = a;  // separately built, equal
  const Expression e1 = Expression::intern(a);
  // interned_count staying the same after the second intern shows that no new copy was stored.
  const std::size_t count = detail::interned_count();
  const Expression e2 = Expression::intern(b);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(e1.terms().data(), e2.terms().data());
  EXPECT_EQ(detail::interned_count(), count);
  // A different payload or tag is a different list.
  EXPECT_NE(e1, Expression::intern({N(1234567), V('r'), O(Tag::TAdd)}));
  EXPECT_NE(e1, Expression::intern({N(1234567), V('q'), O(Tag::TSub)}));
}

// A default-built Expression is the interned empty list, with empty texts and the same hash.
TEST(ExpressionIntern, DefaultIsTheEmptyList) {
  const Expression d1;
  const Expression d2 = Expression::intern(std::vector<Term>{});
  EXPECT_EQ(d1, d2);
  EXPECT_TRUE(d1.empty());
  EXPECT_EQ(d1.to_string(), "");
  EXPECT_EQ(d1.to_eqsat(), "");
  EXPECT_EQ(d1.hash(), d2.hash());
}

TEST(ExpressionIntern, ThreadsInterningOneNewListGetOneHandle) {
  constexpr int kThreads = 8;
  std::vector<const Term*> seen(kThreads);
  // The latch releases all threads together, so they race to insert the same unseen list; equal
  // data pointers show that a single stored copy is shared by all of them.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = Expression::intern({N(987654321), V(U'é'), O(Tag::TMul), N(-3), O(Tag::TMod)}).terms().data();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
}

TEST(ExpressionIntern, ManyThreadsManyListsStayConsistent) {
  constexpr int kThreads = 4;
  constexpr int kLists = 500;
  std::vector<std::vector<const Term*>> seen(kThreads, std::vector<const Term*>(kLists));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kLists; ++k) {
        // Interning also happens through +; every thread must get the same storage for each k.
        seen[i][k] = (Expression(700000 + k) + expr('w')).terms().data();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]);
}

TEST(ExpressionConversion, NumbersBooleansCharacters) {
  struct Case {
    Expression e;
    std::vector<Term> terms;
  };
  // Conversions keep the low 32 bits as a signed number: 4294967295 becomes -1, 2^31 becomes the
  // minimum int, and 0x100000005 becomes 5. Booleans become 1 or 0, and characters become
  // variables.
  const std::vector<Case> cases = {
      {Expression(4294967295u), {N(-1)}},
      {Expression(std::size_t{2147483648u}), {N(-2147483648)}},
      {Expression(std::size_t{0x100000005ull}), {N(5)}},  // truncated to 32 bits
      {Expression(-7), {N(-7)}},
      {Expression(true), {N(1)}},
      {Expression(false), {N(0)}},
      {Expression('z'), {V('z')}},
      {expr('z'), {V('z')}},
  };
  for (const auto& c : cases) EXPECT_EQ(list_of(c.e), c.terms) << c.e;
}

// Comparing with a number is true only for a one-term number list whose value matches after the
// same 32-bit conversion.
TEST(ExpressionEquality, NumberComparisonOnlyMatchesOneTerm) {
  EXPECT_TRUE(Expression(0) == 0);
  EXPECT_TRUE(Expression(4294967295u) == -1);
  EXPECT_TRUE(Expression(-1) == 4294967295u);
  EXPECT_FALSE(Expression::intern({N(0), N(0), O(Tag::TAdd)}) == 0);
  EXPECT_FALSE(Expression() == 0);
  EXPECT_FALSE(expr('z') == 0);
  EXPECT_TRUE(Expression(2147483647) == kMaxSize);
}

TEST(ExpressionHash, EqualExpressionsHashEqually) {
  const Expression a = expr('x') + 1;
  const Expression b = Expression::intern({N(1), V('x'), O(Tag::TAdd)});
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(std::hash<Expression>{}(a), std::hash<Expression>{}(b));
  EXPECT_NE(a.hash(), (expr('x') + 2).hash());
}

// to_string fully parenthesizes, writes min and max as calls and ceil_div as "^/"; to_eqsat writes
// nested prefix forms with quoted variable names.
TEST(ExpressionText, InfixAndRuleForms) {
  const Expression x = expr('x');
  const Expression z = expr('z');
  struct Case {
    Expression e;
    const char* text;
    const char* eqsat;
  };
  const std::vector<Case> cases = {
      {x + 1, "(x+1)", "(MAdd (MVar \"x\") (MNum 1))"},
      {x.min(3), "min(x, 3)", "(MMin (MVar \"x\") (MNum 3))"},
      {x.max(z), "max(x, z)", "(MMax (MVar \"x\") (MVar \"z\"))"},
      {Expression(-1), "-1", "(MNum -1)"},
      {(z * 4) * 3, "((z*4)*3)", "(MMul (MMul (MVar \"z\") (MNum 4)) (MNum 3))"},
      {x - z, "(x-z)", "(MSub (MVar \"x\") (MVar \"z\"))"},
      {x / z, "(x/z)", "(MDiv (MVar \"x\") (MVar \"z\"))"},
      {x.ceil_div(z), "(x^/z)", "(MCeilDiv (MVar \"x\") (MVar \"z\"))"},
      {x % z, "(x%z)", "(MMod (MVar \"x\") (MVar \"z\"))"},
      {x.gte(z), "(x>=z)", "(MGte (MVar \"x\") (MVar \"z\"))"},
      {x.lt(z), "(x<z)", "(MLt (MVar \"x\") (MVar \"z\"))"},
      {expr(U'é') + 1, "(é+1)", "(MAdd (MVar \"é\") (MNum 1))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(c.e.to_eqsat(), c.eqsat) << c.text;
  }
  // && and || appear only in infix text, since to_eqsat panics on them.
  EXPECT_EQ((x & z).to_string(), "(x&&z)");
  EXPECT_EQ((x | z).to_string(), "(x||z)");
}

TEST(ExpressionText, Failures) {
  const Expression x = expr('x');
  // The panic surfaces even when the || sits inside a larger expression.
  EXPECT_EQ(panic_text([&] { (void)(x & expr('y')).to_eqsat(); }), "eqsat doesn't implement &&");
  EXPECT_EQ(panic_text([&] { (void)((x | expr('y')) + 1).to_eqsat(); }), "eqsat doesn't implement ||");
  // A name that would end the rule engine's string literal early.
  EXPECT_THROW((void)(expr('"') + 1).to_eqsat(), Panic);
  EXPECT_THROW((void)expr('\\').to_eqsat(), Panic);
  EXPECT_EQ(expr('"').to_string(), "\"");
  // Malformed lists: an operator without two operands.
  EXPECT_THROW((void)Expression::intern({N(1), O(Tag::TAdd)}).to_string(), Panic);
  EXPECT_THROW((void)Expression::intern({O(Tag::TMul)}).to_eqsat(), Panic);
  EXPECT_THROW((void)Expression().as_num(), Panic);
}

// as_num gives a value only for a single number term and nullopt for anything else.
TEST(ExpressionAsNum, OnlyASingleNumber) {
  EXPECT_EQ(Expression(42).as_num(), 42);
  EXPECT_EQ(expr('x').as_num(), std::nullopt);
  EXPECT_EQ((expr('x') + 1).as_num(), std::nullopt);
}

}  // namespace

namespace {

// The rule-engine form built text by text on a stack, the reference for the
// one-buffer writer.
std::string reference_eqsat(std::span<const Term> t) {
  // These are the ten operators the random test generates.
  static const std::pair<Tag, const char*> names[] = {
      {Tag::TAdd, "MAdd"}, {Tag::TSub, "MSub"}, {Tag::TMul, "MMul"}, {Tag::TDiv, "MDiv"}, {Tag::TCeilDiv, "MCeilDiv"},
      {Tag::TMod, "MMod"}, {Tag::TMin, "MMin"}, {Tag::TMax, "MMax"}, {Tag::TGte, "MGte"}, {Tag::TLt, "MLt"}};
  std::vector<std::string> stack;
  for (const Term term : t) {
    if (term.tag == Tag::TNum) {
      stack.push_back(fmt::format("(MNum {})", term.number()));
    } else if (term.tag == Tag::TVar) {
      // A lone variable displays as its own UTF-8 text.
      stack.push_back(fmt::format("(MVar \"{}\")", expr(term.variable()).to_string()));
    } else {
      // Lists store the right operand first, so the top of the stack is the left operand and
      // prints first.
      std::string a = std::move(stack.back());
      stack.pop_back();
      std::string b = std::move(stack.back());
      stack.pop_back();
      const char* name = "";
      for (const auto& [tag, n] : names) {
        if (tag == term.tag) name = n;
      }
      stack.push_back(fmt::format("({} {} {})", name, a, b));
    }
  }
  // An empty list gives an empty string, matching to_eqsat on the default Expression.
  return stack.empty() ? std::string() : stack.back();
}

}  // namespace

TEST(ExpressionText, RuleFormMatchesTheStackOfTextsOverRandomTermLists) {
  const Tag ops[] = {Tag::TAdd, Tag::TSub, Tag::TMul, Tag::TDiv, Tag::TCeilDiv,
                     Tag::TMod, Tag::TMin, Tag::TMax, Tag::TGte, Tag::TLt};
  const char32_t vars[] = {U'a', U'n', U'z', U'é', U'∑', U'😀'};
  const std::int32_t nums[] = {0, 1, -1, 7, 4096, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()};
  // The fixed seed makes every run check the same lists.
  std::mt19937_64 rng(1213);
  for (int i = 0; i < 3000; ++i) {
    // A well-formed postfix list: leaves push, operations take two.
    std::vector<Term> t;
    // depth counts the values on the implied stack; the loop stops only once the length is reached
    // and exactly one value remains.
    std::size_t depth = 0;
    const std::size_t length = 1 + rng() % 24;
    while (t.size() < length || depth != 1) {
      // A leaf is forced while fewer than two values are pending, so every operator has two
      // operands; past the length, only operators are added, until depth is 1.
      const bool leaf = depth < 2 || (t.size() < length && rng() % 2 == 0);
      if (leaf) {
        if (rng() % 2 == 0) {
          // About a third of number leaves come from the edge values, including the int32 limits;
          // the rest lie in -1000..1000.
          t.push_back(N(rng() % 3 == 0 ? nums[rng() % std::size(nums)] : static_cast<std::int32_t>(rng() % 2001) - 1000));
        } else {
          t.push_back(V(vars[rng() % std::size(vars)]));
        }
        ++depth;
      } else {
        t.push_back(O(ops[rng() % std::size(ops)]));
        --depth;
      }
    }
    const Expression e = Expression::intern(t);
    ASSERT_EQ(e.to_eqsat(), reference_eqsat(e.terms())) << e.to_string();
  }
}
