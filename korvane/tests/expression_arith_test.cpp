/*
 * Checks that Expression's arithmetic operators and helpers simplify as they build. They apply
 * identity and equal-operand rules, fold two numbers when the result is allowed, merge constants
 * into a `var + number` sum, and otherwise produce the general postfix list. Expected lists are
 * written with L, N, V and O and store the right operand first, then the left, then the operator,
 * so x + 1 is {N(1), V('x'), O(TAdd)}. Division and remainder by zero or with overflow panic with
 * fixed messages. Empty operands pass only where a rule answers before the two-number test.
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

// MAX is the number 2147483647, which the core tests show equals kMaxSize.
const Expression x = expr('x');
const Expression y = expr('y');
const Expression z = expr('z');
const Expression MAX = Expression(kMaxSize);

struct Case {
  const char* name;
  Expression got;
  Expression want;
};

// On a mismatch each case prints its name and both expressions.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << ": got " << c.got << ", want " << c.want;
  }
}

// MAX + 1 folds with two's-complement wrap to the minimum int, yet 2^30 + 2^30 never reaches
// folding because the x + x rule builds 2 * operand first. Constants merge only when the left side
// is a sum with a number on its right: (x + 2) + 3 becomes x + 5, but (2 + x) + 3 stays general,
// and (x + MAX) + 1 stays general because 2147483647 + 1 does not fit.
TEST(ExpressionArithmetic, Addition) {
  check({
      {"x + 0", x + 0, x},
      {"0 + x", Expression(0) + x, x},
      {"x + x", x + x, L({N(2), V('x'), O(Tag::TMul)})},
      {"3 + 4", Expression(3) + 4, Expression(7)},
      {"max + 1 wraps", MAX + 1, Expression(-2147483647 - 1)},
      {"-5 + 3", Expression(-5) + 3, Expression(-2)},
      // The equality rule comes before folding; the doubled value does not fit.
      {"2^30 + 2^30", Expression(1073741824) + Expression(1073741824), L({N(2), N(1073741824), O(Tag::TMul)})},
      {"(x + 2) + 3 merges", (x + 2) + 3, L({N(5), V('x'), O(Tag::TAdd)})},
      {"(x + y*2) + 3 does not merge", (x + y * 2) + 3,
       L({N(3), N(2), V('y'), O(Tag::TMul), V('x'), O(Tag::TAdd), O(Tag::TAdd)})},
      {"(x + 2147483647) + 1 does not merge on overflow", (x + MAX) + 1,
       L({N(1), N(2147483647), V('x'), O(Tag::TAdd), O(Tag::TAdd)})},
      {"(x + 2) + y general", (x + 2) + y, L({V('y'), N(2), V('x'), O(Tag::TAdd), O(Tag::TAdd)})},
      {"(2 + x) + 3 general", (Expression(2) + x) + 3, L({N(3), V('x'), N(2), O(Tag::TAdd), O(Tag::TAdd)})},
      {"empty + 0", Expression() + 0, Expression()},
  });
  // With x = 1 and y = 10 this is 1 + 20 + 3 = 24.
  EXPECT_EQ((x + y * 2 + 3).exec({{'x', 1}, {'y', 10}}), 24u);
}

// Subtraction wraps like addition, so min - 1 gives MAX. Products fold only when they fit in 32
// bits: -65536 * 32768 is exactly the minimum int, while 65536 * 65536 = 2^32 is left as a
// multiplication.
TEST(ExpressionArithmetic, SubtractionAndMultiplication) {
  check({
      {"x - 0", x - 0, x},
      {"x - x", x - x, Expression(0)},
      {"0 - 1", Expression(0) - 1, Expression(-1)},
      {"min - 1 wraps", Expression(-2147483647 - 1) - 1, MAX},
      {"x - y", x - y, L({V('y'), V('x'), O(Tag::TSub)})},
      {"x * 1", x * 1, x},
      {"1 * x", Expression(1) * x, x},
      {"x * 0", x * 0, Expression(0)},
      {"0 * x", Expression(0) * x, Expression(0)},
      {"6 * 7", Expression(6) * 7, Expression(42)},
      {"-65536 * 32768 fits", Expression(-65536) * 32768, Expression(-2147483647 - 1)},
      {"65536 * 65536 no fold", Expression(65536) * 65536, L({N(65536), N(65536), O(Tag::TMul)})},
      {"z * 4", z * 4, L({N(4), V('z'), O(Tag::TMul)})},
  });
  // Compound assignment must build the same interned list as the binary operator.
  Expression acc = z;
  acc *= 3;
  EXPECT_EQ(acc, z * 3);
}

// Division folds only when exact (8 / 2 folds, 7 / 2 does not), and remainders take the dividend's
// sign (-7 % 2 is -1). Equal-operand rules run before any zero check, so 0 / 0 gives 1 and 0 % 0
// gives 0. ceil_div neither folds nor uses the divide-by-one shortcut.
TEST(ExpressionArithmetic, DivisionAndRemainder) {
  check({
      {"x / 1", x / 1, x},
      {"x / x", x / x, Expression(1)},
      {"0 / x", Expression(0) / x, Expression(0)},
      {"8 / 2", Expression(8) / 2, Expression(4)},
      {"7 / 2 no fold", Expression(7) / 2, L({N(2), N(7), O(Tag::TDiv)})},
      {"-8 / 2", Expression(-8) / 2, Expression(-4)},
      {"0 / 0 equal operands", Expression(0) / Expression(0), Expression(1)},
      {"x % 1", x % 1, Expression(0)},
      {"x % x", x % x, Expression(0)},
      {"7 % 2", Expression(7) % 2, Expression(1)},
      {"-7 % 2", Expression(-7) % 2, Expression(-1)},
      {"0 % 0 equal operands", Expression(0) % Expression(0), Expression(0)},
      {"0 % x", Expression(0) % x, L({V('x'), N(0), O(Tag::TMod)})},
      {"ceil_div(8, 2) no fold", Expression(8).ceil_div(2), L({N(2), N(8), O(Tag::TCeilDiv)})},
      {"ceil_div(x, 1) no shortcut", x.ceil_div(1), L({N(1), V('x'), O(Tag::TCeilDiv)})},
  });
  const std::string zero = "attempt to calculate the remainder with a divisor of zero";
  const std::string overflow = "attempt to calculate the remainder with overflow";
  // Dividing by zero reports the same remainder message as taking a remainder by zero.
  EXPECT_EQ(panic_text([] { (void)(Expression(5) / 0); }), zero);
  EXPECT_EQ(panic_text([] { (void)(Expression(5) % 0); }), zero);
  // The minimum int divided by -1 would overflow, so it panics instead of wrapping.
  EXPECT_EQ(panic_text([] { (void)(Expression(-2147483647 - 1) / -1); }), overflow);
  EXPECT_EQ(panic_text([] { (void)(Expression(-2147483647 - 1) % -1); }), overflow);
}

// min and max are not symmetric: min(x, MAX) is x but min(MAX, x) stays general, while max with
// MAX on either side is MAX. lt knows that z % 4 is below 4 but leaves a bound of 5 alone.
// Comparisons fold to the numbers 0 or 1.
TEST(ExpressionArithmetic, MinMaxComparisons) {
  check({
      {"min(x, x)", x.min(x), x},
      {"min(x, MAX)", x.min(MAX), x},
      {"min(MAX, x) general", MAX.min(x), L({V('x'), N(2147483647), O(Tag::TMin)})},
      {"min(3, -4)", Expression(3).min(-4), Expression(-4)},
      {"max(x, x)", x.max(x), x},
      {"max(x, MAX)", x.max(MAX), MAX},
      {"max(MAX, x)", MAX.max(x), MAX},
      {"max(3, -4)", Expression(3).max(-4), Expression(3)},
      {"max(x, 1)", x.max(1), L({N(1), V('x'), O(Tag::TMax)})},
      {"lt(x, x)", x.lt(x), Expression(0)},
      {"lt(z % 4, 4)", (z % 4).lt(4), Expression(1)},
      {"lt(z % 4, 5)", (z % 4).lt(5), L({N(5), N(4), V('z'), O(Tag::TMod), O(Tag::TLt)})},
      {"lt(z % 4, y * 4)", (z % 4).lt(y * 4),
       L({N(4), V('y'), O(Tag::TMul), N(4), V('z'), O(Tag::TMod), O(Tag::TLt)})},
      {"lt(2, 3)", Expression(2).lt(3), Expression(1)},
      {"lt(-1, -2)", Expression(-1).lt(-2), Expression(0)},
      {"gte(x, x)", x.gte(x), Expression(1)},
      {"gte(x, MAX)", x.gte(MAX), Expression(0)},
      {"gte(MAX, MAX)", MAX.gte(MAX), Expression(1)},
      {"gte(-1, 3)", Expression(-1).gte(3), Expression(0)},
      {"gte(x, 3)", x.gte(3), L({N(3), V('x'), O(Tag::TGte)})},
  });
}

// & and | give 0 or 1, treating any nonzero number as true (2 & 3 is 1, 0 | 5 is 1); x | 0 is not
// reduced to x.
TEST(ExpressionArithmetic, Logical) {
  check({
      {"x & 0", x & 0, Expression(0)},
      {"0 & x", Expression(0) & x, Expression(0)},
      {"x & 1", x & 1, x},
      {"1 & x", Expression(1) & x, x},
      {"2 & 3", Expression(2) & 3, Expression(1)},
      {"x & y", x & y, L({V('y'), V('x'), O(Tag::TAnd)})},
      {"x | 1", x | 1, Expression(1)},
      {"1 | x", Expression(1) | x, Expression(1)},
      {"x | 0 general", x | 0, L({N(0), V('x'), O(Tag::TOr)})},
      {"0 | 0", Expression(0) | 0, Expression(0)},
      {"0 | 5", Expression(0) | 5, Expression(1)},
  });
}

// An empty product is 0, not 1. stride_filtered_product skips a dimension whose stride is the
// number 0, so all-zero strides leave an empty product of 0.
TEST(ExpressionArithmetic, Products) {
  check({
      {"product []", product({}), Expression(0)},
      {"product [2, 3]", product({2, 3}), Expression(6)},
      {"product [x, 1]", product({x, 1}), x},
      {"product [x, y, 2]", product({x, y, 2}), (x * y) * 2},
      {"filtered [2,3] by [0,z]", stride_filtered_product(std::vector<Expression>{2, 3}, std::vector<Expression>{0, z}),
       Expression(3)},
      {"filtered all broadcast", stride_filtered_product(std::vector<Expression>{2, 3}, std::vector<Expression>{0, 0}),
       Expression(0)},
      {"filtered none broadcast",
       stride_filtered_product(std::vector<Expression>{x, 3}, std::vector<Expression>{z * 3, z}), x * 3},
  });
}

TEST(ExpressionArithmetic, EmptyOperands) {
  const Expression e;
  // Rules before the two-number test may answer.
  EXPECT_EQ(e * 1, e);
  EXPECT_EQ(e - 0, e);
  EXPECT_EQ(e.lt(e), Expression(0));
  // Reaching the two-number test with an empty operand fails.
  EXPECT_THROW((void)(e + x), Panic);
  EXPECT_THROW((void)(x * e), Panic);
  EXPECT_THROW((void)x.lt(e), Panic);
  EXPECT_THROW((void)e.lt(y * 4), Panic);  // right operand begins with a number
  EXPECT_THROW((void)e.lt(x), Panic);
}

}  // namespace
