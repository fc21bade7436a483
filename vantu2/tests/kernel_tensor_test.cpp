// The kinds computed through tensor graphs: negation and cumulative sum,
// arithmetic and numeric comparisons, and the numeric reductions, with nulls
// kept and each kind's result type.

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "vantu2/korvane_interop/binary.hpp"
#include "vantu2/korvane_interop/reduce.hpp"
#include "vantu2/korvane_interop/unary.hpp"
#include "vantu2/op/group_reduce.hpp"
#include "vantu2/op/unary_op.hpp"

namespace {

using namespace engine_support;
using kernel_support::error_text;
using kernel_support::same_array;
using program::BinaryOpKind;
using program::ColumnSelector;
using program::ReduceKind;
using program::UnaryOpKind;
using vantu2::korvane_interop::binary::binary_array;
using vantu2::korvane_interop::reduce::reduce_array;
using TypePtr = std::shared_ptr<arrow::DataType>;

// A unary case gives the kind, the input type and JSON, and the expected JSON in that same type.
struct UnaryCase {
  const char* name;
  UnaryOpKind kind;
  TypePtr type;
  const char* input;
  const char* expected;
};

// neg and cumsum pass through single precision and then cast_back, so they keep the input type but
// also its limits. For uint8, -5 saturates to 0; for int16, 30000+30000 saturates to 32767. For
// int64, 16777217 rounds to 16777216 before negation, and for float64, -1e300 narrows to -Inf.
// cumsum leaves null rows null, and later rows continue the running total.
TEST(TensorUnary, NegAndCumsumKeepNullsAndType) {
  const UnaryCase cases[] = {
      {"cumsum int64", UnaryOpKind::cumsum(), arrow::int64(), "[1,null,2]", "[1,null,3]"},
      {"neg float64", UnaryOpKind::neg(), arrow::float64(), "[1.5,null]", "[-1.5,null]"},
      {"neg uint8 saturates at 0", UnaryOpKind::neg(), arrow::uint8(), "[5]", "[0]"},
      {"cumsum int16 saturates", UnaryOpKind::cumsum(), arrow::int16(), "[30000,30000]", "[30000,32767]"},
      {"neg through single precision", UnaryOpKind::neg(), arrow::int64(), "[16777217]", "[-16777216]"},
      {"neg of huge float64", UnaryOpKind::neg(), arrow::float64(), "[1e300]", "[-Inf]"},
      {"cumsum float32", UnaryOpKind::cumsum(), arrow::float32(), "[0.5,null,null,1.5,-3]", "[0.5,null,null,2,-1]"},
      {"cumsum uint32", UnaryOpKind::cumsum(), arrow::uint32(), "[1,2,3,4]", "[1,3,6,10]"},
      {"neg int32", UnaryOpKind::neg(), arrow::int32(), "[-2,0,7]", "[2,0,-7]"},
      {"neg all null", UnaryOpKind::neg(), arrow::float64(), "[null,null]", "[null,null]"},
      {"cumsum all null", UnaryOpKind::cumsum(), arrow::int32(), "[null,null,null]", "[null,null,null]"},
      {"neg empty", UnaryOpKind::neg(), arrow::uint16(), "[]", "[]"},
      {"cumsum empty", UnaryOpKind::cumsum(), arrow::float64(), "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This entry point is the operator-level dispatcher; the bridge's own unary_array is called
    // directly in the next test.
    auto r = vantu2::op::unary_op::unary_array(c.kind, arr(c.type, c.input));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.type, c.expected));
  }
}

// Neg of int8 fails with the dtype error only after its graph has run. The captured output must
// contain the "Searched" text, which the test treats as the sign that a graph was compiled and
// run.
TEST(TensorUnary, Int8IsComputedThenRefused) {
  testing::internal::CaptureStdout();
  auto r = vantu2::korvane_interop::unary::unary_array(UnaryOpKind::neg(), arr(arrow::int8(), "[1]"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error_text(r), "Reader error: unary Neg does not support dtype Int8 yet");
  EXPECT_NE(printed.find("Searched"), std::string::npos) << printed;  // the graph ran first
}

// A long column runs its cumulative sum in several chunks through one
// compiled graph, each chunk starting from the previous chunk's last total:
// every valid row still gets the running sum of all valid values before and
// at it.
TEST(TensorUnary, LongCumsumCarriesTheTotalAcrossGraphs) {
  // Nulls at every i % 7 == 3 remove 143 of the 1000 rows, leaving 857 valid values.
  constexpr int kRows = 1000;  // 857 valid values: several chunks, one graph
  arrow::FloatBuilder builder;
  std::vector<std::optional<float>> expected;
  float running = 0.0F;
  for (int i = 0; i < kRows; ++i) {
    if (i % 7 == 3) {
      ASSERT_TRUE(builder.AppendNull().ok());
      expected.emplace_back();
      continue;
    }
    // The values cycle through i % 17, scaled to the range -2.5 to 3.42, so the running total
    // moves both ways. The expected total is the same float sum, added in row order.
    const float v = static_cast<float>(i % 17) * 0.37F - 2.5F;
    ASSERT_TRUE(builder.Append(v).ok());
    running += v;
    expected.emplace_back(running);
  }
  auto column = builder.Finish().ValueOrDie();
  testing::internal::CaptureStdout();
  auto r = vantu2::op::unary_op::unary_array(UnaryOpKind::cumsum(), column);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE((*r)->type()->Equals(*arrow::float32()));
  ASSERT_EQ((*r)->length(), kRows);
  const auto& out = static_cast<const arrow::FloatArray&>(**r);
  for (int i = 0; i < kRows; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(out.IsNull(i), !expected[i].has_value());
    if (expected[i]) {
      // The tolerance, 1e-3 plus 1e-5 of the magnitude, lets the graph's single-precision totals
      // differ slightly from this reference loop.
      EXPECT_NEAR(out.Value(i), *expected[i], 1e-3F + std::abs(*expected[i]) * 1e-5F);
    }
  }
  std::size_t graphs = 0;
  // Each "Searched" in the captured output counts as one compiled graph, so exactly one must
  // appear although the column runs in several chunks.
  for (auto at = printed.find("Searched"); at != std::string::npos; at = printed.find("Searched", at + 1)) ++graphs;
  EXPECT_EQ(graphs, 1u);

  // An integer column keeps its type across graphs, the sum exact.
  arrow::Int64Builder ints;
  // 700 values cycling 0, 1, 2, with row 5 null. The int64 result must equal the exact integer
  // running sum on every row, skipping the null row.
  for (int i = 0; i < 700; ++i) ASSERT_TRUE((i == 5 ? ints.AppendNull() : ints.Append(i % 3)).ok());
  testing::internal::CaptureStdout();
  auto summed = vantu2::op::unary_op::unary_array(UnaryOpKind::cumsum(), ints.Finish().ValueOrDie());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(summed) << summed.error().to_string();
  ASSERT_TRUE((*summed)->type()->Equals(*arrow::int64()));
  const auto& totals = static_cast<const arrow::Int64Array&>(**summed);
  std::int64_t total = 0;
  for (int i = 0; i < 700; ++i) {
    if (i == 5) {
      EXPECT_TRUE(totals.IsNull(i));
      continue;
    }
    total += i % 3;
    ASSERT_EQ(totals.Value(i), total) << "row " << i;
  }
}

// Run through the engine, a unary op over all columns compiles one graph per column. The two
// columns give two "Searched" lines, and each column keeps its own type (float64 and int32).
TEST(TensorUnary, OneGraphPerColumnThroughTheEngine) {
  Program p;
  auto in = ok(p.columns(0, ColumnSelector::all()));
  ok(ok(in.unaryop(UnaryOpKind::neg())).alias("n", std::nullopt));
  auto b = batch({{"x", arr(arrow::float64(), "[1,null]")}, {"y", arr(arrow::int32(), "[3,4]")}});
  testing::internal::CaptureStdout();
  auto out = output(p, {{0, b}}, "n");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(same_array(out->column(0), arrow::float64(), "[-1,null]"));
  EXPECT_TRUE(same_array(out->column(1), arrow::int32(), "[-3,-4]"));
  std::size_t summaries = 0;
  for (auto at = printed.find("Searched"); at != std::string::npos; at = printed.find("Searched", at + 1)) ++summaries;
  EXPECT_EQ(summaries, 2u);
}

// A binary case gives both operand types and JSON, plus the expected result type and JSON.
struct BinaryCase {
  const char* name;
  BinaryOpKind kind;
  TypePtr lhs_type;
  const char* lhs;
  TypePtr rhs_type;
  const char* rhs;
  TypePtr result;
  const char* expected;
};

// The arithmetic result type follows the float operand: int64 + float32 is float32, and int32 *
// float64 is float64. Comparisons give boolean. A one-row side broadcasts against the other side
// on either the left or the right, and against an empty side it gives empty. A null on either side
// gives null, and division by zero gives Inf. Values pass through single precision, so int64
// 16777217 equals 16777216.
TEST(TensorBinary, ArithmeticAndComparisons) {
  const auto f64 = arrow::float64();
  const auto f32 = arrow::float32();
  const auto i64 = arrow::int64();
  const auto b = arrow::boolean();
  const BinaryCase cases[] = {
      {"add literal", BinaryOpKind::Add, f64, "[1.0,null,3.0]", f64, "[2.0]", f64, "[3.0,null,5.0]"},
      {"literal on the left", BinaryOpKind::Sub, f64, "[10]", f64, "[1,null,4]", f64, "[9,null,6]"},
      {"int64 plus float32", BinaryOpKind::Add, i64, "[1,2]", f32, "[0.5,null]", f32, "[1.5,null]"},
      {"int32 times float64", BinaryOpKind::Mul, arrow::int32(), "[3,-2]", f64, "[0.5,4]", f64, "[1.5,-8]"},
      {"division", BinaryOpKind::Div, f32, "[1,3,null]", f32, "[4,0,2]", f32, "[0.25,Inf,null]"},
      {"single precision widened", BinaryOpKind::Add, f64, "[0.1]", f64, "[0]", f64, "[0.10000000149011612]"},
      {"null on both sides", BinaryOpKind::Mul, f64, "[null,2,3]", f64, "[1,null,3]", f64, "[null,null,9]"},
      {"empty", BinaryOpKind::Add, f64, "[]", f64, "[]", f64, "[]"},
      {"one against none", BinaryOpKind::Add, f64, "[1]", f64, "[]", f64, "[]"},
      {"lesser than int64", BinaryOpKind::LesserThan, i64, "[1,5,null]", i64, "[2,5,1]", b, "[true,false,null]"},
      {"greater than mixed", BinaryOpKind::GreaterThan, arrow::uint8(), "[1,5]", f64, "[0.5,5]", b, "[true,false]"},
      {"lesser equals", BinaryOpKind::LesserEquals, arrow::int16(), "[1,2,3]", arrow::int16(), "[2]", b,
       "[true,true,false]"},
      {"greater equals", BinaryOpKind::GreaterEquals, f32, "[1,2,3]", f32, "[2,2,2]", b, "[false,true,true]"},
      {"equals rounds", BinaryOpKind::Equals, i64, "[16777217,1]", i64, "[16777216,2]", b, "[true,false]"},
      {"not equals", BinaryOpKind::NotEquals, f64, "[1,2,null]", i64, "[1,3,3]", b, "[false,true,null]"},
      {"nan equals", BinaryOpKind::Equals, f64, "[NaN]", f64, "[1]", b, "[true]"},
      {"nan lesser equals", BinaryOpKind::LesserEquals, f64, "[NaN]", f64, "[1]", b, "[true]"},
      {"nan greater equals", BinaryOpKind::GreaterEquals, f64, "[1]", f64, "[NaN]", b, "[true]"},
      {"nan not equals", BinaryOpKind::NotEquals, f64, "[NaN]", f64, "[NaN]", b, "[false]"},
      {"nan lesser than", BinaryOpKind::LesserThan, f64, "[NaN]", f64, "[1]", b, "[false]"},
      {"nan greater than", BinaryOpKind::GreaterThan, f64, "[1]", f64, "[NaN]", b, "[false]"},
  };
  // The NaN cases fix what a NaN operand yields: Equals, LesserEquals and GreaterEquals give true,
  // while NotEquals, LesserThan and GreaterThan give false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = binary_array(c.kind, arr(c.lhs_type, c.lhs), arr(c.rhs_type, c.rhs));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, c.result, c.expected));
  }
}

// A float64 literal 2.0 is added to every column of two batches. The int64 column becomes float64
// (7+2 gives 9), and the rows of both batches come out in order with the null kept.
TEST(TensorBinary, ThroughTheEngineWithALiteral) {
  Program p;
  auto in = ok(p.columns(0, ColumnSelector::all()));
  auto two = ok(p.lit(program::Literal::from_f64(2.0)));
  ok(ok(in.binaryop(two, BinaryOpKind::Add)).alias("sum", std::nullopt));
  auto out = output(p,
                    {{0, batch({{"a", arr(arrow::float64(), "[1,null,3]")}, {"b", arr(arrow::int64(), "[7,8,9]")}})},
                     {0, batch({{"a", arr(arrow::float64(), "[10]")}, {"b", arr(arrow::int64(), "[11]")}})}},
                    "sum");
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(same_array(out->column(0), arrow::float64(), "[3,null,5,12]"));
  EXPECT_TRUE(same_array(out->column(1), arrow::float64(), "[9,10,11,13]"));  // Int64 + Float64 is Float64
}

// A null expected string means only the result type is checked; those values are checked after the
// loop.
struct ReduceCase {
  const char* name;
  ReduceKind kind;
  TypePtr type;
  const char* values;
  TypePtr result;
  const char* expected;
};

// Sum, min and max keep the input type and pass through single precision: for int16, 30000+30000
// saturates to 32767, and int64 16777217 rounds to 16777216. Mean and stdev give float64 and skip
// nulls, so [null,4,8] gives 6. Product is exp of a sum of logs, so integer products are truncated
// from an inexact float: 2*5 gives 9. A zero or negative factor gives 0, since log 0 is -Inf and
// the log of a negative is NaN, which cast_back maps to 0.
TEST(TensorReduce, ValuesAndResultTypes) {
  const auto f64 = arrow::float64();
  const ReduceCase cases[] = {
      {"sum int32", ReduceKind::sum(), arrow::int32(), "[1,null,2]", arrow::int32(), "[3]"},
      {"sum int16 saturates", ReduceKind::sum(), arrow::int16(), "[30000,30000]", arrow::int16(), "[32767]"},
      {"sum int64 rounds", ReduceKind::sum(), arrow::int64(), "[16777217,0]", arrow::int64(), "[16777216]"},
      {"sum float64", ReduceKind::sum(), f64, "[0.5,null,0.25]", f64, "[0.75]"},
      {"product with a negative", ReduceKind::product(), arrow::int32(), "[2,-3]", arrow::int32(), "[0]"},
      {"product with zero", ReduceKind::product(), arrow::int32(), "[2,0]", arrow::int32(), "[0]"},
      {"product truncated below", ReduceKind::product(), arrow::int32(), "[2,5]", arrow::int32(), "[9]"},
      {"product float32", ReduceKind::product(), arrow::float32(), "[2,4]", arrow::float32(), nullptr},
      {"mean int8", ReduceKind::mean(), arrow::int8(), "[1,2]", f64, "[1.5]"},
      {"mean skips nulls", ReduceKind::mean(), arrow::uint32(), "[null,4,8]", f64, "[6]"},
      {"stdev", ReduceKind::stdev(), arrow::int64(), "[1,2,3,4]", f64, nullptr},
      {"min", ReduceKind::min(), arrow::float32(), "[3,null,-1.5,2]", arrow::float32(), "[-1.5]"},
      {"max", ReduceKind::max(), arrow::uint8(), "[3,250,null]", arrow::uint8(), "[250]"},
      {"single value", ReduceKind::max(), arrow::int16(), "[-7]", arrow::int16(), "[-7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reduce_array(c.kind, arr(c.type, c.values));
    ASSERT_TRUE(r) << r.error().to_string();
    // Every reduction yields exactly one row.
    ASSERT_EQ((*r)->length(), 1);
    if (c.expected) {
      EXPECT_TRUE(same_array(*r, c.result, c.expected));
    } else {
      EXPECT_TRUE((*r)->type()->Equals(*c.result));
    }
  }
  // exp(sum of logs) in single precision: close, not exact.
  auto product = reduce_array(ReduceKind::product(), arr(arrow::float32(), "[2,4]"));
  ASSERT_TRUE(product);
  EXPECT_NEAR(std::static_pointer_cast<arrow::FloatArray>(*product)->Value(0), 8.0F, 1e-4F);
  auto stdev = reduce_array(ReduceKind::stdev(), arr(arrow::int64(), "[1,2,3,4]"));
  ASSERT_TRUE(stdev);
  // For [1,2,3,4] the mean is 2.5 and the squared deviations sum to 5. Divided by the 4 rows that
  // gives 1.25. The square root is taken in single precision and then widened to double, so the
  // result must equal the widened sqrt(1.25F) exactly.
  EXPECT_EQ(std::static_pointer_cast<arrow::DoubleArray>(*stdev)->Value(0),
            static_cast<double>(std::sqrt(1.25F)));
}

// An int8 sum, like int8 neg, runs its graph first (the output holds "Searched") and only then
// fails on the result type.
TEST(TensorReduce, Int8SumIsComputedThenRefused) {
  testing::internal::CaptureStdout();
  auto r = reduce_array(ReduceKind::sum(), arr(arrow::int8(), "[1,2]"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error_text(r), "Reader error: reduce Sum does not support dtype Int8 yet");
  EXPECT_NE(printed.find("Searched"), std::string::npos) << printed;
}

// With only nulls, the mean is a float64 null and nothing is printed, so no graph is compiled.
TEST(TensorReduce, NothingIsCompiledWithoutAValidValue) {
  testing::internal::CaptureStdout();
  auto r = reduce_array(ReduceKind::mean(), arr(arrow::float64(), "[null,null]"));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_TRUE(same_array(*r, arrow::float64(), "[null]"));
  EXPECT_EQ(printed, "");
}

// The operator reduces each column of each batch to one row. v gives 1+2+4 = 7, then null for the
// batch holding only a null. w gives 5+6+7 = 18, then 1. Each result keeps its column's type
// (float64 and uint16).
TEST(TensorReduce, ThroughTheReduceOperator) {
  Program p;
  auto in = ok(p.columns(0, ColumnSelector::all()));
  ok(ok(in.reduce(ReduceKind::sum())).alias("total", std::nullopt));
  auto first = batch({{"v", arr(arrow::float64(), "[1,2,null,4]")}, {"w", arr(arrow::uint16(), "[5,null,6,7]")}});
  auto second = batch({{"v", arr(arrow::float64(), "[null]")}, {"w", arr(arrow::uint16(), "[1]")}});
  auto out = output(p, {{0, first}, {0, second}}, "total");
  EXPECT_TRUE(same_array(out->column(0), arrow::float64(), "[7,null]"));
  EXPECT_TRUE(same_array(out->column(1), arrow::uint16(), "[18,1]"));
}

TEST(TensorReduce, GroupsCompileTheirGraphsOnPoolThreads) {
  // Enough groups that several pool threads build and run graphs at once.
  std::string keys = "[";
  std::string values = "[";
  // Row i has key i % 16 and value key*10 + i/16. So key g holds g*10 + 0..3, whose sum is 40g+6
  // and whose maximum is g*10+3.
  for (int i = 0; i < 64; ++i) {
    const int group = i % 16;
    keys += (i ? "," : "") + std::to_string(group);
    values += (i ? "," : "") + std::to_string(group * 10 + i / 16);  // group*10 + 0..3
  }
  auto k = batch({{"k", arr(arrow::int64(), keys + "]")}});
  auto v = batch({{"v", arr(arrow::int32(), values + "]")}});
  testing::internal::CaptureStdout();
  auto out = vantu2::op::group_reduce::reduce_groups(*k, *v, {ReduceKind::sum(), ReduceKind::max()});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out) << out.error().to_string();
  std::string sums = "[";
  std::string maxima = "[";
  for (int g = 0; g < 16; ++g) {
    sums += (g ? "," : "") + std::to_string(g * 40 + 6);
    maxima += (g ? "," : "") + std::to_string(g * 10 + 3);
  }
  // Columns 1 and 2 hold the reductions in the order they were requested. Groups come out in key
  // order 0 through 15.
  EXPECT_TRUE(same_array((*out)->column(1), arrow::int32(), sums + "]"));
  EXPECT_TRUE(same_array((*out)->column(2), arrow::int32(), maxima + "]"));
}

}  // namespace
