/*
 * Checks the exact JSON text that Program::ir produces, byte for byte, along with the float
 * formatter and the Arrow type names that text relies on. Each test builds ops through Program
 * handles and compares the output. Ops appear in the pool in append order, schemas appear under
 * their alias names, and the signature has one entry per input index. The root is that of the
 * handle being serialized. ok and ir unwrap Result values, so a failed build or serialization
 * stops the test instead of comparing against defaults.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include "vantu_frontend/frontend/json_text.hpp"
#include "vantu_frontend/frontend/program.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace {

using namespace vantu_frontend::frontend::program;
namespace json_text = vantu_frontend::frontend::json_text;

// Unwraps a builder Result and throws with the error's text, so a failed build aborts the test
// instead of continuing with a handle that was never built.
Program ok(Result<Program> r) {
  if (!r) throw std::runtime_error("builder failed: " + r.error().to_string());
  return std::move(*r);
}

// Unwraps the serialized text; none of these tests expect serialization to fail.
std::string ir(const Program& p) { return p.ir().value(); }

TEST(ProgramJson, FreshProgram) {
  // A default Program has an empty pool, an empty schema map, no signature entries and a null
  // root.
  EXPECT_EQ(ir(Program()), R"({"op_pool":[],"metadata":{"schema_map":{}},"signature":{"entries":[]},"root":null})");
}

TEST(ProgramJson, ColumnsOnFreshProgram) {
  Program p;
  // With no index, a rootless handle reads input 0, so the Columns op has on null and index 0. The
  // All selector records "All" at signature position 0, and the new op becomes root 0.
  EXPECT_EQ(ir(ok(p.columns(std::nullopt, ColumnSelector::all()))),
            R"({"op_pool":[{"Columns":{"on":null,"index":0,"selector":"All"}}],)"
            R"("metadata":{"schema_map":{}},"signature":{"entries":["All"]},"root":0})");
}

TEST(ProgramJson, Literals) {
  struct Case {
    Literal value;
    const char* json;
  };
  const Case cases[] = {
      {Literal::from_f64(std::nan("")), R"({"Constant":{"value":{"F64":null}}})"},
      {Literal::from_f64(std::numeric_limits<double>::infinity()), R"({"Constant":{"value":{"F64":null}}})"},
      {Literal::from_f64(-std::numeric_limits<double>::infinity()), R"({"Constant":{"value":{"F64":null}}})"},
      {Literal::from_f64(1.5), R"({"Constant":{"value":{"F64":1.5}}})"},
      {Literal::from_f64(2.0), R"({"Constant":{"value":{"F64":2.0}}})"},
      {Literal::from_f64(-0.0), R"({"Constant":{"value":{"F64":-0.0}}})"},
      {Literal::from_string("a\"b\\c\n\x01\xc3\xa9/"), R"({"Constant":{"value":{"String":"a\"b\\c\n\u0001)"
                                                        "\xc3\xa9"
                                                        R"(/"}}})"},
  };
  // A fresh Program per case keeps the literal at op 0 and root 0, so only the Constant text
  // varies.
  for (const auto& c : cases) {
    Program p;
    auto lit = ok(p.lit(c.value));
    EXPECT_EQ(ir(lit), std::string(R"({"op_pool":[)") + c.json +
                           R"(],"metadata":{"schema_map":{}},"signature":{"entries":[]},"root":0})");
  }
}

// shortest_f64 must give the shortest text that strtod reads back to the identical double; the
// second check in the loop enforces that round trip for every case.
TEST(ProgramJson, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases pin the switch points. 0.00001 stays positional but 1e-6 turns exponential, and 1e15
  // prints positionally with ".0" but 1e16 turns exponential. Exponents carry no "+" and no
  // padding. 1234567890123456.7 has no exact double, and the nearest one prints as ...456.8.
  const Case cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {1234567890123456.7, "1234567890123456.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = json_text::shortest_f64(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
  }
  // shortest_f64 itself renders NaN and negative infinity as text; the null seen in the Literal
  // cases above comes from the constant's serialization, not from this function.
  EXPECT_EQ(json_text::shortest_f64(std::nan("")), "NaN");
  EXPECT_EQ(json_text::shortest_f64(-std::numeric_limits<double>::infinity()), "-inf");
}

// Builds one op of every variant in a single pool. The trailing numbers are the pool indices each
// call appends, and the operand fields in the expected JSON refer back to them.
TEST(ProgramJson, EveryOpVariantKeyByKey) {
  Program p;
  auto in0 = ok(p.columns(0, ColumnSelector::by_names({"a", "b"})));           // 0
  auto in1 = ok(p.columns(1, ColumnSelector::by_indices({1, 0})));             // 1
  auto lit = ok(p.lit(Literal::from_f64(0.25)));                               // 2
  // The receiver becomes lhs and the argument rhs: lhs 0, rhs 2.
  auto add = ok(in0.binaryop(lit, BinaryOpKind::GreaterEquals));               // 3
  auto red = ok(add.reduce(ReduceKind::percentile(0.5)));                      // 4
  auto una = ok(in0.unaryop(UnaryOpKind::pct_change(2)));                      // 5
  auto neg = ok(una.unaryop(UnaryOpKind::neg()));                              // 6
  auto fil = ok(in0.filter(add));                                              // 7
  auto whe = ok(in0.where(add, lit));                                          // 8
  auto sli = ok(in0.slice(-2, std::nullopt));                                  // 9
  auto rol = ok(sli.rolling(3));                                               // 10
  // Concat lists the receiver first, then the arguments in order, giving [10,7,8].
  auto con = ok(rol.concat({fil, whe}));                                       // 11
  // The argument becomes keys and the receiver values, giving keys 1 and values 0.
  auto gby = ok(in0.group_by(in1));                                            // 12
  // With no keys argument, the receiver serves as both keys and values.
  auto gre = ok(in0.group_reduce(std::nullopt, {ReduceKind::mean(), ReduceKind::percentile(1.0)}));  // 13
  // The receiver is left, and the three arguments fill right, left_on and right_on in that order.
  auto joi = ok(in0.join(in1, in0, in1, JoinKind::AsOfBackward));              // 14
  auto ord = ok(joi.order_by(in1, false));                                     // 15
  // The quote inside the alias name must come out escaped in the Output op's name.
  auto out = ok(ord.alias("o\"ut", std::nullopt));                             // 16
  // Projecting a rooted handle sets on to its root (0) with index 0 and adds no signature entry.
  auto proj = ok(in0.columns(std::nullopt, ColumnSelector::all()));            // 17
  (void)red, (void)neg, (void)con, (void)gby, (void)gre, (void)out, (void)proj;

  // Input 0, read only by names, collects Subset ["a","b"]; input 1, read only by indices, gets an
  // empty Subset.
  const std::string expected =
      R"({"op_pool":[)"
      R"({"Columns":{"on":null,"index":0,"selector":{"Names":["a","b"]}}},)"
      R"({"Columns":{"on":null,"index":1,"selector":{"Indices":[1,0]}}},)"
      R"({"Constant":{"value":{"F64":0.25}}},)"
      R"({"BinaryOp":{"kind":"GreaterEquals","lhs":0,"rhs":2}},)"
      R"({"Reduce":{"kind":{"Percentile":{"x":0.5}},"on":3}},)"
      R"({"UnaryOp":{"kind":{"PctChange":{"n":2}},"on":0}},)"
      R"({"UnaryOp":{"kind":"Neg","on":5}},)"
      R"({"Filter":{"on":0,"mask":3}},)"
      R"({"Where":{"mask":3,"then":0,"else_":2}},)"
      R"({"Slice":{"on":0,"start":-2,"end":null}},)"
      R"({"Rolling":{"on":9,"n":3}},)"
      R"({"Concat":{"who":[10,7,8]}},)"
      R"({"GroupBy":{"keys":1,"values":0}},)"
      R"({"GroupReduce":{"keys":0,"values":0,"kinds":["Mean",{"Percentile":{"x":1.0}}]}},)"
      R"({"Join":{"left":0,"right":1,"left_on":0,"right_on":1,"kind":"AsOfBackward"}},)"
      R"({"OrderBy":{"what":14,"by":1,"ascending":false}},)"
      R"({"Output":{"name":"o\"ut","value":15}},)"
      R"({"Columns":{"on":0,"index":0,"selector":"All"}})"
      R"(],"metadata":{"schema_map":{}},)"
      R"("signature":{"entries":[{"Subset":["a","b"]},{"Subset":[]}]},"root":17})";
  // The serialized root is the root of the handle passed in, 17 for proj.
  EXPECT_EQ(ir(proj), expected);

  // Another handle on the same graph differs only in its root.
  std::string with_other_root = expected;
  // rfind hits the last "17}", the root field at the very end. Swapping it for "2}" gives lit's
  // expected text, since every handle here shares one pool, signature and metadata and differs
  // only in its root.
  with_other_root.replace(with_other_root.rfind("17}"), 3, "2}");
  EXPECT_EQ(ir(lit), with_other_root);
}

// Reading input 2 first leaves entries 0 and 1 null. Each alias with a schema files that schema
// under its name in the metadata.
TEST(ProgramJson, SignatureWithGapsAndSchemaMap) {
  Program p;
  auto in = ok(p.columns(2, ColumnSelector::all()));
  // Field metadata given as z,k is expected back as k,z, keyed in sorted order in the JSON.
  auto field_meta = arrow::key_value_metadata({"z", "k"}, {"1", "2"});
  auto schema = dorvik_schema::Schema(arrow::schema(
      {arrow::field("a", arrow::int64(), false, field_meta), arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC")),
       arrow::field("l", arrow::list(arrow::utf8()))},
      arrow::key_value_metadata({"m"}, {"v"})));
  // Recorded even though this alias fails for want of a root.
  EXPECT_FALSE(Program().alias("x", schema));
  (void)ok(in.alias("B", dorvik_schema::Schema().column("s", arrow::utf8())));
  (void)ok(in.alias("a", schema));

  // "x" is absent because its failing alias ran on a separate Program() with its own metadata.
  // Each field carries dict_id 0 and dict_is_ordered false. A list's child field is named "item",
  // and a timestamp becomes [unit, timezone].
  EXPECT_EQ(ir(in),
            R"({"op_pool":[{"Columns":{"on":null,"index":2,"selector":"All"}},)"
            R"({"Output":{"name":"B","value":0}},{"Output":{"name":"a","value":0}}],)"
            R"("metadata":{"schema_map":{)"
            R"("B":{"fields":[{"name":"s","data_type":"Utf8","nullable":true,"dict_id":0,"dict_is_ordered":false,"metadata":{}}],"metadata":{}},)"
            R"("a":{"fields":[)"
            R"({"name":"a","data_type":"Int64","nullable":false,"dict_id":0,"dict_is_ordered":false,"metadata":{"k":"2","z":"1"}},)"
            R"({"name":"t","data_type":{"Timestamp":["Microsecond","UTC"]},"nullable":true,"dict_id":0,"dict_is_ordered":false,"metadata":{}},)"
            R"({"name":"l","data_type":{"List":{"name":"item","data_type":"Utf8","nullable":true,"dict_id":0,"dict_is_ordered":false,"metadata":{}}},)"
            R"("nullable":true,"dict_id":0,"dict_is_ordered":false,"metadata":{}}],"metadata":{"m":"v"}}}},)"
            R"("signature":{"entries":[null,null,"All"]},"root":0})");
}

// Parameterised types print their parameters in parentheses, and an optional timezone prints as
// None or Some("...").
TEST(TypeName, NamesOfCommonTypes) {
  namespace tn = vantu_frontend::frontend::type_name;
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    const char* name;
  };
  const Case cases[] = {
      {arrow::int64(), "Int64"},
      {arrow::uint8(), "UInt8"},
      {arrow::utf8(), "Utf8"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::boolean(), "Boolean"},
      {arrow::float32(), "Float32"},
      {arrow::float64(), "Float64"},
      {arrow::date32(), "Date32"},
      {arrow::binary(), "Binary"},
      {arrow::null(), "Null"},
      {arrow::timestamp(arrow::TimeUnit::MICRO), "Timestamp(Microsecond, None)"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "UTC"), "Timestamp(Nanosecond, Some(\"UTC\"))"},
      {arrow::list(arrow::int32()), "List(Int32)"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), "Dictionary(Int32, Utf8)"},
      {arrow::decimal128(10, 2), "Decimal128(10, 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tn::type_name(*c.type), c.name);
}

}  // namespace
