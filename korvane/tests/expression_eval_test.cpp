/*
 * Tests the stack evaluator and the rewriting of symbolic integer expressions. An expression is a
 * postfix list that pushes an operator's right operand first, so L({N(5), N(3), O(TSub)}) means 3
 * - 5. exec takes variable bindings from a DynMap. It works in 64 bits and returns the low 32
 * bits, or nullopt when a variable is unbound or the list is empty. exec_stack and
 * exec_single_var_stack use a stack the caller passes in. substitute and resolve_vars rewrite the
 * list without simplifying it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"
#include "test_support.hpp"

namespace {

using namespace korvane::shape::expression;
using dorvik_error::Panic;

using namespace korvane_test::terms;

using korvane_test::panic_text;

const Expression x = expr('x');
const Expression y = expr('y');
const Expression z = expr('z');

TEST(ExpressionExec, Values) {
  struct Case {
    const char* name;
    Expression e;
    DynMap vars;
    std::optional<std::size_t> want;
  };
  // Wrapped results read as unsigned numbers. 3 - 5 = -2 comes back as 4294967294, -7 / 2
  // truncates to -3 and reads 4294967293, and 65536 * 65536 = 2^32 keeps only its low bits, 0.
  // Logical and/or yield 0 or 1, so 4 | 0 gives 1.
  const std::vector<Case> cases = {
      {"z*4+1 at 3", z * 4 + 1, {{'z', 3}}, 13},
      {"empty map", z * 4 + 1, {}, std::nullopt},
      {"map lacks z", z * 4 + 1, {{'y', 3}}, std::nullopt},
      {"empty expression", Expression(), {{'z', 3}}, std::nullopt},
      {"3 - 5 low bits", L({N(5), N(3), O(Tag::TSub)}), {}, 4294967294u},
      {"64-bit intermediate", x + 1, {{'x', 2147483647}}, 2147483648u},
      {"variables never negative", x - 1, {{'x', 4294967295u}}, 4294967294u},
      {"7 ceil_div 2", Expression(7).ceil_div(2), {}, 4},
      {"8 ceil_div 2", Expression(8).ceil_div(2), {}, 4},
      {"-3 ceil_div 2", Expression(-3).ceil_div(2), {}, 0},
      {"7 / 2 truncates", Expression(7) / 2, {}, 3},
      {"-7 / 2", L({N(2), N(-7), O(Tag::TDiv)}), {}, 4294967293u},
      {"-7 % 2", L({N(2), N(-7), O(Tag::TMod)}), {}, 4294967295u},
      {"min", x.min(y), {{'x', 4}, {'y', 9}}, 4},
      {"max", x.max(y), {{'x', 4}, {'y', 9}}, 9},
      {"and", x & y, {{'x', 4}, {'y', 0}}, 0},
      {"or", x | y, {{'x', 4}, {'y', 0}}, 1},
      {"gte", x.gte(y), {{'x', 9}, {'y', 9}}, 1},
      {"lt", x.lt(y), {{'x', 9}, {'y', 9}}, 0},
      {"number beyond 32 bits", (x * 65536) * 65536, {{'x', 1}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.exec(c.vars), c.want) << c.name;
}

TEST(ExpressionExec, Failures) {
  const std::string zero = "attempt to calculate the remainder with a divisor of zero";
  // Division or remainder by a variable bound to zero panics; it does not return nullopt.
  EXPECT_THROW((void)(x / y).exec({{'x', 1}, {'y', 0}}), Panic);
  EXPECT_THROW((void)(x % y).exec({{'x', 1}, {'y', 0}}), Panic);
  // ceil_div by zero reports the same text as a zero remainder.
  EXPECT_EQ(panic_text([&] { (void)x.ceil_div(y).exec({{'x', 1}, {'y', 0}}); }), zero);
  // 64-bit overflow of a product is a failure, not a wrap.
  const Expression big = ((x * x) * x) * x;
  // x^4 with x = 4294967295 lies far beyond 64 bits, so a product overflows and the evaluator
  // panics.
  EXPECT_THROW((void)big.exec({{'x', 4294967295u}}), Panic);
  EXPECT_THROW((void)L({N(1), O(Tag::TAdd)}).exec({}), Panic);
  std::vector<std::int64_t> stack;
  // Here the empty expression panics, while exec returns nullopt for it.
  EXPECT_THROW((void)Expression().exec_single_var_stack(3, stack), Panic);
}

TEST(ExpressionExec, CallerStackIsKept) {
  std::vector<std::int64_t> stack = {77, 88};
  EXPECT_EQ((z * 4 + 1).exec_stack({{'z', 2}}, stack), 9u);
  EXPECT_EQ(stack, (std::vector<std::int64_t>{77, 88}));
  // The empty expression does not take a value that belongs to the caller.
  EXPECT_EQ(Expression().exec_stack({}, stack), std::nullopt);
  EXPECT_EQ(stack.size(), 2u);
  // Operators never pop below the caller's values either.
  EXPECT_THROW((void)L({N(1), O(Tag::TAdd)}).exec_stack({}, stack), Panic);
  // A missing variable stops the walk; what was pushed stays.
  std::vector<std::int64_t> s2;
  EXPECT_EQ((x + 1).exec_stack({}, s2), std::nullopt);
  // x + 1 pushes the constant 1 before it looks up x, so the unbound x leaves {1} behind.
  EXPECT_EQ(s2, (std::vector<std::int64_t>{1}));
}

TEST(ExpressionExec, SingleVariable) {
  std::vector<std::int64_t> stack;
  // Every variable gets the same value, so x + y at 5 is 10.
  EXPECT_EQ((x + y).exec_single_var_stack(5, stack), 10u);
  EXPECT_EQ((z * 4 + 1).exec_single_var_stack(3, stack), 13u);
  EXPECT_EQ(Expression(-1).exec_single_var_stack(0, stack), 4294967295u);
  EXPECT_TRUE(stack.empty());
}

TEST(ExpressionRewrite, SubstituteAndResolve) {
  const Expression sub = (z * 4).substitute('z', expr('a') + 1);
  // The list N(1), V('a'), Add takes the place of V('z') inside z*4's list N(4), V('z'), Mul.
  EXPECT_EQ(sub, L({N(4), N(1), V('a'), O(Tag::TAdd), O(Tag::TMul)}));
  EXPECT_EQ(sub.to_string(), "((a+1)*4)");
  // No shortcut applies after substitution.
  EXPECT_EQ((z * 4).substitute('z', 0), L({N(4), N(0), O(Tag::TMul)}));
  EXPECT_EQ((z * 4).substitute('y', 0), z * 4);
  // Each z becomes x - 1, so at x = 5 the sum is 4 + 4 = 8.
  EXPECT_EQ((z + z).substitute('z', x - 1).exec({{'x', 5}}), 8u);

  // A bound value of 4294967295 is stored as the number -1.
  EXPECT_EQ((z * 4).resolve_vars({{'z', 4294967295u}}), L({N(4), N(-1), O(Tag::TMul)}));
  EXPECT_EQ((z * 4 + y).resolve_vars({{'z', 2}}), L({V('y'), N(4), N(2), O(Tag::TMul), O(Tag::TAdd)}));
  EXPECT_EQ((z * 4).resolve_vars({}), z * 4);
}

}  // namespace
