// The element-type rules of the operator kinds (their exact texts and how the
// rule engine applies them) and the reconstruction of operators from chosen
// e-nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/api.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/hlir/ops.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::eqsat_utils::ExprMemo;
using korvane::eqsat_utils::ListMemo;
using korvane::eqsat_utils::SerializedEGraph;
using korvane::eqsat_utils::Serialization;
using korvane::eqsat_utils::SerializationClass;
using korvane::eqsat_utils::SerializationNode;
using korvane::eqsat_utils::api::rule_to_eqsat;
using korvane::op::EqsatOp;
using korvane::op::Extracted;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace h = korvane::hlir;
namespace api = korvane::eqsat_utils::api;

using korvane_test::panic_text;

// The rule text with every fresh-variable number replaced by N.
std::string normalized(const std::string& text) {
  // For example, "?v42_a_strides" becomes "?vN_a_strides". The trailing underscore limits the
  // match to the numeric prefix and leaves the field name alone.
  static const std::regex kFresh("\\?v[0-9]+_");
  return std::regex_replace(text, kFresh, "?vN_");
}

std::string only_rule(const EqsatOp& op) {
  const auto rules = op.rewrites();
  // When a kind has a different number of rules, this returns a marker such as "<2 rules>". The
  // comparison then fails with that text instead of indexing past the vector.
  if (rules.size() != 1) return "<" + std::to_string(rules.size()) + " rules>";
  return rule_to_eqsat(rules[0]);
}

// Kinds whose element type comes from their first operand share one of three templates, which
// differ only in the kind's field list. Those templates require at least one operand through the
// ICons pattern. Fixed-type kinds match any ?__inputs and set Bool, Int or F32. Cast, CustomOpKind
// and Input copy their own dtype field. Gather takes its second operand's type (data), Scatter its
// third (src), and Output the type of its inp field.
TEST(OpRules, RuleTextsOfEveryKind) {
  const std::string prop_binary =
      "(rule ((= ?__e (Op ({} ?vN_shape ?vN_a_strides ?vN_b_strides ?vN_out_strides) (ICons ?__first_inp ?__tail))) "
      "(= ?__dty (dtype ?__first_inp))) ((set (dtype ?__e) ?__dty)))";
  const std::string prop_unary =
      "(rule ((= ?__e (Op ({} ?vN_shape ?vN_strides ?vN_out_strides) (ICons ?__first_inp ?__tail))) (= ?__dty (dtype "
      "?__first_inp))) ((set (dtype ?__e) ?__dty)))";
  const std::string prop_reduce =
      "(rule ((= ?__e (Op ({} ?vN_shape ?vN_iters ?vN_strides ?vN_iter_stride ?vN_out_strides) (ICons ?__first_inp "
      "?__tail))) (= ?__dty (dtype ?__first_inp))) ((set (dtype ?__e) ?__dty)))";
  // The template is taken by value, so each call fills a fresh copy. Only the first "{}" is
  // replaced by the constructor name. The reductions use the names Sum and Max, not their class
  // names.
  const auto fill = [](std::string t, const std::string& name) { return t.replace(t.find("{}"), 2, name); };
  struct Case {
    std::shared_ptr<EqsatOp> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::make_shared<h::Add>(), fill(prop_binary, "Add")},
      {std::make_shared<h::Mul>(), fill(prop_binary, "Mul")},
      {std::make_shared<h::Mod>(), fill(prop_binary, "Mod")},
      {std::make_shared<h::Exp2>(), fill(prop_unary, "Exp2")},
      {std::make_shared<h::Log2>(), fill(prop_unary, "Log2")},
      {std::make_shared<h::Sqrt>(), fill(prop_unary, "Sqrt")},
      {std::make_shared<h::Recip>(), fill(prop_unary, "Recip")},
      {std::make_shared<h::Sin>(), fill(prop_unary, "Sin")},
      {std::make_shared<h::SumReduce>(), fill(prop_reduce, "Sum")},
      {std::make_shared<h::MaxReduce>(), fill(prop_reduce, "Max")},
      {std::make_shared<h::LessThan>(),
       "(rule ((= ?__e (Op (LessThan ?vN_shape ?vN_a_strides ?vN_b_strides ?vN_out_strides) ?__inputs))) ((set "
       "(dtype ?__e) (Bool))))"},
      {std::make_shared<h::Iota>(),
       "(rule ((= ?__e (Op (Iota ?vN_expr ?vN_range) ?__inputs))) ((set (dtype ?__e) (Int))))"},
      {std::make_shared<h::Constant>(),
       "(rule ((= ?__e (Op (Constant ?vN_value) ?__inputs))) ((set (dtype ?__e) (F32))))"},
      {std::make_shared<h::Cast>(),
       "(rule ((= ?__e (Op (Cast ?vN_size ?vN_dtype) ?__inputs))) ((set (dtype ?__e) ?vN_dtype)))"},
      {std::make_shared<h::CustomOpKind>(),
       "(rule ((= ?__e (Op (CustomOpKind ?vN_id ?vN_dtype) ?__inputs))) ((set (dtype ?__e) ?vN_dtype)))"},
      {std::make_shared<h::Gather>(),
       "(rule ((= ?__e (Op (Gather ?vN_index_shape ?vN_index_strides ?vN_data_shape ?vN_data_strides) (ICons "
       "?__indexes (ICons ?__data ?__tail)))) (= ?__dty (dtype ?__data))) ((set (dtype ?__e) ?__dty)))"},
      {std::make_shared<h::Scatter>(),
       "(rule ((= ?__e (Op (Scatter ?vN_dest_shape ?vN_dest_strides ?vN_index_shape ?vN_index_strides "
       "?vN_src_strides) (ICons ?__dest (ICons ?__indexes (ICons ?__src ?__tail))))) (= ?__dty (dtype ?__src))) "
       "((set (dtype ?__e) ?__dty)))"},
      {std::make_shared<h::Input>(),
       "(rule ((= ?__e (Input ?vN_node ?vN_label ?vN_dtype))) ((set (dtype ?__e) ?vN_dtype)))"},
      {std::make_shared<h::Output>(),
       "(rule ((= ?__e (Output ?vN_inp ?vN_node)) (= ?__dty (dtype ?vN_inp))) ((set (dtype ?__e) ?__dty)))"},
  };
  // The debug text in the failure message identifies which kind's rule differs.
  for (const auto& c : cases) EXPECT_EQ(normalized(only_rule(*c.op)), c.want) << c.op->debug();
}

// Every rewrites() call draws new variable numbers. Two calls on the same Add therefore give
// different texts that normalize to the same text, and the later call's number is the larger one.
TEST(OpRules, EachCallTakesFreshVariableNumbers) {
  const h::Add add;
  const std::string first = only_rule(add);
  const std::string second = only_rule(add);
  EXPECT_NE(first, second);
  EXPECT_EQ(normalized(first), normalized(second));
  std::smatch m1, m2;
  const std::regex number("\\?v([0-9]+)_shape");
  ASSERT_TRUE(std::regex_search(first, m1, number));
  ASSERT_TRUE(std::regex_search(second, m2, number));
  // The captured numbers are compared as integers, not strings, so 9 followed by 10 counts as
  // increasing.
  EXPECT_GT(std::stoull(m2[1]), std::stoull(m1[1]));
  // Within one rule every field shares the number.
  EXPECT_THAT(first, HasSubstr("?v" + m1[1].str() + "_out_strides"));
}

// "Thing" is a made-up sort with only a size field. Looking up its dtype field panics, yet the
// generic propagation rule still builds, matching (Op (Thing ...)) and leaving name and ruleset
// unset.
TEST(OpRules, RuleBuildersNeedTheLookedUpField) {
  const auto no_dtype = api::sort("OpKind", "Thing", {{"size", "Expression"}});
  EXPECT_EQ(panic_text([&] { h::dtype_from_kind_field(no_dtype); }), "no argument named `dtype`");
  const auto prop = h::dtype_propagation_op(no_dtype);
  EXPECT_THAT(rule_to_eqsat(prop), HasSubstr("(Op (Thing ?v"));
  EXPECT_FALSE(prop.name.has_value());
  EXPECT_FALSE(prop.ruleset.has_value());
}

// --- The rules in the rule engine ----------------------------------------------

class OpRulesEngine : public ::testing::Test {
 protected:
  // Builds one rule-engine program text in this order: the base expression definitions, the
  // datatype declarations, the dtype function, every listed kind's rules, the test terms, and
  // finally a saturating run. Declarations must come before the rules and terms that use them.
  static std::string program() {
    std::vector<std::shared_ptr<EqsatOp>> kinds = {
        std::make_shared<h::Input>(),  std::make_shared<h::Output>(),   std::make_shared<h::Constant>(),
        std::make_shared<h::Cast>(),   std::make_shared<h::Iota>(),     std::make_shared<h::Exp2>(),
        std::make_shared<h::Add>(),    std::make_shared<h::LessThan>(), std::make_shared<h::Gather>(),
        std::make_shared<h::Scatter>(), std::make_shared<h::SumReduce>()};
    std::string ir, opkind;
    for (const auto& k : kinds) {
      const auto sort = k->sort();
      // Each constructor is written as its name followed by its field sorts, for example "(Add
      // EList EList EList EList)". The sort's class_name chooses whether it joins the IR list or
      // the OpKind list.
      std::string line = "(" + sort.name;
      for (const auto& f : sort.fields) line += " " + f.sort;
      line += ")";
      (sort.class_name == "IR" ? ir : opkind) += line + " ";
    }
    std::string text = korvane::eqsat_utils::base::base_expression_eqsat();
    // IR also gets OutputJoin and the generic Op, which pairs an OpKind with an IList of operands.
    // The ICons/INil constructors are what the propagation rules match on.
    text += "\n(datatype* (IR (OutputJoin IR IR) (Op OpKind IList) " + ir + ") (OpKind " + opkind +
            ") (IList (ICons IR IList) (INil)))\n(function dtype (IR) DType :merge new)\n";
    for (const auto& k : kinds) {
      for (const auto& r : k->rewrites()) text += rule_to_eqsat(r) + "\n";
    }
    // Four ENil placeholders fill the four EList fields of Add, LessThan and Gather. Scatter
    // appends a fifth. The field values play no part in the dtype rules.
    const std::string e = "(ENil) (ENil) (ENil) (ENil)";
    // i0 is an Input with Int elements and c1 a Constant, which is fixed to F32. The later terms
    // take their operands from these two.
    text += "(let i0 (Input 0 \"a\" (Int)))\n";
    text += "(let c1 (Op (Constant 1.0) (INil)))\n";
    // g1 gives Gather only one operand. g2 gives it two: index i0 and data c1, so g2's type is
    // c1's, F32.
    text += "(let g1 (Op (Gather " + e + ") (ICons i0 (INil))))\n";
    text += "(let g2 (Op (Gather " + e + ") (ICons i0 (ICons c1 (INil)))))\n";
    // s2 has two operands. s3 has dest c1, indexes i0 and src i0, so it takes i0's Int.
    text += "(let s2 (Op (Scatter " + e + " (ENil)) (ICons c1 (ICons i0 (INil)))))\n";
    text += "(let s3 (Op (Scatter " + e + " (ENil)) (ICons c1 (ICons i0 (ICons i0 (INil))))))\n";
    // a0 has no operand for the propagation rule to read. a1's first operand is i0, so a1 is Int.
    text += "(let a0 (Op (Add " + e + ") (INil)))\n";
    text += "(let a1 (Op (Add " + e + ") (ICons i0 (ICons c1 (INil)))))\n";
    text += "(let lt (Op (LessThan " + e + ") (ICons c1 (ICons c1 (INil)))))\n";
    text += "(let io (Op (Iota (MNum 1) (MNum 2)) (INil)))\n";
    // The Cast to Bf16 sets ca's type from its own field, regardless of i0 being Int. Exp2 over ca
    // then copies Bf16 from its first operand.
    text += "(let ca (Op (Cast (MNum 1) (Bf16)) (ICons i0 (INil))))\n";
    text += "(let ex (Op (Exp2 (ENil) (ENil) (ENil)) (ICons ca (INil))))\n";
    // The Sum's fields are shape, iters (MNum 2), strides, iter_stride (MIter) and out_strides.
    // Its type comes from c1.
    text += "(let su (Op (Sum (ENil) (MNum 2) (ENil) (MIter) (ENil)) (ICons c1 (INil))))\n";
    // o wraps a1, so the Output rule reads a1's dtype (Int) through the inp field.
    text += "(let o (Output a1 5))\n";
    // Rules run until nothing changes, so every type the rules can derive is set before any query.
    text += "(run-schedule (saturate (run)))\n";
    return text;
  }

  static void SetUpTestSuite() {
    // The program is parsed and run once for the whole suite. A parse or run error fails setup and
    // prints the engine's own message.
    auto g = eqsat::EGraph::from_text(program());
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    // The engine is heap-held so it can outlive each test. TearDownTestSuite frees it and clears
    // the pointer.
    engine_ = new eqsat::EGraph(std::move(*g));
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  // The element type the rules gave the term bound to `name`, or "none".
  static std::string dtype_of(const std::string& name) {
    // Each query works on a copy, so a query's extract command never changes the engine shared by
    // the other tests.
    eqsat::EGraph g = *engine_;
    auto out = g.run_text("(extract (dtype " + name + "))");
    // A failed extract, or one that yields nothing, maps to "none". That is how a term the rules
    // never typed shows up.
    if (!out.has_value() || out->extractions.empty()) return "none";
    const auto& x = out->extractions.back();
    return x.dag.to_string(x.root);
  }

  static eqsat::EGraph* engine_;
};

eqsat::EGraph* OpRulesEngine::engine_ = nullptr;

TEST_F(OpRulesEngine, ElementTypesOfTerms) {
  EXPECT_EQ(dtype_of("i0"), "(Int)");    // the Input's own field
  EXPECT_EQ(dtype_of("c1"), "(F32)");    // fixed
  EXPECT_EQ(dtype_of("g2"), "(F32)");    // the data operand's
  EXPECT_EQ(dtype_of("s3"), "(Int)");    // the source operand's
  EXPECT_EQ(dtype_of("a1"), "(Int)");    // the first operand's
  EXPECT_EQ(dtype_of("lt"), "(Bool)");   // fixed
  EXPECT_EQ(dtype_of("io"), "(Int)");    // fixed
  EXPECT_EQ(dtype_of("ca"), "(Bf16)");   // the kind's field
  EXPECT_EQ(dtype_of("ex"), "(Bf16)");   // propagated through a cast
  // The Sum's type comes from c1 through the reduction propagation rule.
  EXPECT_EQ(dtype_of("su"), "(F32)");
  EXPECT_EQ(dtype_of("o"), "(Int)");     // the element type of its input
}

// The patterns need nested ICons: Gather needs two operands, Scatter three, and first-operand
// propagation one. With fewer, no rule fires and the term keeps no dtype.
TEST_F(OpRulesEngine, RulesNeedEnoughOperands) {
  EXPECT_EQ(dtype_of("g1"), "none");  // gather with one operand
  EXPECT_EQ(dtype_of("s2"), "none");  // scatter with two
  EXPECT_EQ(dtype_of("a0"), "none");  // propagation needs one
}

// --- Extraction ------------------------------------------------------------------

// A small serialized e-graph built node by node; every node gets a class of
// its own named "c:" + the node id.
class EGraphBuilder {
 public:
  // Children are stored exactly as given. The node gets a new class "c:" + id carrying the given
  // sort, so two calls with one id would add two nodes.
  EGraphBuilder& node(const std::string& id, const std::string& op, const std::string& sort,
                      std::vector<std::string> children = {}) {
    s_.nodes.push_back(SerializationNode{id, op, std::move(children), "c:" + id});
    s_.classes.push_back(SerializationClass{"c:" + id, sort});
    return *this;
  }
  // Adds (MNum n) with its literal, returns the MNum node id.
  std::string num(int n) {
    const std::string lit = "i" + std::to_string(n);
    if (!has(lit)) node(lit, std::to_string(n), "i64");
    const std::string id = "num" + std::to_string(n);
    if (!has(id)) node(id, "MNum", "Expression", {lit});
    return id;
  }
  // Adds (MVar "c"), returns its id.
  std::string var(char c) {
    // var('z') adds "sz" with the quoted op text "\"z\"" and sort String, plus "varz" as MVar over
    // it.
    const std::string lit = std::string("s") + c;
    if (!has(lit)) node(lit, std::string("\"") + c + "\"", "String");
    const std::string id = std::string("var") + c;
    if (!has(id)) node(id, "MVar", "Expression", {lit});
    return id;
  }
  // Adds an ECons chain over the expression node ids, returns its head id.
  std::string list(const std::vector<std::string>& items) {
    // Links are built from the last item back, so the returned head holds items[0]. For {num3,
    // num4}, the first call makes l0 = ECons(num4, enil) and l1 = ECons(num3, l0), and returns
    // "l1". The "enil" node is shared by every list, while each ECons gets a new id from counter_.
    std::string tail = "enil";
    if (!has(tail)) node(tail, "ENil", "EList");
    for (std::size_t i = items.size(); i-- > 0;) {
      const std::string id = "l" + std::to_string(counter_++);
      node(id, "ECons", "EList", {items[i], tail});
      tail = id;
    }
    return tail;
  }
  SerializedEGraph build() const { return SerializedEGraph::from_serialization(s_); }

  // Adds to a built e-graph an expression "cut" whose only member was cut
  // short by the serializer (no expression can be read from it) and a list
  // "lcut" holding it.
  static void add_unreadable(SerializedEGraph& g) {
    using korvane::eqsat_utils::Id;
    // Writes straight into the built graph's maps. "cut" has op "[...]", no children and sort
    // Expression. "lcut" is an ECons whose children are the class ids c:cut and c:enil.
    g.enodes[Id("cut")] = {"[...]", {}};
    g.eclasses[Id("c:cut")] = {"Expression", {Id("cut")}};
    g.node_to_class[Id("cut")] = Id("c:cut");
    g.enodes[Id("lcut")] = {"ECons", {Id("c:cut"), Id("c:enil")}};
    g.eclasses[Id("c:lcut")] = {"EList", {Id("lcut")}};
    g.node_to_class[Id("lcut")] = Id("c:lcut");
  }

 private:
  // A linear search by node id. It keeps num, var and list from adding a node a second time.
  bool has(const std::string& id) const {
    for (const auto& n : s_.nodes) {
      if (n.id == id) return true;
    }
    return false;
  }
  Serialization s_;
  int counter_ = 0;
};

// Holds the extracted result together with its operand names copied into owned strings, so they
// can be compared with ElementsAre.
struct Extraction {
  Extracted result;
  std::vector<std::string> inputs;
};

Extraction run_extract(const EqsatOp& kind, const SerializedEGraph& egraph, const std::vector<std::string>& children,
                       const std::vector<std::string>& inputs, ListMemo& lists, ExprMemo& exprs) {
  std::vector<std::string_view> child_views(children.begin(), children.end());
  std::vector<std::string_view> input_views(inputs.begin(), inputs.end());
  // The children and input vectors are passed as string_view copies that point into the caller's
  // strings, which live past this call.
  Extracted r = kind.extract(egraph, child_views, input_views, lists, exprs);
  std::vector<std::string> in(r.second.begin(), r.second.end());
  return {std::move(r), std::move(in)};
}

// Each call gets empty memos, so no cached list or expression carries over from an earlier
// extraction.
Extraction run_extract(const EqsatOp& kind, const SerializedEGraph& egraph, const std::vector<std::string>& children,
                       const std::vector<std::string>& inputs = {}) {
  ListMemo lists;
  ExprMemo exprs;
  return run_extract(kind, egraph, children, inputs, lists, exprs);
}

// Turns expressions into their to_string texts, which are easier to compare and print than
// Expression objects.
std::vector<std::string> texts(const std::vector<Expression>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.to_string());
  return out;
}

// A Constant's value is parsed from its single child's op text. A quoted text is accepted, an
// unparsable one fails the unwrap, an unknown node id fails the lookup, and no child at all
// indexes out of bounds. The input names passed in are dropped.
TEST(OpExtract, ConstantLiterals) {
  EGraphBuilder b;
  b.node("one", "1.0", "f64").node("half", "\"0.5\"", "f64").node("bad", "abc", "f64").node("neg", "-2.5e-1", "f64");
  const auto g = b.build();
  const auto value = [&](const char* id) {
    return run_extract(h::Constant(), g, {id}, {"x"}).result.first.as_native()->as<h::Constant>()->value;
  };
  EXPECT_EQ(value("one"), 1.0f);
  EXPECT_EQ(value("half"), 0.5f);
  EXPECT_EQ(value("neg"), -0.25f);
  EXPECT_TRUE(run_extract(h::Constant(), g, {"one"}, {"x"}).inputs.empty());
  EXPECT_THAT(panic_text([&] { value("bad"); }), HasSubstr("called unwrap on a failed result"));
  EXPECT_THAT(panic_text([&] { value("nowhere"); }), HasSubstr("no entry found for key"));
  EXPECT_THAT(panic_text([&] { run_extract(h::Constant(), g, {}); }), HasSubstr("index out of bounds"));
}

// Accepted: an optional sign, a leading or trailing dot, an exponent in either case, and
// inf/Infinity. Overflow gives infinity, underflow gives a signed zero, and 16777217 rounds to the
// float 16777216. signbit is checked because EXPECT_EQ treats -0.0 and 0.0 as equal.
TEST(OpExtract, FloatLiteralSyntax) {
  struct Case {
    const char* text;
    float want;
  };
  const Case ok[] = {{"1", 1.0f},       {"+2.", 2.0f},        {".5", 0.5f},     {"-0.0", -0.0f},
                     {"1e3", 1000.0f},  {"1E-2", 0.01f},      {"inf", INFINITY}, {"-Infinity", -INFINITY},
                     {"1e50", INFINITY}, {"-1e-60", -0.0f},   {"0.1", 0.1f},    {"16777217", 16777216.0f}};
  for (const auto& c : ok) {
    const float got = h::parse_f32_literal(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
  }
  // NaN is checked on its own because it never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(h::parse_f32_literal("nan")));
  EXPECT_TRUE(std::isnan(h::parse_f32_literal("NaN")));
  // Rejected: empty text, a lone dot, a dangling exponent, several dots or signs, hex, trailing
  // space, a NaN payload and an exponent with no digits.
  for (const char* bad : {"", "abc", ".", "1e", "1.2.3", "+-1", "0x10", "1 ", "nan(1)", "e5"}) {
    EXPECT_THAT(panic_text([&] { h::parse_f32_literal(bad); }), HasSubstr("failed result")) << bad;
  }
}

TEST(OpExtract, UnsignedLiteralSyntax) {
  EXPECT_EQ(h::parse_unsigned_literal("7"), 7u);
  EXPECT_EQ(h::parse_unsigned_literal("+7"), 7u);
  // The largest 64-bit value parses, and one more than it fails. A plus sign is allowed but a
  // minus or a leading space is not.
  EXPECT_EQ(h::parse_unsigned_literal("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"-1", "+-1", "", "+", "1.0", "18446744073709551616", " 1"}) {
    EXPECT_THAT(panic_text([&] { h::parse_unsigned_literal(bad); }), HasSubstr("failed result")) << bad;
  }
}

TEST(OpExtract, InputAndOutput) {
  EGraphBuilder b;
  b.node("n3", "3", "i64").node("x", "\"x\"", "String").node("f32", "F32", "DType").node("n2", "2", "i64");
  b.node("m1", "-1", "i64").node("pm1", "+-1", "i64").node("p7", "+7", "i64").node("f64", "F64", "DType");
  b.node("q", "\"a\"b\"", "String");
  const auto g = b.build();

  // Input reads its node number, label and dtype from its three children. The input name passed in
  // is dropped.
  const auto in = run_extract(h::Input(), g, {"n3", "x", "f32"}, {"ignored"});
  const auto input = in.result.first.as_input();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->node, 3u);
  EXPECT_EQ(input->label, "x");
  EXPECT_EQ(input->dtype, DType::F32);
  EXPECT_TRUE(in.inputs.empty());
  EXPECT_EQ(run_extract(h::Input(), g, {"p7", "q", "f32"}).result.first.as_input()->node, 7u);
  // The label text "a"b" loses every quote, giving "ab". Quotes are not only trimmed from the
  // ends.
  EXPECT_EQ(run_extract(h::Input(), g, {"p7", "q", "f32"}).result.first.as_input()->label, "ab");
  EXPECT_THAT(panic_text([&] { run_extract(h::Input(), g, {"m1", "x", "f32"}); }), HasSubstr("failed result"));
  EXPECT_THAT(panic_text([&] { run_extract(h::Input(), g, {"pm1", "x", "f32"}); }), HasSubstr("failed result"));
  // m1 and pm1 fail as unsigned literals. F64 parses as a node but is not an element type Input
  // accepts.
  EXPECT_EQ(panic_text([&] { run_extract(h::Input(), g, {"n3", "x", "f64"}); }), "unknown dtype F64");

  // Output's children are the operand and the node id. Only the first child becomes the operand,
  // and both names passed in are dropped.
  const auto out = run_extract(h::Output(), g, {"some_ir", "n2"}, {"a", "b"});
  ASSERT_NE(out.result.first.as_output(), nullptr);
  EXPECT_EQ(out.result.first.as_output()->node, 2u);
  EXPECT_THAT(out.inputs, ElementsAre("some_ir"));
  EXPECT_THAT(panic_text([&] { run_extract(h::Output(), g, {"some_ir"}); }), HasSubstr("index out of bounds"));
}

TEST(OpExtract, BinaryKinds) {
  EGraphBuilder b;
  const std::string shape = b.list({b.num(3)});
  const std::string a = b.list({b.var('z')});
  const std::string bs = b.list({b.num(0)});
  auto g = b.build();
  // This runs after build(), so cut and lcut exist only in the SerializedEGraph maps.
  EGraphBuilder::add_unreadable(g);
  // Add, Mul, Mod and LessThan all read shape, a_strides and b_strides from the first three
  // children and pass both operand names through.
  for (const std::shared_ptr<EqsatOp>& kind : std::vector<std::shared_ptr<EqsatOp>>{
           std::make_shared<h::Add>(), std::make_shared<h::Mul>(), std::make_shared<h::Mod>(),
           std::make_shared<h::LessThan>()}) {
    // Three children are enough: out_strides is never read.
    const auto r = run_extract(*kind, g, {shape, a, bs}, {"p", "q"});
    const auto native = r.result.first.as_native();
    ASSERT_NE(native, nullptr);
    EXPECT_THAT(r.inputs, ElementsAre("p", "q"));
    EXPECT_THAT(native->debug(), HasSubstr("{ shape: [3], a_strides: [z], b_strides: [0], input_shapes: [] }"));
    EXPECT_THAT(panic_text([&] { run_extract(*kind, g, {shape, a}); }), HasSubstr("index out of bounds"));
    // A list whose element cannot be read; the first bad child fails first.
    EXPECT_THAT(panic_text([&] { run_extract(*kind, g, {shape, "lcut", "nowhere"}); }), HasSubstr("absent value"));
  }
}

TEST(OpExtract, UnaryAndReductionKinds) {
  EGraphBuilder b;
  const std::string shape = b.list({b.num(2)});
  const std::string strides = b.list({b.var('z')});
  const std::string n = b.num(4);
  const std::string z = b.var('z');
  auto g = b.build();
  EGraphBuilder::add_unreadable(g);
  // Unary kinds read two children, shape and strides. input_shape stays a default tracker.
  const auto r = run_extract(h::Sin(), g, {shape, strides}, {"p"});
  EXPECT_EQ(r.result.first.as_native()->debug(),
            "Sin { shape: [2], strides: [z], input_shape: ShapeTracker { dims: [], strides: [], element_stride_bits: 0 } "
            "}");
  EXPECT_THAT(r.inputs, ElementsAre("p"));

  // A reduction's four children are shape, iters, strides and iter_stride. dim is not among them
  // and stays 0.
  const auto s = run_extract(h::SumReduce(), g, {shape, n, strides, z}, {"p"});
  const auto* sum = s.result.first.as_native()->as<h::SumReduce>();
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->dim, 0u);
  EXPECT_EQ(texts(sum->shape), (std::vector<std::string>{"2"}));
  EXPECT_EQ(sum->iters.to_string(), "4");
  EXPECT_EQ(texts(sum->strides), (std::vector<std::string>{"z"}));
  EXPECT_EQ(sum->iter_stride.to_string(), "z");
  const auto max_extracted = run_extract(h::MaxReduce(), g, {shape, n, strides, z});
  const auto* max = max_extracted.result.first.as_native()->as<h::MaxReduce>();
  ASSERT_NE(max, nullptr);
  EXPECT_EQ(max->dim, 0u);
  // An expression that cannot be read.
  EXPECT_THAT(panic_text([&] { run_extract(h::SumReduce(), g, {shape, "cut", strides, z}); }),
              HasSubstr("absent value"));
}

TEST(OpExtract, GatherScatterCastIota) {
  EGraphBuilder b;
  const std::string l1 = b.list({b.num(1)});
  const std::string l2 = b.list({b.num(2)});
  const std::string l3 = b.list({b.num(3)});
  const std::string l4 = b.list({b.num(4)});
  const std::string l5 = b.list({b.num(5)});
  const std::string z = b.var('z');
  b.node("int", "Int", "DType");
  const auto g = b.build();
  // The children come in field order: index_shape, index_strides, data_shape, data_strides. Debug
  // prints them as index_shape, data_shape, index_strides, data_strides, so l2 shows as
  // index_strides [2] and l3 as data_shape [3].
  const auto ga = run_extract(h::Gather(), g, {l1, l2, l3, l4}, {"i", "d"});
  EXPECT_EQ(ga.result.first.as_native()->debug(),
            "Gather { index_shape: [1], data_shape: [3], index_strides: [2], data_strides: [4], input_shapes: [] }");
  EXPECT_THAT(ga.inputs, ElementsAre("i", "d"));
  const auto sc = run_extract(h::Scatter(), g, {l1, l2, l3, l4, l5}, {"d", "i", "s"});
  EXPECT_EQ(sc.result.first.as_native()->debug(),
            "Scatter { dest_shape: [1], dest_strides: [2], index_shape: [3], index_strides: [4], src_strides: [5] }");
  const auto ca = run_extract(h::Cast(), g, {b.num(5), "int"}, {"x"});
  EXPECT_EQ(ca.result.first.as_native()->debug(), "Cast(5, Int)");
  EXPECT_THAT(ca.inputs, ElementsAre("x"));
  // Iota has no operands, so both input names are dropped.
  const auto io = run_extract(h::Iota(), g, {z, b.num(4)}, {"dropped", "too"});
  EXPECT_EQ(io.result.first.as_native()->debug(), "Iota(z, 4)");
  EXPECT_TRUE(io.inputs.empty());
}

TEST(OpExtract, CachesAreFilled) {
  EGraphBuilder b;
  const std::string shape = b.list({b.num(3), b.num(4)});
  const auto g = b.build();
  ListMemo lists;
  ExprMemo exprs;
  // The same list id is passed as all three children. Afterwards the list memo holds it and the
  // expression memo holds its elements.
  run_extract(h::Add(), g, {shape, shape, shape}, {}, lists, exprs);
  EXPECT_TRUE(lists.contains(shape));
  EXPECT_FALSE(exprs.empty());
}

}  // namespace
