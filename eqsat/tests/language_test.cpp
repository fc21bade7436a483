// Reading programs: commands, literals, declarations and the errors that
// come back for text that is wrong.

#include <cmath>
#include <limits>

#include "test_util.hpp"

using eqsat::EGraph;
using eqsat::Error;
using eqsat_test::base_prelude;
using eqsat_test::best;
using eqsat_test::global;
using eqsat_test::run_ok;

namespace {

constexpr const char* kLang = R"(
(ruleset r)
(datatype* (E (Num i64) (Flt f64) (Str String) (Add E E) (Wrap L)) (L (Cons E L) (Nil)))
)";

TEST(Language, LiteralsOfEachSortReadBackUnchanged) {
  EGraph g = run_ok(std::string(kLang) + R"(
(let a (Num -42))
(let b (Flt 1.500000))
(let c (Flt -1.0))
(let d (Flt NaN))
(let e (Flt inf))
(let f (Flt -inf))
(let s (Str "q\"b\\t\tn\nend"))
(let i 7)
(let x (Flt 0.000000))
)");
  EXPECT_EQ(best(g, "a"), "(Num -42)");
  EXPECT_EQ(best(g, "b"), "(Flt 1.5)");
  EXPECT_EQ(best(g, "c"), "(Flt -1.0)");
  EXPECT_EQ(best(g, "d"), "(Flt NaN)");
  EXPECT_EQ(best(g, "e"), "(Flt inf)");
  EXPECT_EQ(best(g, "f"), "(Flt -inf)");
  EXPECT_EQ(best(g, "s"), "(Str \"q\\\"b\\\\t\\tn\\nend\")");
  EXPECT_EQ(best(g, "x"), "(Flt 0.0)");
  EXPECT_EQ(eqsat_test::i64_of(g, "i"), 7);
  auto lit = g.literal(global(g, "s"));
  EXPECT_FALSE(lit.has_value());  // a datatype value has no literal

  // Every printed term reads back as the same sort and value.
  for (const char* name : {"a", "b", "c", "d", "e", "f", "s", "x"}) {
    std::string text = best(g, name);
    EGraph h = run_ok(std::string(kLang) + "(let back " + text + ")\n(let orig " + text + ")");
    EXPECT_EQ(best(h, "back"), text) << name;
    EXPECT_EQ(global(h, "back"), global(h, "orig")) << name;
  }
}

TEST(Language, FloatFormatting) {
  EXPECT_EQ(eqsat::format_f64(2.0), "2.0");
  EXPECT_EQ(eqsat::format_f64(0.5), "0.5");
  EXPECT_EQ(eqsat::format_f64(-0.0), "-0.0");
  EXPECT_EQ(eqsat::format_f64(1e21), "1000000000000000000000.0");
  EXPECT_EQ(eqsat::format_f64(1e-7), "0.0000001");
  EXPECT_EQ(eqsat::format_f64(1.442695), "1.442695");
  // The shortest digits that read back, not the exact binary expansion.
  EXPECT_EQ(eqsat::format_f64(1e23), "100000000000000000000000.0");
  EXPECT_EQ(eqsat::format_f64(0.1), "0.1");
  EXPECT_EQ(eqsat::format_f64(-2.5e-5), "-0.000025");
  EXPECT_EQ(eqsat::format_f64(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(eqsat::format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(eqsat::format_f64(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Language, ReEmittedForms) {
  // Nullary applications with a blank before the parenthesis, literals bound
  // to globals and used as arguments, ".0" spellings of the special floats.
  EGraph g = run_ok(std::string(kLang) + R"(
(let t0 0)
(let t1 (Num t0))
(let t2 (Nil ))
(let t3 (Cons t1 t2))
(let t4 "label")
(let t5 (Str t4))
(let t6 (Flt NaN.0))
(let t7 (Flt -inf.0))
)");
  EXPECT_EQ(best(g, "t3"), "(Cons (Num 0) (Nil))");
  EXPECT_EQ(best(g, "t5"), "(Str \"label\")");
  EXPECT_EQ(best(g, "t6"), "(Flt NaN)");
  EXPECT_EQ(best(g, "t7"), "(Flt -inf)");
}

TEST(Language, DatatypeBlocksAndForwardReferences) {
  // The second block uses sorts of the first and refers forward to its own.
  EGraph g = run_ok(R"(
(datatype* (A (MkA B)) (B (MkB) (FromA A)))
(datatype* (C (MkC A D)) (D (MkD i64)))
(datatype Single (One) (Two Single))
(datatype Empty)
(function f (C) D :merge new)
(let x (MkC (MkA (MkB)) (MkD 3)))
(let y (Two (One)))
)");
  EXPECT_EQ(best(g, "x"), "(MkC (MkA (MkB)) (MkD 3))");
  EXPECT_EQ(best(g, "y"), "(Two (One))");
  EXPECT_EQ(g.sort_name(global(g, "x").sort), "C");
}

TEST(Language, CommentsAndRuleOptionsOnSeveralLines) {
  EGraph g = run_ok(std::string(kLang) + R"(
; a comment line
(rule
    ((= ?m (Num ?a)))   ; trailing comment
    ((delete (Num ?a)))
    :ruleset r
)
(rule ((= ?e (Add ?a ?b))) ((union ?e (Add ?b ?a))) :name "comm" :ruleset r)
(let x (Add (Num 1) (Num 2)))
(run-schedule (run r))
)");
  auto ser = g.serialize(std::array{global(g, "x")});
  ASSERT_TRUE(ser);
  for (const auto& n : ser->nodes) EXPECT_NE(n.op, "Num");
}

TEST(Language, BaseProgramTextParsesAndRuns) {
  std::string text = eqsat_test::slurp("base_expression.egg");
  ASSERT_EQ(text.size(), 10150u);
  auto g = EGraph::from_text(text);
  ASSERT_TRUE(g) << g.error().message;
  auto cleanup = eqsat_test::slurp("base_cleanup.egg");
  ASSERT_EQ(cleanup.size(), 733u);
  auto r = g->run_text(cleanup + "(let e (MAdd (MNum 1) (MVar \"z\")))\n"
                                 "(run-schedule (repeat 5 expr) (saturate base_cleanup) (saturate cleanup))");
  ASSERT_TRUE(r) << r.error().message;
}

struct BadProgram {
  const char* name;
  std::string text;
  Error::Kind kind;
  const char* message_part;
};

class Errors : public ::testing::TestWithParam<BadProgram> {};

TEST_P(Errors, ComeBackAsValues) {
  const BadProgram& p = GetParam();
  auto g = EGraph::from_text(std::string(kLang) + p.text);
  ASSERT_FALSE(g.has_value()) << p.name;
  EXPECT_EQ(static_cast<int>(g.error().kind), static_cast<int>(p.kind)) << g.error().message;
  EXPECT_NE(g.error().message.find(p.message_part), std::string::npos) << g.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    All, Errors,
    ::testing::Values(
        BadProgram{"unclosed", "(let x (Num 1)", Error::Kind::Parse, "unclosed `(`"},
        BadProgram{"stray", "(let x (Num 1)))", Error::Kind::Parse, "unexpected `)`"},
        BadProgram{"string", "(let x (Str \"abc))", Error::Kind::Parse, "unterminated string"},
        BadProgram{"big int", "(let x (Num 99999999999999999999))", Error::Kind::Parse, "out of the 64-bit range"},
        BadProgram{"unknown command", "(frobnicate)", Error::Kind::Unknown, "unknown command `frobnicate`"},
        BadProgram{"unknown sort", "(function f (Nope) i64)", Error::Kind::Unknown, "unknown sort `Nope`"},
        BadProgram{"unknown ctor", "(let x (Mul (Num 1) (Num 2)))", Error::Kind::Unknown, "unknown function `Mul`"},
        BadProgram{"unknown global", "(let x (Add y y))", Error::Kind::Unknown, "unknown name `y`"},
        BadProgram{"unknown ruleset", "(rule () () :ruleset nope)", Error::Kind::Unknown, "unknown ruleset `nope`"},
        BadProgram{"unknown schedule ruleset", "(run-schedule (saturate nope))", Error::Kind::Unknown,
                   "unknown ruleset `nope`"},
        BadProgram{"arity", "(let x (Add (Num 1)))", Error::Kind::Arity, "`Add` expects 2 arguments, got 1"},
        BadProgram{"arity in rule", "(rule ((Num ?a ?b)) ())", Error::Kind::Arity, "`Num` expects 1 arguments, got 2"},
        BadProgram{"literal sort", "(let x (Num 1.5))", Error::Kind::Type, "argument 1 of `Num` has sort f64"},
        BadProgram{"rule sort", "(rule ((= ?e (Num ?a)) (= ?e ?a)) ())", Error::Kind::Type, "sort mismatch"},
        BadProgram{"prim sort", "(rule ((= ?e (Flt ?a)) (= ?b (+ ?a 1))) ())", Error::Kind::Type, "sort mismatch"},
        BadProgram{"union prim", "(rule ((= ?e (Num ?a))) ((union ?a 1)))", Error::Kind::Type, "datatype values"},
        BadProgram{"set ctor", "(rule ((= ?e (Num ?a))) ((set (Num ?a) ?e)))", Error::Kind::Type, "is a constructor"},
        BadProgram{"unbound action var", "(rule ((= ?e (Num ?a))) ((union ?e ?nope)))", Error::Kind::Unbound,
                   "`?nope` is neither bound"},
        BadProgram{"unbound query var", "(rule ((= ?e (Num ?a)) (!= ?q ?e)) ())", Error::Kind::Unbound,
                   "variable `?q` is not bound"},
        BadProgram{"duplicate sort", "(datatype E (Other))", Error::Kind::Duplicate, "sort `E` is already declared"},
        BadProgram{"duplicate ctor", "(function Num (i64) E)", Error::Kind::Duplicate, "`Num` is already declared"},
        BadProgram{"duplicate global", "(let x 1) (let x 2)", Error::Kind::Duplicate, "global `x` is already defined"},
        BadProgram{"merge", "(function f (E) i64 :merge (max old new))", Error::Kind::Parse,
                   "unsupported merge expression"},
        BadProgram{"missing function value", "(function f (E) i64) (let x (f (Wrap (Nil))))", Error::Kind::Run,
                   "has no value"},
        BadProgram{"too deep", "(let x " + std::string(1200, '(') + ")", Error::Kind::Parse, "nested deeper than 1000"},
        BadProgram{"repeat count", "(run-schedule (repeat -1 r))", Error::Kind::Parse, "N >= 0"}),
    [](const ::testing::TestParamInfo<BadProgram>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Language, ErrorMessagesNameTheLine) {
  auto g = EGraph::from_text("(datatype E (Num i64))\n\n(let x (Num \"a\"))");
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message.find("line 3"), std::string::npos) << g.error().message;
}

TEST(Language, CommandsBeforeAnErrorTakeEffect) {
  EGraph g = run_ok(kLang);
  auto r = g.run_text("(let ok (Num 1))\n(let bad (Num))");
  ASSERT_FALSE(r);
  EXPECT_TRUE(g.eval_global("ok").has_value());
  EXPECT_FALSE(g.eval_global("bad").has_value());
  // The e-graph is still usable after the error.
  auto again = g.run_text("(let more (Num 2))");
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
