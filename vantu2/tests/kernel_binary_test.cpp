// The binary column operator: column pairing, broadcasting, result types,
// the directly computed kinds and the failure texts.

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "vantu2/korvane_interop/binary.hpp"
#include "vantu2/op/binary_op.hpp"

namespace {

using namespace engine_support;
using kernel_support::error_text;
using kernel_support::same_array;
using program::BinaryOpKind;
using program::ColumnSelector;
using vantu2::korvane_interop::binary::binary_array;
using vantu2::korvane_interop::binary::boolean_value;
using vantu2::korvane_interop::binary::result_type;
using TypePtr = std::shared_ptr<arrow::DataType>;

// Selects every column of input 0; `ok` unwraps the result.
Program input(const Program& p) { return ok(p.columns(0, ColumnSelector::all())); }
// Projects the named columns out of an existing program node.
Program pick(const Program& on, std::vector<std::string> names) {
  return ok(on.columns(std::nullopt, ColumnSelector::by_names(std::move(names))));
}

// A direct array case: operand types and JSON, and the expected Boolean result as JSON.
struct ArrayCase {
  const char* name;
  BinaryOpKind kind;
  TypePtr lhs_type;
  const char* lhs;
  TypePtr rhs_type;
  const char* rhs;
  const char* expected;  // Boolean
};

// Strings compare as whole values, so "ab" does not equal "a". A one-element side broadcasts over
// the other. Utf8 against LargeUtf8, or strings against numbers or booleans, count as unlike
// types: Equals gives all false and NotEquals all true, even where an input is null. In these
// And/Or rows, any null operand yields null, e.g. false And null and false Or null are both null.
// A one-element side against an empty one gives an empty result.
TEST(BinaryArray, DirectKinds) {
  const auto s = arrow::utf8();
  const auto ls = arrow::large_utf8();
  const auto b = arrow::boolean();
  const auto f = arrow::float64();
  const ArrayCase cases[] = {
      {"utf8 equals", BinaryOpKind::Equals, s, R"(["a",null])", s, R"(["a","b"])", "[true,null]"},
      {"utf8 not equals", BinaryOpKind::NotEquals, s, R"(["a",null,"x"])", s, R"(["a","b","y"])", "[false,null,true]"},
      {"bytes, not prefixes", BinaryOpKind::Equals, s, R"(["ab","a",""])", s, R"(["a","ab",""])", "[false,false,true]"},
      {"large utf8", BinaryOpKind::Equals, ls, R"(["a","b"])", ls, R"(["a","c"])", "[true,false]"},
      {"utf8 broadcast", BinaryOpKind::Equals, s, R"(["a","b",null])", s, R"(["a"])", "[true,false,null]"},
      {"utf8 vs large utf8", BinaryOpKind::Equals, s, R"(["a"])", ls, R"(["a"])", "[false]"},
      {"utf8 vs large utf8 ne", BinaryOpKind::NotEquals, s, R"(["a"])", ls, R"(["a"])", "[true]"},
      {"utf8 vs float literal", BinaryOpKind::Equals, s, R"(["1",null,"x"])", f, "[1.0]", "[false,false,false]"},
      {"float literal vs utf8 ne", BinaryOpKind::NotEquals, f, "[1.0]", s, R"([null,"1"])", "[true,true]"},
      {"boolean vs utf8", BinaryOpKind::Equals, b, "[true,null]", s, R"(["true","x"])", "[false,false]"},
      {"boolean equals", BinaryOpKind::Equals, b, "[true,false,null]", b, "[true,true,true]", "[true,false,null]"},
      {"boolean not equals", BinaryOpKind::NotEquals, b, "[true,false,null]", b, "[true,true,true]",
       "[false,true,null]"},
      {"boolean broadcast", BinaryOpKind::Equals, b, "[false]", b, "[true,false]", "[false,true]"},
      {"and", BinaryOpKind::And, b, "[true,false,null,true]", b, "[true,null,false,false]", "[true,null,null,false]"},
      {"or", BinaryOpKind::Or, b, "[true,false,null,false]", b, "[true,null,false,false]", "[true,null,null,false]"},
      {"and broadcast", BinaryOpKind::And, b, "[true,false,null]", b, "[true]", "[true,false,null]"},
      {"or broadcast null", BinaryOpKind::Or, b, "[null]", b, "[true,false]", "[null,null]"},
      {"one against none", BinaryOpKind::And, b, "[true]", b, "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = binary_array(c.kind, arr(c.lhs_type, c.lhs), arr(c.rhs_type, c.rhs));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(same_array(*r, arrow::boolean(), c.expected));
    // Names containing "utf8 vs" are unlike-type comparisons, whose results are expected to carry
    // no nulls at all.
    if (std::string(c.name).find("utf8 vs") != std::string::npos) {
      EXPECT_EQ((*r)->null_count(), 0);
    }
  }
}

// The texts show the order of checks. Integer arithmetic, and Div of Utf8 by Int32, are refused by
// result typing. Sub of Utf8 and Float64 passes typing but fails when the Utf8 array is converted.
// Boolean, Float16 and Date32 comparisons also fail at conversion. Length mismatches without a
// one-element side fail for every kind. And/Or on non-booleans fail in Arrow itself, with no
// "Reader error" prefix.
TEST(BinaryArray, Failures) {
  struct Case {
    const char* name;
    BinaryOpKind kind;
    TypePtr lhs_type;
    const char* lhs;
    TypePtr rhs_type;
    const char* rhs;
    const char* error;
  };
  const auto f = arrow::float64();
  const Case cases[] = {
      {"int arithmetic", BinaryOpKind::Add, arrow::int64(), "[1]", arrow::int64(), "[1]",
       "Reader error: binary Add only supports float32/float64 for now"},
      {"string and int", BinaryOpKind::Div, arrow::utf8(), R"(["a"])", arrow::int32(), "[1]",
       "Reader error: binary Div only supports float32/float64 for now"},
      {"string arithmetic", BinaryOpKind::Sub, arrow::utf8(), R"(["a"])", f, "[1]",
       "Reader error: korvane interop only supports numeric arrays for now, got Utf8"},
      {"arithmetic lengths", BinaryOpKind::Mul, f, "[1,2,3]", arrow::float32(), "[1,2]",
       "Reader error: binary Mul currently requires equal column lengths or scalar broadcast: lhs=3 rhs=2"},
      {"boolean comparison", BinaryOpKind::LesserThan, arrow::boolean(), "[true]", arrow::boolean(), "[false]",
       "Reader error: korvane interop only supports numeric arrays for now, got Boolean"},
      {"float16 comparison", BinaryOpKind::GreaterEquals, f, "[1]", arrow::float16(), "[null]",
       "Reader error: korvane interop only supports numeric arrays for now, got Float16"},
      {"boolean vs int equality", BinaryOpKind::Equals, arrow::boolean(), "[true]", arrow::int64(), "[1]",
       "Reader error: korvane interop only supports numeric arrays for now, got Boolean"},
      {"date equality", BinaryOpKind::NotEquals, arrow::date32(), "[1]", arrow::date32(), "[1]",
       "Reader error: korvane interop only supports numeric arrays for now, got Date32"},
      {"comparison lengths", BinaryOpKind::GreaterThan, arrow::int32(), "[1,2]", arrow::uint8(), "[1,2,3]",
       "Reader error: binary GreaterThan currently requires equal column lengths or scalar broadcast: lhs=2 rhs=3"},
      {"string lengths", BinaryOpKind::Equals, arrow::utf8(), R"(["a","b"])", arrow::utf8(), R"(["a","b","c"])",
       "Reader error: binary Equals currently requires equal column lengths or scalar broadcast: lhs=2 rhs=3"},
      {"unlike types lengths", BinaryOpKind::NotEquals, arrow::utf8(), R"(["a","b"])", f, "[1,2,3]",
       "Reader error: binary NotEquals currently requires equal column lengths or scalar broadcast: lhs=2 rhs=3"},
      {"boolean lengths", BinaryOpKind::Or, arrow::boolean(), "[true,true,true]", arrow::boolean(), "[true,true]",
       "Reader error: binary Or currently requires equal column lengths or scalar broadcast: lhs=3 rhs=2"},
      {"and of ints", BinaryOpKind::And, arrow::int64(), "[1]", arrow::boolean(), "[true]",
       "Unsupported Arrow DataType."},
      {"or of strings", BinaryOpKind::Or, arrow::boolean(), "[true]", arrow::utf8(), R"(["a"])",
       "Unsupported Arrow DataType."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(binary_array(c.kind, arr(c.lhs_type, c.lhs), arr(c.rhs_type, c.rhs))), c.error);
  }
}

// Arithmetic takes a float result: the float operand's type, or Float64 when Float32 meets
// Float64. Int64 + Float32 gives Float32 and Float32 / UInt8 gives Float32. Utf8 / Float64 still
// types as Float64, although it fails later at conversion. Two integers, or a Float16 operand, are
// refused. Comparisons and logic give Boolean.
TEST(BinaryArray, ResultTypes) {
  struct Case {
    BinaryOpKind kind;
    TypePtr lhs;
    TypePtr rhs;
    TypePtr expected;  // null: refused
  };
  const Case cases[] = {
      {BinaryOpKind::Add, arrow::int64(), arrow::float32(), arrow::float32()},
      {BinaryOpKind::Mul, arrow::int32(), arrow::float64(), arrow::float64()},
      {BinaryOpKind::Sub, arrow::float32(), arrow::float64(), arrow::float64()},
      {BinaryOpKind::Div, arrow::float32(), arrow::uint8(), arrow::float32()},
      {BinaryOpKind::Div, arrow::utf8(), arrow::float64(), arrow::float64()},
      {BinaryOpKind::Add, arrow::int64(), arrow::int64(), nullptr},
      {BinaryOpKind::Sub, arrow::float16(), arrow::int8(), nullptr},
      {BinaryOpKind::LesserThan, arrow::int64(), arrow::int64(), arrow::boolean()},
      {BinaryOpKind::Equals, arrow::utf8(), arrow::utf8(), arrow::boolean()},
      {BinaryOpKind::Or, arrow::boolean(), arrow::boolean(), arrow::boolean()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(program::to_string(c.kind)) + " " + c.lhs->ToString() + " " + c.rhs->ToString());
    auto r = result_type(c.kind, *c.lhs, *c.rhs);
    if (c.expected) {
      ASSERT_TRUE(r);
      EXPECT_TRUE((*r)->Equals(*c.expected));
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// A valid entry gives its value; a null entry, an index past the end (3 on length 3) and a
// non-Boolean array all give nullopt.
TEST(BinaryArray, BooleanValue) {
  auto a = arr(arrow::boolean(), "[true,null,false]");
  EXPECT_EQ(boolean_value(*a, 0), std::optional<bool>(true));
  EXPECT_EQ(boolean_value(*a, 1), std::nullopt);
  EXPECT_EQ(boolean_value(*a, 2), std::optional<bool>(false));
  EXPECT_EQ(boolean_value(*a, 3), std::nullopt);
  EXPECT_EQ(boolean_value(*arr(arrow::int64(), "[1]"), 0), std::nullopt);
}

// Runs `kind` over two projections of input 0.
dorvik_error::Result<BatchPtr> combine(BinaryOpKind kind, const std::vector<std::string>& lhs,
                                       const std::vector<std::string>& rhs, const std::vector<BatchPtr>& batches) {
  Program p;
  auto in = input(p);
  ok(ok(pick(in, lhs).binaryop(pick(in, rhs), kind)).alias("out", std::nullopt));
  std::vector<Feed> feeds;
  for (const auto& b : batches) feeds.push_back({0, b});
  DORVIK_ASSIGN_OR_RETURN(auto outputs, run(p, feeds));
  return outputs.at("out").batch();
}

// Two rows of five string columns; c and d are equal, and e shares row 0 with b and row 1 with a.
BatchPtr five_strings() {
  return batch({{"a", arr(arrow::utf8(), R"(["x","y"])")},
                {"b", arr(arrow::utf8(), R"(["p","q"])")},
                {"c", arr(arrow::utf8(), R"(["x","q"])")},
                {"d", arr(arrow::utf8(), R"(["x","q"])")},
                {"e", arr(arrow::utf8(), R"(["p","y"])")}});
}

// The left side is wider, so position i pairs left i with right i, and once the right side runs
// out its column 0 (d) is reused. a=[x,y] with d=[x,q] gives [true,false], b=[p,q] with e=[p,y]
// gives [true,false], and c with d gives [true,true]. Names follow the left side and every output
// field is nullable.
TEST(BinaryOp, WiderLeftNamesTheColumnsAndReusesRightColumnZero) {
  auto out = ok(combine(BinaryOpKind::Equals, {"a", "b", "c"}, {"d", "e"}, {five_strings()}));
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(same_array(out->column(0), arrow::boolean(), "[true,false]"));   // a == d
  EXPECT_TRUE(same_array(out->column(1), arrow::boolean(), "[true,false]"));   // b == e
  EXPECT_TRUE(same_array(out->column(2), arrow::boolean(), "[true,true]"));    // c == d
  for (const auto& f : out->schema()->fields()) EXPECT_TRUE(f->nullable());
}

// Now the right side is wider: left column d=[x,q] is reused against a, b and e, and names follow
// the right side.
TEST(BinaryOp, WiderRightNamesTheColumnsAndReusesLeftColumnZero) {
  auto out = ok(combine(BinaryOpKind::NotEquals, {"d"}, {"a", "b", "e"}, {five_strings()}));
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_TRUE(same_array(out->column(0), arrow::boolean(), "[false,true]"));  // d != a
  EXPECT_TRUE(same_array(out->column(1), arrow::boolean(), "[true,false]"));  // d != b
  EXPECT_TRUE(same_array(out->column(2), arrow::boolean(), "[true,true]"));   // d != e
}

// With equal widths, the output names come from the left side.
TEST(BinaryOp, TieTakesTheLeftNames) {
  auto out = ok(combine(BinaryOpKind::Equals, {"a"}, {"d"}, {five_strings()}));
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a"}));
}

// The one-row literal is compared with every column in both batches, and the two passes' outputs
// arrive together as four rows.
TEST(BinaryOp, OneRowLiteralBroadcastsOverEveryColumnAndPass) {
  Program p;
  auto in = input(p);
  auto lit = ok(p.lit(program::Literal::from_string("x")));
  ok(ok(in.binaryop(lit, BinaryOpKind::Equals)).alias("out", std::nullopt));
  auto first = batch({{"a", arr(arrow::utf8(), R"(["x","y",null])")}, {"n", arr(arrow::float64(), "[1,2,3]")}});
  auto second = batch({{"a", arr(arrow::utf8(), R"(["y"])")}, {"n", arr(arrow::float64(), "[4]")}});
  auto out = output(p, {{0, first}, {0, second}}, "out");
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "n"}));
  // Column a: "x", "y", null, "y" against "x" gives true, false, null, false.
  EXPECT_TRUE(same_array(out->column(0), arrow::boolean(), "[true,false,null,false]"));
  // A number never equals a string: all false, no nulls.
  EXPECT_TRUE(same_array(out->column(1), arrow::boolean(), "[false,false,false,false]"));
}

TEST(BinaryOp, AllFieldsAreTypedBeforeAnyColumnIsComputed) {
  auto in = batch({{"s", arr(arrow::utf8(), R"(["a"])")},
                   {"i", arr(arrow::int64(), "[1]")},
                   {"f", arr(arrow::float64(), "[1]")},
                   {"j", arr(arrow::int64(), "[1]")}});
  // Position 0 (Utf8 + Float64) would fail in the bridge; position 1 (Int64
  // + Int64) fails first, at typing.
  EXPECT_EQ(error_text(combine(BinaryOpKind::Add, {"s", "i"}, {"f", "j"}, {in})),
            "Reader error: binary Add only supports float32/float64 for now");
  // Both positions now type as Float64, so the failure comes from converting the Utf8 column s.
  EXPECT_EQ(error_text(combine(BinaryOpKind::Add, {"s", "f"}, {"f", "f"}, {in})),
            "Reader error: korvane interop only supports numeric arrays for now, got Utf8");
}

// One empty side gives a Reader error; both empty gives an Arrow-kind error instead.
TEST(BinaryOp, SidesWithoutColumns) {
  auto in = batch({{"a", arr(arrow::boolean(), "[true]")}});
  EXPECT_EQ(error_text(combine(BinaryOpKind::And, {"a"}, {}, {in})),
            "Reader error: binary op requires at least one input column");
  EXPECT_EQ(error_text(combine(BinaryOpKind::And, {}, {"a"}, {in})),
            "Reader error: binary op requires at least one input column");
  auto none = combine(BinaryOpKind::And, {}, {}, {in});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), dorvik_error::Error::Kind::Arrow);
}

// The op reads slots 0 and 1 and has ref 2, in a three-slot database.
TEST(BinaryOp, NoOutputWithoutBothOperands) {
  vantu2::runtimedb::RuntimeDB db(3);
  vantu2::op::binary_op::BinaryOpBatchOp op(2, program::BinaryOp{BinaryOpKind::And, 0, 1});
  EXPECT_EQ(op.opref(), 2u);
  db.write(0, {batch({{"a", arr(arrow::boolean(), "[true]")}})});
  // With only slot 0 written, consume succeeds but produces nothing.
  EXPECT_FALSE(ok(op.consume(db)));
  db.write(1, {batch({{"b", arr(arrow::boolean(), "[false]")}})});
  auto produced = ok(op.consume(db));
  ASSERT_TRUE(produced);
  // Once both slots hold a batch, true And false gives [false] in the first output column.
  EXPECT_TRUE(same_array(produced->front()->column(0), arrow::boolean(), "[false]"));
  // Binary ops emit nothing at finalize.
  EXPECT_TRUE(ok(op.finalize()).empty());
}

}  // namespace
