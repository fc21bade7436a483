// Reading programs: commands, literals, declarations and the errors that
// come back for text that is wrong.

#include <array>
#include <cmath>
#include <string>
#include <vector>
#include <limits>

#include "test_util.hpp"

using eqsat::EGraph;
using eqsat::Error;
using eqsat_test::base_prelude;
using eqsat_test::best;
using eqsat_test::global;
using eqsat_test::run_ok;

namespace {

// Every test here puts this text first: a ruleset r and one datatype block whose sorts E and L
// refer to each other through Cons and Wrap. The lets, rules and error cases below use these
// constructor names.
constexpr const char* kLang = R"(
(ruleset r)
(datatype* (E (Num i64) (Flt f64) (Str String) (Add E E) (Wrap L)) (L (Cons E L) (Nil)))
)";

// Each printed literal must match an expected text, and must then read back through a fresh
// e-graph as the same value. Trace: "1.500000" prints as "1.5" and "0.000000" prints as "0.0", so
// the printer uses the shortest form and not the input spelling.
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
  // A bare literal bound by let is an i64 global and not a term, so it is read through i64_of and
  // not best.
  EXPECT_EQ(eqsat_test::i64_of(g, "i"), 7);
  auto lit = g.literal(global(g, "s"));
  EXPECT_FALSE(lit.has_value());  // a datatype value has no literal

  // Every printed term reads back as the same sort and value.
  for (const char* name : {"a", "b", "c", "d", "e", "f", "s", "x"}) {
    std::string text = best(g, name);
    // The same printed text is bound twice. back must print identically, and the test expects both
    // lets to give equal global values, even for the NaN case.
    EGraph h = run_ok(std::string(kLang) + "(let back " + text + ")\n(let orig " + text + ")");
    EXPECT_EQ(best(h, "back"), text) << name;
    EXPECT_EQ(global(h, "back"), global(h, "orig")) << name;
  }
}

// The printer writes plain positional digits and never an exponent. 1e21 prints all 22 integer
// digits, and 5e-324, the smallest subnormal, prints as "0." with 323 zeros and then 5.
TEST(Language, FloatFormatting) {
  EXPECT_EQ(eqsat::format_f64(2.0), "2.0");
  EXPECT_EQ(eqsat::format_f64(0.5), "0.5");
  // The sign of negative zero is kept.
  EXPECT_EQ(eqsat::format_f64(-0.0), "-0.0");
  EXPECT_EQ(eqsat::format_f64(1e21), "1000000000000000000000.0");
  EXPECT_EQ(eqsat::format_f64(1e-7), "0.0000001");
  EXPECT_EQ(eqsat::format_f64(1.442695), "1.442695");
  // The shortest digits that read back, not the exact binary expansion.
  EXPECT_EQ(eqsat::format_f64(1e23), "100000000000000000000000.0");
  EXPECT_EQ(eqsat::format_f64(0.1), "0.1");
  EXPECT_EQ(eqsat::format_f64(-2.5e-5), "-0.000025");
  EXPECT_EQ(eqsat::format_f64(5e-324), "0." + std::string(323, '0') + "5");
  // Special values have fixed spellings that the literal reader accepts back.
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
  // t1 names the global t0, which holds a literal. The printed term has the value in place of the
  // name, and "(Nil )" with a blank reads as the nullary Nil.
  EXPECT_EQ(best(g, "t3"), "(Cons (Num 0) (Nil))");
  EXPECT_EQ(best(g, "t5"), "(Str \"label\")");
  // The ".0" spellings read as the same values as NaN and -inf and print in the short form.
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
  // sort_name maps the value's sort id back to its declared name.
  EXPECT_EQ(g.sort_name(global(g, "x").sort), "C");
}

// Comments may follow code or fill whole lines, and rule options may sit on lines of their own.
// The first rule deletes each Num it matches, so after running r no serialized node reachable from
// x has op Num.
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
  // Pinning the byte count makes any edit to the program file fail here before its effects show up
  // elsewhere.
  ASSERT_EQ(text.size(), 10150u);
  auto g = EGraph::from_text(text);
  ASSERT_TRUE(g) << g.error().message;
  auto cleanup = eqsat_test::slurp("base_cleanup.egg");
  ASSERT_EQ(cleanup.size(), 733u);
  // run_text extends the graph that from_text already built: the cleanup rules are added, a term
  // is bound, and the schedule runs over all of it.
  auto r = g->run_text(cleanup + "(let e (MAdd (MNum 1) (MVar \"z\")))\n"
                                 "(run-schedule (repeat 5 expr) (saturate base_cleanup) (saturate cleanup))");
  ASSERT_TRUE(r) << r.error().message;
}

// One failing-program case: a name that becomes the test name, text appended after kLang, the
// expected error kind and a substring the message must contain.
struct BadProgram {
  const char* name;
  std::string text;
  Error::Kind kind;
  const char* message_part;
};

class Errors : public ::testing::TestWithParam<BadProgram> {};

TEST_P(Errors, ComeBackAsValues) {
  const BadProgram& p = GetParam();
  // kLang is prefixed, so every case may use E, L, r and their constructors.
  auto g = EGraph::from_text(std::string(kLang) + p.text);
  ASSERT_FALSE(g.has_value()) << p.name;
  EXPECT_EQ(static_cast<int>(g.error().kind), static_cast<int>(p.kind)) << g.error().message;
  // Only a substring match is required, so surrounding wording or location text does not matter.
  EXPECT_NE(g.error().message.find(p.message_part), std::string::npos) << g.error().message;
}

// Some cases worth noting. "too deep" opens 1200 parentheses and expects the nesting-limit message
// rather than an unclosed one. "merge" shows that a max merge is refused while parsing. "missing
// function value" shows that a lookup of a function with no entry is a Run error.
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
      // gtest accepts only alphanumerics and underscores in parameter names, so "big int" becomes
      // "big_int". The cast to unsigned char keeps isalnum defined for bytes above 127.
      std::string n = info.param.name;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Language, ErrorMessagesNameTheLine) {
  auto g = EGraph::from_text("(datatype E (Num i64))\n\n(let x (Num \"a\"))");
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message.find("line 3"), std::string::npos) << g.error().message;
  // Parse errors and command errors count lines and columns alike, past
  // line ends in comments and in string literals.
  const std::string before = "(datatype E (Num i64) (Str String))\n; a comment\n(let s (Str \"a\nb\"))\n  ";
  for (const auto& [text, where] : std::vector<std::pair<std::string, std::string>>{
           {before + "(let x (Num 1)", "line 5, column 3"},
           {before + "(let x (Num 1)))", "line 5, column 18"},
           {before + "(let x (Str \"ab", "line 5, column 15"},
           {before + "(let x (Num 1.5))", "line 5, column 10"},
           {"(let x", "line 1, column 1"}}) {
    auto bad = EGraph::from_text(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().message.find(where), std::string::npos) << bad.error().message;
  }
}

TEST(Language, CommandsBeforeAnErrorTakeEffect) {
  EGraph g = run_ok(kLang);
  // The first let succeeds and the second fails its arity check.
  auto r = g.run_text("(let ok (Num 1))\n(let bad (Num))");
  ASSERT_FALSE(r);
  EXPECT_TRUE(g.eval_global("ok").has_value());
  // The failing let binds nothing, but the earlier let in the same text stays bound.
  EXPECT_FALSE(g.eval_global("bad").has_value());
  // The e-graph is still usable after the error.
  auto again = g.run_text("(let more (Num 2))");
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace

namespace {

// Writes each serialized node as id, op, class and children, then the roots, so two e-graphs can
// be compared as strings. A failed serialize records a test failure and gives the empty string.
std::string serialized_text(const EGraph& g, eqsat::RootValue root) {
  auto s = g.serialize(std::array{root});
  EXPECT_TRUE(s.has_value());
  std::string out;
  if (!s) return out;
  for (const auto& n : s->nodes) {
    out += std::to_string(n.id) + " " + n.op + " @" + std::to_string(n.eclass) + " (";
    for (auto c : n.children) out += std::to_string(c) + ",";
    out += ")\n";
  }
  for (auto r : s->roots) out += "root " + std::to_string(r) + "\n";
  return out;
}

// A term put in directly builds the same e-graph as its lets read from text,
// also for literals whose text differs from their bits (any not-a-number
// reads back as the quiet one) and strings with escapes.
TEST(Language, InsertedTermsMatchTheirLets) {
  // Appends an application node to the DAG and returns its index. Children must be indices already
  // added.
  auto app = [](eqsat::TermDag& d, const char* head, std::vector<std::uint32_t> kids) {
    eqsat::TermNode n;
    n.head = head;
    n.children = std::move(kids);
    return d.add(std::move(n));
  };
  // Appends a literal leaf node and returns its index.
  auto lit = [](eqsat::TermDag& d, eqsat::Literal l) {
    eqsat::TermNode n;
    n.kind = eqsat::TermNode::Kind::Lit;
    n.lit = std::move(l);
    return d.add(std::move(n));
  };
  std::vector<eqsat::TermDag> dags(3);
  {
    auto& d = dags[0];
    const auto one = lit(d, eqsat::Literal::of_i64(1));
    const auto num = app(d, "Num", {one});
    const auto nil = app(d, "Nil", {});
    const auto cell = app(d, "Cons", {num, nil});
    // num is passed twice, so one node is shared. The outer Add is added last and becomes the
    // root.
    app(d, "Add", {app(d, "Wrap", {cell}), num});
  }
  {
    auto& d = dags[1];
    // The negated quiet NaN has its sign bit set, so its bits differ from what the text NaN reads
    // as.
    const double odd_nan = -std::numeric_limits<double>::quiet_NaN();
    const auto a = app(d, "Flt", {lit(d, eqsat::Literal::of_f64(odd_nan))});
    const auto b = app(d, "Flt", {lit(d, eqsat::Literal::of_f64(-0.0))});
    const auto c = app(d, "Flt", {lit(d, eqsat::Literal::of_f64(1e23))});
    app(d, "Add", {app(d, "Add", {a, b}), c});
  }
  {
    auto& d = dags[2];
    const auto s = app(d, "Str", {lit(d, eqsat::Literal::of_string("a \"q\"\\\t\n;)"))});
    // The smallest i64 sits next to a string holding quotes, a backslash, tab, newline, ";" and
    // ")", all of which the let text must escape.
    app(d, "Add", {s, app(d, "Num", {lit(d, eqsat::Literal::of_i64(std::numeric_limits<std::int64_t>::min()))})});
  }
  // For each DAG, one let per node is bound by text, naming node i as t<i> and its children by
  // those names. The direct insertion must then give the same value, serialization, row count and
  // class count.
  for (std::size_t k = 0; k < dags.size(); ++k) {
    const auto& dag = dags[k];
    // The root is the last index because each outer application was added after its children.
    const std::uint32_t root = static_cast<std::uint32_t>(dag.size() - 1);
    std::string lets;
    for (std::uint32_t i = 0; i < dag.size(); ++i) {
      const auto& n = dag.node(i);
      std::string text;
      if (n.kind == eqsat::TermNode::Kind::Lit) {
        text = n.lit.display();
      } else {
        text = "(" + n.head;
        for (auto c : n.children) text += " t" + std::to_string(c);
        text += ")";
      }
      lets += "(let t" + std::to_string(i) + " " + text + ")\n";
    }
    EGraph by_text = run_ok(std::string(kLang) + lets);
    EGraph direct = run_ok(kLang);
    // insert_dag both builds the term and binds the root under the given global name, which the
    // next check looks up.
    auto v = direct.insert_dag(dag, root, "t" + std::to_string(root));
    ASSERT_TRUE(v.has_value()) << k << ": " << v.error().message;
    EXPECT_EQ(*v, global(direct, "t" + std::to_string(root))) << k;
    EXPECT_EQ(serialized_text(direct, *v), serialized_text(by_text, global(by_text, "t" + std::to_string(root)))) << k;
    EXPECT_EQ(direct.num_rows(), by_text.num_rows()) << k;
    EXPECT_EQ(direct.num_classes(), by_text.num_classes()) << k;
  }

  // What lets cannot bind is refused: a boolean literal, a function that is
  // no constructor, a wrong sort, a name already bound.
  EGraph g = run_ok(std::string(kLang) + "(function size (E) i64)\n(let taken (Nil))");
  eqsat::TermDag bad_lit;
  lit(bad_lit, eqsat::Literal::of_bool(true));
  EXPECT_FALSE(g.insert_dag(bad_lit, 0, "x").has_value());
  eqsat::TermDag not_ctor;
  app(not_ctor, "size", {app(not_ctor, "Nil", {})});
  // The inner Nil is evaluated first and gets index 0, so size is at index 1 and serves as the
  // root.
  EXPECT_FALSE(g.insert_dag(not_ctor, 1, "y").has_value());
  eqsat::TermDag wrong_sort;
  app(wrong_sort, "Num", {lit(wrong_sort, eqsat::Literal::of_string("s"))});
  EXPECT_FALSE(g.insert_dag(wrong_sort, 1, "z").has_value());
  eqsat::TermDag fine;
  app(fine, "Nil", {});
  // The same DAG is refused under a bound name and accepted under a free one.
  EXPECT_FALSE(g.insert_dag(fine, 0, "taken").has_value());
  EXPECT_TRUE(g.insert_dag(fine, 0, "free").has_value());
}

}  // namespace
