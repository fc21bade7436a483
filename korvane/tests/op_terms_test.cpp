// The primitive operator kinds: rule-engine terms, constructor declarations,
// cleanup flags, operand counts, debug and display texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/hlir/ops.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::op::EqsatInput;
using korvane::op::EqsatOp;
using korvane::shape::ShapeTracker;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::HasSubstr;
namespace h = korvane::hlir;

using korvane_test::panic_text;

// Pairs each name with node index 0, 1, 2 and so on. The terms below use only the names, through
// .second.
std::vector<EqsatInput> names(std::initializer_list<const char*> ns) {
  std::vector<EqsatInput> out;
  korvane::graph::NodeIndex i = 0;
  for (const char* n : ns) out.emplace_back(i++, n);
  return out;
}

// A tracker with the given dims and strides.
ShapeTracker tracker(std::vector<Expression> dims, std::vector<Expression> strides) {
  ShapeTracker t;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    t.dims.push_back(dims[i]);
    t.strides.push_back(strides[i]);
  }
  return t;
}

const Expression z = expr('z');

// The nineteen default-valued kinds.
std::vector<std::shared_ptr<EqsatOp>> all_kinds() {
  // ConstructorDeclarations, CleanupAndOperandCounts and DebugTextsOfDefaultKinds index their
  // expected values by position in this order.
  return {std::make_shared<h::Input>(),     std::make_shared<h::Output>(),   std::make_shared<h::CustomOpKind>(),
          std::make_shared<h::Constant>(),  std::make_shared<h::Cast>(),     std::make_shared<h::Iota>(),
          std::make_shared<h::Exp2>(),      std::make_shared<h::Log2>(),     std::make_shared<h::Sin>(),
          std::make_shared<h::Recip>(),     std::make_shared<h::Sqrt>(),     std::make_shared<h::Add>(),
          std::make_shared<h::Mul>(),       std::make_shared<h::Mod>(),      std::make_shared<h::LessThan>(),
          std::make_shared<h::Gather>(),    std::make_shared<h::Scatter>(),  std::make_shared<h::SumReduce>(),
          std::make_shared<h::MaxReduce>()};
}

TEST(OpTerms, ConstantValues) {
  struct Case {
    float v;
    const char* term;
  };
  const Case cases[] = {
      {1.0f, "(Op (Constant 1.000000) (INil))"},
      {-1.0f, "(Op (Constant -1.000000) (INil))"},
      {1.44269502f, "(Op (Constant 1.442695) (INil))"},
      {0.693147182f, "(Op (Constant 0.693147) (INil))"},
      {1e-9f, "(Op (Constant 0.000000) (INil))"},
      {-1e-9f, "(Op (Constant -0.000000) (INil))"},
      {0.0078125f, "(Op (Constant 0.007812) (INil))"},  // an exact tie goes to even
      {std::numeric_limits<float>::quiet_NaN(), "(Op (Constant NaN) (INil))"},
      {std::numeric_limits<float>::infinity(), "(Op (Constant inf) (INil))"},
      {-std::numeric_limits<float>::infinity(), "(Op (Constant -inf) (INil))"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::Constant(c.v).to_eqsat({}), c.term) << c.v;
}

TEST(OpTerms, KindsWithoutShapes) {
  // The Input label goes inside quotes verbatim. The Output writes its first operand's name, then
  // its node id.
  EXPECT_EQ(h::Input(0, "", DType::F32).to_eqsat({}), "(Input 0 \"\" (F32))");
  EXPECT_EQ(h::Input(3, "a\"b", DType::Int).to_eqsat({}), "(Input 3 \"a\"b\" (Int))");  // not escaped
  EXPECT_EQ(h::Output(2).to_eqsat(names({"t2"})), "(Output t2 2)");
  // Cast writes its size as MNum and its dtype, then its one operand.
  EXPECT_EQ(h::Cast(Expression(5), DType::Int).to_eqsat(names({"t1"})), "(Op (Cast (MNum 5) (Int)) (ICons t1 (INil)))");
  EXPECT_EQ(h::Iota(z, Expression(4)).to_eqsat({}), "(Op (Iota (MVar \"z\") (MNum 4)) (INil))");
}

TEST(OpTerms, ElementWiseKinds) {
  h::Exp2 e;
  // A tracker built from one dim has stride z, so both strides and out_strides come out as (z).
  e.input_shape = ShapeTracker{expr('n')};
  EXPECT_EQ(e.to_eqsat(names({"t0"})),
            "(Op (Exp2 (ECons (MVar \"n\") (ENil)) (ECons (MVar \"z\") (ENil)) (ECons (MVar \"z\") (ENil))) (ICons t0 "
            "(INil)))");
  h::Sqrt s;
  s.input_shape = ShapeTracker{expr('n')};
  EXPECT_THAT(s.to_eqsat(names({"t9"})), HasSubstr("(Op (Sqrt "));

  h::Add add;
  // shape is operand 0's dims, then come the strides of a, the strides of b, and out_strides. Here
  // dims [3], strides [z] and [0] give (MNum 3), (MVar z), (MNum 0), (MVar z).
  add.input_shapes = {tracker({Expression(3)}, {z}), tracker({Expression(3)}, {Expression(0)})};
  EXPECT_EQ(add.to_eqsat(names({"t0", "t1"})),
            "(Op (Add (ECons (MNum 3) (ENil)) (ECons (MVar \"z\") (ENil)) (ECons (MNum 0) (ENil)) (ECons (MVar \"z\") "
            "(ENil))) (ICons t0 (ICons t1 (INil))))");
  h::LessThan lt;
  lt.input_shapes = add.input_shapes;
  EXPECT_THAT(lt.to_eqsat(names({"a", "b"})), HasSubstr("(Op (LessThan (ECons (MNum 3) (ENil))"));
  // Extra operands are ignored.
  h::Mul mul;
  mul.input_shapes = add.input_shapes;
  // Binary kinds write only the first two names, so "c" is dropped.
  EXPECT_THAT(mul.to_eqsat(names({"a", "b", "c"})), HasSubstr("(ICons a (ICons b (INil)))"));
}

TEST(OpTerms, OutputStridesAreThoseOfTheContiguousForm) {
  // Operand 0 broadcast over its first dim: its own strides are written as
  // they are, the output strides are row-major over its (simplified) dims.
  h::Add add;
  const Expression two_plus_one = Expression(2) + Expression(1);
  // Operand 0's strides 0 and z are written as they are. The out strides for dims [a, 4] are
  // row-major: z*4 for the first dim, z for the second. They come out equal to operand 1's
  // strides.
  add.input_shapes = {tracker({expr('a'), Expression(4)}, {Expression(0), z}),
                      tracker({expr('a'), Expression(4)}, {z * Expression(4), z})};
  EXPECT_EQ(add.to_eqsat(names({"x", "y"})),
            "(Op (Add (ECons (MVar \"a\") (ECons (MNum 4) (ENil))) (ECons (MNum 0) (ECons (MVar \"z\") (ENil))) "
            "(ECons (MMul (MVar \"z\") (MNum 4)) (ECons (MVar \"z\") (ENil))) (ECons (MMul (MVar \"z\") (MNum 4)) "
            "(ECons (MVar \"z\") (ENil)))) (ICons x (ICons y (INil))))");
  (void)two_plus_one;
}

TEST(OpTerms, Reductions) {
  h::SumReduce sum;
  sum.dim = 1;
  // Removing dim 1 leaves shape [2] and strides [0]. iters is the removed dim, 4, and iter_stride
  // is its stride, z. The out strides are the contiguous strides of [2], which is [z].
  sum.input_shape = tracker({Expression(2), Expression(4)}, {Expression(0), z});
  EXPECT_EQ(sum.to_eqsat(names({"t0"})),
            "(Op (Sum (ECons (MNum 2) (ENil)) (MNum 4) (ECons (MNum 0) (ENil)) (MVar \"z\") (ECons (MVar \"z\") "
            "(ENil))) (ICons t0 (INil)))");
  h::MaxReduce max;
  max.input_shape = ShapeTracker{expr('n')};
  // For a one-dim tracker and dim 0, every list is empty. Only iters (n) and iter_stride (z)
  // remain.
  EXPECT_EQ(max.to_eqsat(names({"t3"})),
            "(Op (Max (ENil) (MVar \"n\") (ENil) (MVar \"z\") (ENil)) (ICons t3 (INil)))");
}

TEST(OpTerms, Gather) {
  h::Gather g;
  // Index shape and strides come from operand 0 ([2], [z]), and data shape and strides from
  // operand 1 ([5], [z]).
  g.input_shapes = {ShapeTracker{Expression(2)}, tracker({Expression(5)}, {z})};
  EXPECT_EQ(g.to_eqsat(names({"i", "d"})),
            "(Op (Gather (ECons (MNum 2) (ENil)) (ECons (MVar \"z\") (ENil)) (ECons (MNum 5) (ENil)) (ECons (MVar "
            "\"z\") (ENil))) (ICons i (ICons d (INil))))");
}

// to_eqsat indexes trackers and operand names without checking their counts. Too few trackers or
// names, or a reduction dim past the tracker's rank, panics with an index out of bounds.
TEST(OpTerms, TooFewTrackersOrOperands) {
  h::Add add;
  add.input_shapes = {ShapeTracker{Expression(3)}};
  EXPECT_THAT(panic_text([&] { add.to_eqsat(names({"a", "b"})); }), HasSubstr("index out of bounds"));
  add.input_shapes.push_back(ShapeTracker{Expression(3)});
  EXPECT_THAT(panic_text([&] { add.to_eqsat(names({"a"})); }), HasSubstr("index out of bounds"));
  h::Gather g;
  EXPECT_THAT(panic_text([&] { g.to_eqsat(names({"a", "b"})); }), HasSubstr("index out of bounds"));
  EXPECT_THAT(panic_text([] { h::Recip().to_eqsat({}); }), HasSubstr("index out of bounds"));
  EXPECT_THAT(panic_text([] { h::Cast().to_eqsat({}); }), HasSubstr("index out of bounds"));
  EXPECT_THAT(panic_text([] { h::Output().to_eqsat({}); }), HasSubstr("index out of bounds"));
  h::SumReduce s;
  s.dim = 1;
  s.input_shape = ShapeTracker{Expression(3)};
  EXPECT_THAT(panic_text([&] { s.to_eqsat(names({"t0"})); }), HasSubstr("index out of bounds"));
  // An expression with a logical operator has no term.
  h::Iota iota(expr('a') & z, Expression(2));
  EXPECT_THAT(panic_text([&] { iota.to_eqsat({}); }), HasSubstr("eqsat doesn't implement &&"));
}

// Input and Output belong to the IR class and take i64, String, DType or IR fields. Every other
// kind is an OpKind. The reductions are declared as Sum and Max.
TEST(OpTerms, ConstructorDeclarations) {
  struct Want {
    const char* class_name;
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Want> wants = {
      {"IR", "Input", {{"node", "i64"}, {"label", "String"}, {"dtype", "DType"}}},
      {"IR", "Output", {{"inp", "IR"}, {"node", "i64"}}},
      {"OpKind", "CustomOpKind", {{"id", "i64"}, {"dtype", "DType"}}},
      {"OpKind", "Constant", {{"value", "f64"}}},
      {"OpKind", "Cast", {{"size", "Expression"}, {"dtype", "DType"}}},
      {"OpKind", "Iota", {{"expr", "Expression"}, {"range", "Expression"}}},
      {"OpKind", "Exp2", {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Log2", {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Sin", {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Recip", {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Sqrt", {{"shape", "EList"}, {"strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Add", {{"shape", "EList"}, {"a_strides", "EList"}, {"b_strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Mul", {{"shape", "EList"}, {"a_strides", "EList"}, {"b_strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind", "Mod", {{"shape", "EList"}, {"a_strides", "EList"}, {"b_strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind",
       "LessThan",
       {{"shape", "EList"}, {"a_strides", "EList"}, {"b_strides", "EList"}, {"out_strides", "EList"}}},
      {"OpKind",
       "Gather",
       {{"index_shape", "EList"}, {"index_strides", "EList"}, {"data_shape", "EList"}, {"data_strides", "EList"}}},
      {"OpKind",
       "Scatter",
       {{"dest_shape", "EList"},
        {"dest_strides", "EList"},
        {"index_shape", "EList"},
        {"index_strides", "EList"},
        {"src_strides", "EList"}}},
      {"OpKind",
       "Sum",
       {{"shape", "EList"},
        {"iters", "Expression"},
        {"strides", "EList"},
        {"iter_stride", "Expression"},
        {"out_strides", "EList"}}},
      {"OpKind",
       "Max",
       {{"shape", "EList"},
        {"iters", "Expression"},
        {"strides", "EList"},
        {"iter_stride", "Expression"},
        {"out_strides", "EList"}}},
  };
  const auto kinds = all_kinds();
  ASSERT_EQ(kinds.size(), wants.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto sort = kinds[i]->sort();
    EXPECT_EQ(sort.class_name, wants[i].class_name) << wants[i].name;
    EXPECT_EQ(sort.name, wants[i].name);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : sort.fields) fields.emplace_back(f.name, f.sort);
    EXPECT_EQ(fields, wants[i].fields) << wants[i].name;
  }
}

TEST(OpTerms, CleanupAndOperandCounts) {
  struct Want {
    bool cleanup;
    std::size_t n_inputs;
  };
  // In the order of all_kinds().
  const std::vector<Want> wants = {{false, 0}, {false, 0}, {false, 0}, {true, 0}, {true, 1}, {true, 0}, {true, 1},
                                   {true, 1},  {true, 1},  {true, 1},  {true, 1}, {true, 2}, {true, 2}, {true, 2},
                                   {true, 2},  {true, 2},  {true, 3},  {true, 1}, {true, 1}};
  const auto kinds = all_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i]->cleanup(), wants[i].cleanup) << kinds[i]->debug();
    EXPECT_EQ(kinds[i]->n_inputs(), wants[i].n_inputs) << kinds[i]->debug();
    EXPECT_TRUE(kinds[i]->early_rewrites().empty());
    EXPECT_TRUE(kinds[i]->extra_variants().empty());
  }
}

TEST(OpTexts, DebugTextsOfDefaultKinds) {
  // Empty expressions print as nothing, hence "Cast(, F32)" and "Iota(, )". The default values
  // show node 0, F32 and Constant 0.0.
  const std::vector<std::string> wants = {
      "Input { node: 0, label: \"\", dtype: F32 }",
      "Output { node: 0 }",
      "CustomOpKind { id: 0, dtype: F32 }",
      "Constant(0.0)",
      "Cast(, F32)",
      "Iota(, )",
      "Exp2 { shape: [], strides: [], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } }",
      "Log2 { shape: [], strides: [], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } }",
      "Sin { shape: [], strides: [], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } }",
      "Recip { shape: [], strides: [], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } }",
      "Sqrt { shape: [], strides: [], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } }",
      "Add { shape: [], a_strides: [], b_strides: [], input_shapes: [] }",
      "Mul { shape: [], a_strides: [], b_strides: [], input_shapes: [] }",
      "Mod { shape: [], a_strides: [], b_strides: [], input_shapes: [] }",
      "LessThan { shape: [], a_strides: [], b_strides: [], input_shapes: [] }",
      "Gather { index_shape: [], data_shape: [], index_strides: [], data_strides: [], input_shapes: [] }",
      "Scatter { dest_shape: [], dest_strides: [], index_shape: [], index_strides: [], src_strides: [] }",
      "SumReduce { dim: 0, shape: [], strides: [], iters: , iter_stride: , input_shape: ShapeTracker { dims: [], "
      "strides: [], element_stride_bits: 0 } }",
      "MaxReduce { dim: 0, shape: [], strides: [], iters: , iter_stride: , input_shape: ShapeTracker { dims: [], "
      "strides: [], element_stride_bits: 0 } }",
  };
  const auto kinds = all_kinds();
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i]->debug(), wants[i]);
}

TEST(OpTexts, DebugTextsWithValues) {
  h::Add add;
  add.shape = {Expression(3)};
  add.a_strides = {z};
  add.b_strides = {Expression(0)};
  // A one-dim tracker prints strides [z] and element_stride_bits 32.
  add.input_shapes = {ShapeTracker{Expression(3)}};
  EXPECT_EQ(add.debug(),
            "Add { shape: [3], a_strides: [z], b_strides: [0], input_shapes: [ShapeTracker { dims: [3], strides: [z], "
            "element_stride_bits: 32 }] }");
  EXPECT_EQ(h::Output(3).debug(), "Output { node: 3 }");
  EXPECT_EQ(h::Cast(expr('n') * Expression(2), DType::Bf16).debug(), "Cast((n*2), Bf16)");
  EXPECT_EQ(h::Iota(z, Expression(4)).debug(), "Iota(z, 4)");
  // Unlike to_eqsat, debug escapes the quote, the backslash and the newline in the label.
  EXPECT_EQ(h::Input(1, "a\"b\\c\n", DType::Int).debug(), "Input { node: 1, label: \"a\\\"b\\\\c\\n\", dtype: Int }");
  h::SumReduce s;
  s.dim = 2;
  s.iters = expr('n');
  s.iter_stride = z;
  EXPECT_THAT(s.debug(), HasSubstr("SumReduce { dim: 2, shape: [], strides: [], iters: n, iter_stride: z, "));
}

TEST(OpTexts, FloatDebugText) {
  struct Case {
    float v;
    const char* text;
  };
  // Whole numbers get ".0". Exponent form is used below 1e-4 and from 1e16 upward, so 1e15 is
  // written out in full. Other values use the fewest digits that read back to the same float:
  // 1.44269502f gives 1.442695.
  const Case cases[] = {
      {1.0f, "1.0"},
      {-0.5f, "-0.5"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e-45f, "1e-45"},
      {2e16f, "2e16"},
      {1e16f, "1e16"},
      {1e15f, "1000000000000000.0"},
      {123456.79f, "123456.79"},
      {3.4028235e38f, "3.4028235e38"},
      {1.44269502f, "1.442695"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::f32_debug(c.v), c.text);
  EXPECT_EQ(h::Constant(-0.5f).debug(), "Constant(-0.5)");
}

TEST(OpTexts, DisplayTexts) {
  EXPECT_EQ(h::Cast(Expression(9), DType::Bool).display(), "Cast(Bool)");
  h::SumReduce s;
  s.dim = 1;
  EXPECT_EQ(s.display(), "SumReduce(dim=1)");
  h::MaxReduce m;
  EXPECT_EQ(m.display(), "MaxReduce(dim=0)");
  // An empty label is left out. A set label comes before the dtype, separated by "; ", which Iota
  // also uses between its two expressions.
  EXPECT_EQ(h::Input(0, "", DType::F32).display(), "Input(F32)");
  EXPECT_EQ(h::Input(0, "x", DType::F32).display(), "Input(x; F32)");
  EXPECT_EQ(h::Iota(z * Expression(2), Expression(4)).display(), "Iota((z*2); 4)");
  // A Constant displays only its value, in the same format as f32_debug.
  EXPECT_EQ(h::Constant(1.0f).display(), "1.0");
  EXPECT_EQ(h::Constant(1e-5f).display(), "1e-5");
  EXPECT_EQ(h::Add().display(), "Add");
  EXPECT_EQ(h::Mul().display(), "Mul");
  EXPECT_EQ(h::LessThan().display(), "LessThan");
  EXPECT_EQ(h::Exp2().display(), "Exp2");
  EXPECT_EQ(h::Log2().display(), "Log2");
  EXPECT_EQ(h::Sqrt().display(), "Sqrt");
  EXPECT_EQ(h::Recip().display(), "Recip");
  EXPECT_EQ(h::Gather().display(), "Gather");
  EXPECT_EQ(h::Output(4).display(), "Output");
}

}  // namespace

namespace {

// The terms of the unary, binary and reduction families are written piece by
// piece into one buffer: they must read exactly as the pieces formatted on
// their own and joined, over random trackers.
TEST(OpTerms, FamilyTermsMatchTheirJoinedPieces) {
  namespace eu = korvane::eqsat_utils;
  // The pool mixes zero, plain numbers, variables, compound terms and a negative number, so the
  // written lists cover each expression form.
  const std::vector<Expression> pool = {Expression(0), Expression(1),         Expression(7),       z,
                                        expr('n'),     z * Expression(4),     expr('a') + z,       Expression(-3)};
  // The fixed seed makes the 300 rounds the same on every run.
  std::mt19937_64 rng(11);
  const auto random_tracker = [&](std::size_t n_dims) {
    std::vector<Expression> dims, strides;
    for (std::size_t i = 0; i < n_dims; ++i) {
      dims.push_back(pool[rng() % pool.size()]);
      strides.push_back(pool[rng() % pool.size()]);
    }
    return tracker(dims, strides);
  };
  const auto elist = [](const korvane::shape::ShapeTracker& t, bool dims) {
    return eu::elist_to_eqsat(dims ? t.dims.span() : t.strides.span());
  };
  // Joins the first n names, where n is the kind's operand count. The third name "x" is never
  // written.
  const auto list = [](std::span<const EqsatInput> inputs, std::size_t n) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(inputs[i].second);
    return eu::list_to_eqsat(names, "ICons", "INil");
  };
  const auto inputs = names({"t0", "t12", "x"});
  for (int round = 0; round < 300; ++round) {
    // n_dims ranges from 0 to 3. Zero dims gives all-empty lists, and the reduction is skipped
    // there because rng() % 0 is undefined.
    const std::size_t n_dims = rng() % 4;
    const auto a = random_tracker(n_dims);
    const auto b = random_tracker(n_dims);

    h::Add add;
    add.input_shapes = {a, b};
    // shape and out strides come from operand a only. b contributes just its strides.
    EXPECT_EQ(add.to_eqsat(inputs), fmt::format("(Op (Add {} {} {} {}) {})", elist(a, true), elist(a, false),
                                                elist(b, false), elist(a.contiguous(), false), list(inputs, 2)));

    h::Exp2 unary;
    unary.input_shape = a;
    EXPECT_EQ(unary.to_eqsat(inputs), fmt::format("(Op (Exp2 {} {} {}) {})", elist(a, true), elist(a, false),
                                                elist(a.contiguous(), false), list(inputs, 1)));

    if (n_dims == 0) continue;
    h::SumReduce sum;
    sum.dim = rng() % n_dims;
    sum.input_shape = a;
    // The shape, strides and out strides come from r, the tracker with the reduced dim removed.
    // iters and iter_stride come from that dim of a.
    ShapeTracker r = a;
    r.remove_dim(sum.dim);
    EXPECT_EQ(sum.to_eqsat(inputs),
              fmt::format("(Op (Sum {} {} {} {} {}) {})", elist(r, true), a.dims.at(sum.dim).to_eqsat(), elist(r, false),
                          a.strides.at(sum.dim).to_eqsat(), elist(r.contiguous(), false), list(inputs, 1)));
  }
  // A large node id and a Bool dtype go through the same Input format.
  EXPECT_EQ(h::Input(4097, "lbl", DType::Bool).to_eqsat({}), fmt::format("(Input {} \"{}\" ({}))", 4097, "lbl", "Bool"));
  // Output writes only the first of the three names.
  EXPECT_EQ(h::Output(123456).to_eqsat(inputs), "(Output t0 123456)");
}

}  // namespace
