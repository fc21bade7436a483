// The unary column operator: per-column dispatch, output fields, failures.

#include <gtest/gtest.h>

#include "kernel_support.hpp"
#include "vantu2/korvane_interop/unary.hpp"
#include "vantu2/op/unary_op.hpp"

namespace {

using namespace engine_support;
using kernel_support::error_text;
using kernel_support::same_array;
using program::ColumnSelector;
using program::UnaryOpKind;
using vantu2::op::unary_op::unary_array;
using vantu2::op::unary_op::UnaryOpBatchOp;
using vantu2::runtimedb::RuntimeDB;

// Selects every column of input 0; each test attaches its unary op to this node.
Program input(const Program& p) { return ok(p.columns(0, ColumnSelector::all())); }

// The one batch that a UnaryOp of `kind` over input 0 gives for `in`.
dorvik_error::Result<BatchPtr> apply_kind(UnaryOpKind kind, const BatchPtr& in) {
  // Builds a graph of input, then unaryop, then alias "u", runs it on one batch at input 0, and
  // returns the batch stored under "u". A failed run comes back through DORVIK_ASSIGN_OR_RETURN,
  // so the failure tests can read its text.
  Program p;
  ok(ok(input(p).unaryop(kind)).alias("u", std::nullopt));
  DORVIK_ASSIGN_OR_RETURN(auto outputs, run(p, {{0, in}}));
  return outputs.at("u").batch();
}

// diff works on each column in that column's own type. int64 [1,2,4] gives [null,1,2]. The float32
// column gives all nulls: row 0 has no predecessor, row 1 is null itself, and row 2 follows the
// null.
TEST(UnaryOp, DiffKeepsTypesAndNullsPerColumn) {
  auto in = batch({{"a", arr(arrow::int64(), "[1,2,4]")}, {"b", arr(arrow::float32(), "[1.0,null,3.0]")}});
  auto out = ok(apply_kind(UnaryOpKind::diff(1), in));
  EXPECT_EQ(names(*out->schema()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(same_array(out->column(0), arrow::int64(), "[null,1,2]"));
  EXPECT_TRUE(same_array(out->column(1), arrow::float32(), "[null,null,null]"));
}

// The field name is kept for every kind. pct_change turns numeric types into float64, while diff,
// lag and lead keep the input type. For uint8, 1-3 wraps to 254.
TEST(UnaryOp, ResultTypesByKind) {
  struct Case {
    const char* name;
    UnaryOpKind kind;
    std::shared_ptr<arrow::DataType> type;
    const char* input;
    std::shared_ptr<arrow::DataType> result;
    const char* expected;
  };
  const Case cases[] = {
      {"pct_change int16", UnaryOpKind::pct_change(1), arrow::int16(), "[2,3]", arrow::float64(), "[null,0.5]"},
      {"pct_change float32", UnaryOpKind::pct_change(1), arrow::float32(), "[2,1]", arrow::float64(), "[null,-0.5]"},
      {"diff uint8", UnaryOpKind::diff(1), arrow::uint8(), "[3,1]", arrow::uint8(), "[null,254]"},
      {"lag utf8", UnaryOpKind::lag(1), arrow::utf8(), R"(["x","y"])", arrow::utf8(), R"([null,"x"])"},
      {"lead boolean", UnaryOpKind::lead(1), arrow::boolean(), "[true,null]", arrow::boolean(), "[null,null]"},
      {"lead uint64", UnaryOpKind::lead(2), arrow::uint64(), "[1,2,3]", arrow::uint64(), "[3,null,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = apply_kind(c.kind, batch({{"v", arr(c.type, c.input)}}));
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ((*out)->num_columns(), 1);
    EXPECT_EQ((*out)->schema()->field(0)->name(), "v");
    EXPECT_TRUE((*out)->schema()->field(0)->type()->Equals(*c.result));
    EXPECT_TRUE(same_array((*out)->column(0), c.result, c.expected));
  }
}

// The operator is driven by hand: the batch is written to input 0 of a RuntimeDB, and consume
// reads it and returns the produced batches. A non-nullable input field still comes out nullable,
// since lag makes the first row null. Both schema and field metadata are dropped. opref returns
// the id given to the constructor, and finalize yields no batch.
TEST(UnaryOp, FieldsBecomeNullableAndMetadataIsDropped) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto schema = arrow::schema({arrow::field("a", arrow::int32(), /*nullable=*/false, meta)}, meta);
  auto in = arrow::RecordBatch::Make(schema, 3, {arr(arrow::int32(), "[1,2,3]")});
  RuntimeDB db(1);
  db.write(0, {in});
  UnaryOpBatchOp op(1, program::UnaryOp{UnaryOpKind::lag(1), 0});
  auto produced = ok(op.consume(db));
  ASSERT_TRUE(produced);
  ASSERT_EQ(produced->size(), 1u);
  const auto& out = produced->front();
  EXPECT_TRUE(out->schema()->field(0)->nullable());
  EXPECT_EQ(out->schema()->metadata(), nullptr);
  EXPECT_EQ(out->schema()->field(0)->metadata(), nullptr);
  EXPECT_TRUE(same_array(out->column(0), arrow::int32(), "[null,1,2]"));
  EXPECT_EQ(op.opref(), 1u);
  EXPECT_TRUE(ok(op.finalize()).empty());
}

// consume yields nothing when its input holds no batch, both for input 0 of an unwritten database
// and for input 7.
TEST(UnaryOp, NoBatchInThePassGivesNoOutput) {
  RuntimeDB db(1);
  UnaryOpBatchOp op(1, program::UnaryOp{UnaryOpKind::diff(1), 0});
  EXPECT_FALSE(ok(op.consume(db)));
  UnaryOpBatchOp past(1, program::UnaryOp{UnaryOpKind::diff(1), 7});
  EXPECT_FALSE(ok(past.consume(db)));
}

// A zero-row uint32 column still gives a zero-row batch whose field already has pct_change's
// float64 type.
TEST(UnaryOp, ZeroRowsGiveZeroRows) {
  auto out = ok(apply_kind(UnaryOpKind::pct_change(1), batch({{"a", arr(arrow::uint32(), "[]")}})));
  EXPECT_EQ(out->num_rows(), 0);
  EXPECT_TRUE(out->schema()->field(0)->type()->Equals(*arrow::float64()));
}

// diff and pct_change report their own name and the dtype. lag and lead give the shift's generic
// message, and neg and cumsum fail in the numeric conversion. Columns are handled in schema order
// and the first failure is returned, so utf8 before int8 reports Utf8.
TEST(UnaryOp, Failures) {
  struct Case {
    const char* name;
    UnaryOpKind kind;
    BatchPtr in;
    const char* error;
  };
  auto utf8_then_int8 = batch({{"s", arr(arrow::utf8(), R"(["a"])")}, {"i", arr(arrow::int8(), "[1]")}});
  auto utf8_and_f64 = batch({{"s", arr(arrow::utf8(), R"(["a"])")}, {"f", arr(arrow::float64(), "[1.5]")}});
  const Case cases[] = {
      {"diff int8", UnaryOpKind::diff(1), batch({{"a", arr(arrow::int8(), "[1,2]")}}),
       "Reader error: diff does not support dtype Int8 yet"},
      {"pct_change float16", UnaryOpKind::pct_change(1),
       batch({{"a", arrow::MakeArrayOfNull(arrow::float16(), 1).ValueOrDie()}}),
       "Reader error: pct_change does not support dtype Float16 yet"},
      {"pct_change utf8", UnaryOpKind::pct_change(1), batch({{"a", arr(arrow::utf8(), R"(["a"])")}}),
       "Reader error: pct_change does not support dtype Utf8 yet"},
      {"diff boolean", UnaryOpKind::diff(2), batch({{"a", arr(arrow::boolean(), "[true]")}}),
       "Reader error: diff does not support dtype Boolean yet"},
      {"first failing column wins", UnaryOpKind::diff(1), utf8_then_int8,
       "Reader error: diff does not support dtype Utf8 yet"},
      {"lag int8", UnaryOpKind::lag(1), batch({{"a", arr(arrow::int8(), "[1]")}}), "Unsupported Arrow DataType."},
      {"lead date32", UnaryOpKind::lead(1), batch({{"a", arr(arrow::date32(), "[1]")}}),
       "Unsupported Arrow DataType."},
      {"neg utf8", UnaryOpKind::neg(), utf8_and_f64,
       "Reader error: korvane interop only supports numeric arrays for now, got Utf8"},
      {"cumsum float16", UnaryOpKind::cumsum(), batch({{"a", arrow::MakeArrayOfNull(arrow::float16(), 1).ValueOrDie()}}),
       "Reader error: korvane interop only supports numeric arrays for now, got Float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(apply_kind(c.kind, c.in)), c.error);
  }
  // The same batch shifts fine.
  auto lagged = ok(apply_kind(UnaryOpKind::lag(1), utf8_and_f64));
  EXPECT_TRUE(same_array(lagged->column(0), arrow::utf8(), "[null]"));
  EXPECT_TRUE(same_array(lagged->column(1), arrow::float64(), "[null]"));
}

// Selecting an empty list of names leaves a batch with no columns. A unary op over that batch
// fails with an Arrow-kind error.
TEST(UnaryOp, BatchWithoutColumnsFailsWithArrow) {
  Program p;
  auto none = ok(input(p).columns(std::nullopt, ColumnSelector::by_names({})));
  ok(ok(none.unaryop(UnaryOpKind::lag(1))).alias("u", std::nullopt));
  auto r = run(p, {{0, batch({{"a", arr(arrow::int64(), "[1]")}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), dorvik_error::Error::Kind::Arrow);
}

// The op fires in each pass that delivers a batch, and the output holds the passes' rows in order.
// The second batch therefore starts with null, not with the first batch's 2.
TEST(UnaryOp, FiresInEveryPassWithItsInput) {
  Program p;
  ok(ok(input(p).unaryop(UnaryOpKind::lag(1))).alias("u", std::nullopt));
  auto out = output(p,
                    {{0, batch({{"a", arr(arrow::int64(), "[1,2]")}})}, {0, batch({{"a", arr(arrow::int64(), "[3,4]")}})}},
                    "u");
  // Each batch is shifted on its own.
  EXPECT_TRUE(same_array(out->column(0), arrow::int64(), "[null,1,null,3]"));
}

// The bridge refuses diff and lag, naming the kind by its debug text. debug_text writes kinds that
// have a parameter as "Name { n: value }" and plain kinds as the bare name.
TEST(UnaryBridge, KindsOutsideTheBridgeAreRefused) {
  auto column = arr(arrow::float64(), "[1.0]");
  EXPECT_EQ(error_text(vantu2::korvane_interop::unary::unary_array(UnaryOpKind::diff(1), column)),
            "Reader error: unary Diff { n: 1 } does not use korvane unary interop");
  EXPECT_EQ(error_text(vantu2::korvane_interop::unary::unary_array(UnaryOpKind::lag(3), column)),
            "Reader error: unary Lag { n: 3 } does not use korvane unary interop");
  EXPECT_EQ(vantu2::korvane_interop::unary::debug_text(UnaryOpKind::cumsum()), "Cumsum");
  EXPECT_EQ(vantu2::korvane_interop::unary::debug_text(UnaryOpKind::pct_change(1)), "PctChange { n: 1 }");
}

}  // namespace
