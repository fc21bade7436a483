// The base vocabulary, its term builders and the two base programs.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "korvane/eqsat_utils/base.hpp"

namespace api = korvane::eqsat_utils::api;
namespace base = korvane::eqsat_utils::base;
using api::Term;
using base::BaseSorts;

namespace {

// The whole base expression program, as the engine is meant to read it.
const char* const EXPECTED_EXPRESSION_PROGRAM = R"EXPR((ruleset expr)
(ruleset cleanup)
(ruleset early)

(datatype*
    (Expression
        (MNum i64)
        (MFloat f64)
        (MIter)
        (MVar String)
        (MAdd Expression Expression)
        (MSub Expression Expression)
        (MMul Expression Expression)
        (MCeilDiv Expression Expression)
        (MDiv Expression Expression)
        (MMod Expression Expression)
        (MMin Expression Expression)
        (MMax Expression Expression)
        (MAnd Expression Expression)
        (MOr Expression Expression)
        (MGte Expression Expression)
        (MLt Expression Expression)
        (MFloorTo Expression Expression)
        (MReplace Expression Expression Expression)
    )
    (EList
        (ECons Expression EList)
        (ENil)
        (MReplaceList EList Expression Expression)
        (ReplaceNthFromEnd EList Expression i64)
        (RemoveNthFromEnd EList i64)
        (RowMajor EList)
    )
    (DType
        (F32)
        (F16)
        (Bf16)
        (Int)
        (Bool)
    )
)

(rule ((= ?__rw (MAdd ?a ?b))) ((union ?__rw (MAdd ?b ?a))) :ruleset expr :name "add-comm")
(rule ((= ?__rw (MMul ?a ?b))) ((union ?__rw (MMul ?b ?a))) :ruleset expr :name "mul-comm")
(rule ((= ?e (MAdd (MNum ?a) (MNum ?b))) (= ?ans (+ ?a ?b))) ((union ?e (MNum ?ans)) (subsume (MAdd (MNum ?a) (MNum ?b)))) :ruleset expr)
(rule ((= ?__rw (MSub (MNum ?a) (MNum ?b)))) ((union ?__rw (MNum (- ?a ?b)))) :ruleset expr :name "sub-const")
(rule ((= ?e (MMul (MNum ?a) (MNum ?b))) (= ?prod (* ?a ?b))) ((union ?e (MNum ?prod)) (subsume (MMul (MNum ?a) (MNum ?b)))) :ruleset expr)
(rule ((= ?__rw (MDiv (MNum ?a) (MNum ?b))) (!= 0 ?b) (= 0 (% ?a ?b))) ((union ?__rw (MNum (/ ?a ?b)))) :ruleset expr :name "div-const")
(rule ((= ?__rw (MCeilDiv (MNum ?a) (MNum ?b))) (!= 0 ?b) (= 0 (% ?a ?b))) ((union ?__rw (MNum (/ ?a ?b)))) :ruleset expr :name "ceildiv-const")
(rule ((= ?__rw (MMax (MNum ?a) (MNum ?b)))) ((union ?__rw (MNum (max ?a ?b)))) :ruleset expr :name "max-const")
(rule ((= ?__rw (MMin (MNum ?a) (MNum ?b)))) ((union ?__rw (MNum (min ?a ?b)))) :ruleset expr :name "min-const")
(rule ((= ?__rw (MAnd (MNum ?a) (MNum ?b)))) ((union ?__rw (MNum (& ?a ?b)))) :ruleset expr :name "and-const")
(rule ((= ?__rw (MFloat -1.0))) ((union ?__rw (MNum -1))) :ruleset expr :name "float-neg1-to-num")
(rule ((= ?__rw (MNum -1))) ((union ?__rw (MFloat -1.0))) :ruleset expr :name "num-neg1-to-float")
(rule ((= ?__rw (MAdd ?a (MNum 0)))) ((union ?__rw ?a)) :ruleset expr :name "add-zero")
(rule ((= ?e (MMul ?a (MNum 1)))) ((union ?e ?a)) :ruleset expr)
(rule ((= ?e (MMul ?a (MNum 0)))) ((union ?e (MNum 0)) (subsume (MMul ?a (MNum 0)))) :ruleset expr)
(rule ((= ?__rw (MDiv ?a (MNum 1)))) ((union ?__rw ?a)) :ruleset expr :name "div-one")
(rule ((= ?__rw (MMod (MMul ?x ?y) ?y))) ((union ?__rw (MNum 0))) :ruleset expr :name "mod-mul-self")
(rule ((= ?__rw (MMod (MMod ?x (MNum ?y)) (MNum ?z))) (>= ?z ?y) (= 0 (% ?y ?z))) ((union ?__rw (MMod ?x (MNum ?y)))) :ruleset expr :name "mod-mod-larger")
(rule ((= ?__rw (MMod (MMod ?x (MNum ?y)) (MNum ?z))) (>= ?y ?z) (= 0 (% ?z ?y))) ((union ?__rw (MMod ?x (MNum ?z)))) :ruleset expr :name "mod-mod-smaller")
(rule ((= ?__rw (MAdd (MMul (MDiv ?z ?x) ?x) (MMod ?z ?x)))) ((union ?__rw ?z)) :ruleset expr :name "merge-dims")
(rule ((= ?__rw (MDiv (MDiv ?a ?b) ?c))) ((union ?__rw (MDiv ?a (MMul ?b ?c)))) :ruleset expr :name "div-div")
(rule ((= ?__rw (MAdd (MDiv ?a ?b) ?c))) ((union ?__rw (MDiv (MAdd ?a (MMul ?c ?b)) ?b))) :ruleset expr :name "add-div")
(rule ((= ?__rw (MAdd ?a (MSub ?b ?a)))) ((union ?__rw ?b)) :ruleset expr :name "add-sub-cancel")
(rule ((= ?__rw (MAdd (MSub ?b ?a) ?a))) ((union ?__rw ?b)) :ruleset expr :name "add-sub-cancel2")
(rule ((= ?__rw (MSub ?a ?a))) ((union ?__rw (MNum 0))) :ruleset expr :name "sub-self")
(rule ((= ?__rw (MAdd (MSub ?a (MNum ?b)) (MNum ?c)))) ((union ?__rw (MSub ?a (MNum (- ?b ?c))))) :ruleset expr :name "add-sub-const")
(rule ((= ?__rw (MAdd (MNum ?c) (MSub ?a (MNum ?b))))) ((union ?__rw (MSub ?a (MNum (- ?b ?c))))) :ruleset expr :name "add-sub-const2")
(rule ((= ?__rw (MSub (MAdd ?a (MNum ?b)) (MNum ?c)))) ((union ?__rw (MAdd ?a (MNum (- ?b ?c))))) :ruleset expr :name "sub-add-const")
(rule ((= ?__rw (MSub (MSub ?a (MNum ?b)) (MNum ?c)))) ((union ?__rw (MSub ?a (MNum (+ ?b ?c))))) :ruleset expr :name "sub-sub-const")
(rule ((= ?__rw (MAdd (MMul ?a ?b) (MMul ?a ?c)))) ((union ?__rw (MMul ?a (MAdd ?b ?c)))) :ruleset expr :name "factor")
(rule ((= ?__rw (MAdd ?a ?a))) ((union ?__rw (MMul (MNum 2) ?a))) :ruleset expr :name "double")
(rule ((= ?e (MAdd (MAdd ?a (MNum ?b)) (MNum ?c))) (= ?ans (+ ?b ?c))) ((union ?e (MAdd ?a (MNum ?ans))) (subsume (MAdd (MAdd ?a (MNum ?b)) (MNum ?c)))) :ruleset expr)
(rule ((= ?__rw (MAdd (MAdd (MNum ?b) (MVar ?v)) (MNum ?c)))) ((union ?__rw (MAdd (MVar ?v) (MNum (+ ?b ?c))))) :ruleset expr :name "add-assoc-var")
(rule ((= ?__rw (MAdd (MAdd (MNum ?b) (MMul ?n ?a)) (MNum ?c)))) ((union ?__rw (MAdd (MMul ?n ?a) (MNum (+ ?b ?c))))) :ruleset expr :name "add-assoc-mul")
(rule ((= ?__rw (MAdd (MMul (MNum ?n) ?a) ?a))) ((union ?__rw (MMul (MNum (+ ?n 1)) ?a)) (subsume (MAdd (MMul (MNum ?n) ?a) ?a))) :ruleset expr :name "combine-like-1")
(rule ((= ?__rw (MAdd ?a (MMul (MNum ?n) ?a)))) ((union ?__rw (MMul (MNum (+ ?n 1)) ?a)) (subsume (MAdd ?a (MMul (MNum ?n) ?a)))) :ruleset expr :name "combine-like-2")
(rule ((= ?__rw (MAdd (MMul ?a (MNum ?n)) ?a))) ((union ?__rw (MMul (MNum (+ ?n 1)) ?a)) (subsume (MAdd (MMul ?a (MNum ?n)) ?a))) :ruleset expr :name "combine-like-3")
(rule ((= ?__rw (MAdd ?a (MMul ?a (MNum ?n))))) ((union ?__rw (MMul (MNum (+ ?n 1)) ?a)) (subsume (MAdd ?a (MMul ?a (MNum ?n))))) :ruleset expr :name "combine-like-4")
(rule ((= ?__rw (MAdd (MAdd ?a (MVar ?v)) (MVar ?v)))) ((union ?__rw (MAdd ?a (MMul (MNum 2) (MVar ?v)))) (subsume (MAdd (MAdd ?a (MVar ?v)) (MVar ?v)))) :ruleset expr :name "combine-var-1")
(rule ((= ?__rw (MAdd (MAdd (MVar ?v) ?a) (MVar ?v)))) ((union ?__rw (MAdd ?a (MMul (MNum 2) (MVar ?v)))) (subsume (MAdd (MAdd (MVar ?v) ?a) (MVar ?v)))) :ruleset expr :name "combine-var-2")
(rule ((= ?__rw (MAdd (MAdd (MMul (MNum ?n) ?a) ?b) ?a))) ((union ?__rw (MAdd (MMul (MNum (+ ?n 1)) ?a) ?b)) (subsume (MAdd (MAdd (MMul (MNum ?n) ?a) ?b) ?a))) :ruleset expr :name "accum-1")
(rule ((= ?__rw (MAdd (MAdd ?b (MMul (MNum ?n) ?a)) ?a))) ((union ?__rw (MAdd ?b (MMul (MNum (+ ?n 1)) ?a))) (subsume (MAdd (MAdd ?b (MMul (MNum ?n) ?a)) ?a))) :ruleset expr :name "accum-2")
(rule ((= ?__rw (MReplace ?x ?y ?z)) (= ?x ?y)) ((union ?__rw ?z)) :ruleset expr :name "replace-match")
(rule ((= ?__rw (MReplace (MAdd ?a ?b) ?x ?y))) ((union ?__rw (MAdd (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MAdd")
(rule ((= ?__rw (MReplace (MSub ?a ?b) ?x ?y))) ((union ?__rw (MSub (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MSub")
(rule ((= ?__rw (MReplace (MMul ?a ?b) ?x ?y))) ((union ?__rw (MMul (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MMul")
(rule ((= ?__rw (MReplace (MDiv ?a ?b) ?x ?y))) ((union ?__rw (MDiv (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MDiv")
(rule ((= ?__rw (MReplace (MCeilDiv ?a ?b) ?x ?y))) ((union ?__rw (MCeilDiv (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MCeilDiv")
(rule ((= ?__rw (MReplace (MMod ?a ?b) ?x ?y))) ((union ?__rw (MMod (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MMod")
(rule ((= ?__rw (MReplace (MMin ?a ?b) ?x ?y))) ((union ?__rw (MMin (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MMin")
(rule ((= ?__rw (MReplace (MMax ?a ?b) ?x ?y))) ((union ?__rw (MMax (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MMax")
(rule ((= ?__rw (MReplace (MFloorTo ?a ?b) ?x ?y))) ((union ?__rw (MFloorTo (MReplace ?a ?x ?y) (MReplace ?b ?x ?y)))) :ruleset expr :name "replace-MFloorTo")
(rule ((= ?__rw (MReplace (MNum ?n) ?x ?y))) ((union ?__rw (MNum ?n))) :ruleset expr :name "replace-num")
(rule ((= ?__rw (MReplace (MVar ?z) ?find ?replace)) (!= ?find (MVar ?z))) ((union ?__rw (MVar ?z))) :ruleset expr :name "replace-var-miss")
(rule ((= ?__rw (MReplace (MIter) ?find ?replace)) (!= ?find (MIter))) ((union ?__rw (MIter))) :ruleset expr :name "replace-iter-miss")
(function len (EList) i64 :merge new)
(rule ((= ?e (ENil))) ((set (len ?e) 0)) :ruleset expr)
(rule ((= ?e (ECons ?expr ?list)) (= ?prev_len (len ?list))) ((set (len ?e) (+ ?prev_len 1))) :ruleset expr)
(function nth_from_end (EList i64) Expression :merge new)
(rule ((= ?e (ECons ?expr ?list)) (= ?list_len (len ?list))) ((set (nth_from_end ?e ?list_len) ?expr)) :ruleset expr)
(rule ((= ?e (ECons ?expr ?list)) (= ?other_nth (nth_from_end ?list ?n))) ((set (nth_from_end ?e ?n) ?other_nth)) :ruleset expr)
(function n_elements (EList) Expression :merge new)
(rule ((= ?e (ENil))) ((set (n_elements ?e) (MNum 1))) :ruleset expr)
(rule ((= ?e (ECons ?dim ?other)) (= ?other_elems (n_elements ?other))) ((set (n_elements ?e) (MMul ?dim ?other_elems))) :ruleset expr)
(rule ((= ?other (ECons ?other_dim ?other_other)) (= ?list (ECons ?d ?other)) (= ?e (RowMajor ?list)) (= ?n_elems (n_elements ?other))) ((union ?e (ECons (MMul ?n_elems (MVar "z")) (RowMajor ?other)))) :ruleset expr)
(rule ((= ?__rw (RowMajor (ECons ?dim (ENil))))) ((union ?__rw (ECons (MVar "z") (ENil)))) :ruleset expr :name "rowmajor-base")
(rule ((= ?__rw (MReplaceList (ECons ?expr ?list) ?from ?to))) ((union ?__rw (ECons (MReplace ?expr ?from ?to) (MReplaceList ?list ?from ?to)))) :ruleset expr :name "replace-list-cons")
(rule ((= ?e (ReplaceNthFromEnd (ECons ?expr ?list) ?to ?ind)) (= ?ind (len ?list))) ((union ?e (ECons ?to ?list))) :ruleset expr)
(rule ((= ?e (ReplaceNthFromEnd (ECons ?expr ?list) ?to ?ind)) (< ?ind (len ?list))) ((union ?e (ECons ?expr (ReplaceNthFromEnd ?list ?to ?ind)))) :ruleset expr)
(rule ((= ?e (RemoveNthFromEnd (ECons ?expr ?list) ?ind)) (= ?ind (len ?list))) ((union ?e ?list)) :ruleset expr)
(rule ((= ?e (RemoveNthFromEnd (ECons ?expr ?list) ?ind)) (< ?ind (len ?list))) ((union ?e (ECons ?expr (RemoveNthFromEnd ?list ?ind)))) :ruleset expr)
)EXPR";

// Expected text of the cleanup program: one ruleset of eight unnamed rules. Each rule binds every
// entry of one helper constructor or list function to ?m and deletes it.
const char* const EXPECTED_CLEANUP_PROGRAM = R"CLEAN((ruleset base_cleanup)


(rule ((= ?m (MReplace ?a ?b ?c))) ((delete (MReplace ?a ?b ?c))) :ruleset base_cleanup)
(rule ((= ?m (MReplaceList ?a ?b ?c))) ((delete (MReplaceList ?a ?b ?c))) :ruleset base_cleanup)
(rule ((= ?m (ReplaceNthFromEnd ?a ?b ?c))) ((delete (ReplaceNthFromEnd ?a ?b ?c))) :ruleset base_cleanup)
(rule ((= ?m (RemoveNthFromEnd ?a ?b))) ((delete (RemoveNthFromEnd ?a ?b))) :ruleset base_cleanup)
(rule ((= ?m (RowMajor ?x))) ((delete (RowMajor ?x))) :ruleset base_cleanup)
(rule ((= ?m (len ?x))) ((delete (len ?x))) :ruleset base_cleanup)
(rule ((= ?m (nth_from_end ?x ?y))) ((delete (nth_from_end ?x ?y))) :ruleset base_cleanup)
(rule ((= ?m (n_elements ?x))) ((delete (n_elements ?x))) :ruleset base_cleanup)
)CLEAN";

// Splits on newlines; a final newline ends the last line without adding an empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns a Panic's message, or "<no panic>" if f returns normally; any other exception passes
// through.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const dorvik_error::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// Builds a variable term, which prints with a leading ?.
Term v(const char* name) { return Term::var(name); }
std::string text(const Term& t) { return api::term_to_eqsat(t); }

// Built before the shared table's first use, so torn down after any static
// the table might live in: the term builders must still work at exit.
struct BuildsTermsAtExit {
  ~BuildsTermsAtExit() {
    // The check runs in a destructor at exit, so a failure there can only abort the process.
    if (text(base::replace(v("e"), v("f"), v("t"))) != "(MReplace ?e ?f ?t)") std::abort();
  }
} builds_terms_at_exit;

}  // namespace

TEST(BaseExpressionProgram, ExactText) {
  // Besides the full text, its size is pinned as well.
  const std::string program = base::base_expression_eqsat();
  EXPECT_EQ(program.size(), 10150u);
  // 113 newlines, one ending each line.
  EXPECT_EQ(std::count(program.begin(), program.end(), '\n'), 113);
  EXPECT_EQ(program, EXPECTED_EXPRESSION_PROGRAM);
  // A second call must return the same text.
  EXPECT_EQ(base::base_expression_eqsat(), program);
}

TEST(BaseExpressionProgram, Layout) {
  const std::string program = base::base_expression_eqsat();
  // The program ends with a newline, so lines_of yields no trailing empty piece.
  ASSERT_EQ(program.back(), '\n');
  const auto lines = lines_of(program);
  ASSERT_EQ(lines.size(), 113u);
  EXPECT_EQ(lines[0], "(ruleset expr)");
  EXPECT_EQ(lines[2], "(ruleset early)");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "(datatype*");
  EXPECT_EQ(lines[40], ")");
  EXPECT_EQ(lines[41], "");
  // The first rule is the add-comm rewrite, printed with its ?__rw binding and its name.
  EXPECT_EQ(lines[42].rfind("(rule ((= ?__rw (MAdd ?a ?b)))", 0), 0u);
  EXPECT_NE(lines[42].find(":name \"add-comm\""), std::string::npos);
  // The last line is the final RemoveNthFromEnd rule, which has no name.
  EXPECT_EQ(lines[112],
            "(rule ((= ?e (RemoveNthFromEnd (ECons ?expr ?list) ?ind)) (< ?ind (len ?list))) "
            "((union ?e (ECons ?expr (RemoveNthFromEnd ?list ?ind)))) :ruleset expr)");

  std::set<std::string> names;
  int rules = 0, named = 0, unnamed = 0, subsuming = 0, in_expr = 0;
  std::vector<std::size_t> function_lines;
  // Every line from 42 on is either a function declaration or a rule. Each rule is counted by
  // whether it has a name, the expr ruleset and a subsume action, and the names are gathered in a
  // set to show they are distinct.
  for (std::size_t i = 42; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.rfind("(function ", 0) == 0) {
      function_lines.push_back(i);
      continue;
    }
    // Any line that is not a function must begin as a rule with a query list; ASSERT stops at the
    // first stray line.
    ASSERT_EQ(line.rfind("(rule (", 0), 0u) << line;
    ++rules;
    if (line.find(" :ruleset expr") != std::string::npos) ++in_expr;
    if (line.find("(subsume ") != std::string::npos) ++subsuming;
    const auto at = line.find(" :name \"");
    if (at == std::string::npos) {
      ++unnamed;
      continue;
    }
    ++named;
    // 8 skips the space, :name, a second space and the opening quote, so start points at the
    // name's first character.
    const auto start = at + 8;
    names.insert(line.substr(start, line.find('"', start) - start));
  }
  // 68 rules in all: 52 named with 52 distinct names and 16 unnamed. All of them are in the expr
  // ruleset, and 12 have a subsume action.
  EXPECT_EQ(rules, 68);
  EXPECT_EQ(named, 52);
  EXPECT_EQ(names.size(), 52u);
  EXPECT_EQ(unnamed, 16);
  EXPECT_EQ(in_expr, 68);
  EXPECT_EQ(subsuming, 12);
  // Exactly three function declarations appear among the rules, each with merge new.
  ASSERT_EQ(function_lines.size(), 3u);
  EXPECT_EQ(lines[function_lines[0]], "(function len (EList) i64 :merge new)");
  EXPECT_EQ(lines[function_lines[1]], "(function nth_from_end (EList i64) Expression :merge new)");
  EXPECT_EQ(lines[function_lines[2]], "(function n_elements (EList) Expression :merge new)");
  // The functions come right before rules 56, 58 and 60.
  EXPECT_EQ(function_lines[0], 42u + 55u);
  EXPECT_EQ(function_lines[1], 42u + 58u);
  EXPECT_EQ(function_lines[2], 42u + 61u);
  // None of the primitive +, the len function or the n_elements function appears inside the
  // datatype* block. The block ends at the first newline, closing parenthesis and newline
  // sequence, and that end is found again for each op.
  for (const char* op : {"(+ ", "(len ", "(n_elements "}) {
    const auto block_end = program.find("\n)\n");
    EXPECT_EQ(program.substr(0, block_end).find(op), std::string::npos) << op;
  }
}

TEST(BaseCleanupProgram, ExactText) {
  // 733 characters over 11 lines: the ruleset line, two empty lines where the datatype section and
  // its separator go, and eight delete rules.
  const std::string program = base::base_cleanup_eqsat();
  EXPECT_EQ(program.size(), 733u);
  EXPECT_EQ(std::count(program.begin(), program.end(), '\n'), 11);
  EXPECT_EQ(program, EXPECTED_CLEANUP_PROGRAM);
  EXPECT_EQ(program.rfind("(ruleset base_cleanup)\n\n\n", 0), 0u);
  // Cleanup rules are unnamed, and the program declares no datatypes or functions of its own.
  EXPECT_EQ(program.find(":name"), std::string::npos);
  EXPECT_EQ(program.find("datatype"), std::string::npos);
  EXPECT_EQ(program.find("function"), std::string::npos);
  EXPECT_EQ(base::base_cleanup_eqsat(), program);
}

TEST(BaseSortsTable, EntriesInOrder) {
  // create builds a fresh table; the shared SORTS table is compared against it at the end.
  const BaseSorts s = BaseSorts::create();
  // 42 names: 18 Expression constructors, 6 EList and 5 DType, then 10 primitive operators and 3
  // list functions.
  const char* names[] = {"MNum", "MFloat", "MIter", "MVar", "MAdd", "MSub", "MMul", "MCeilDiv", "MDiv", "MMod",
                         "MMin", "MMax", "MAnd", "MOr", "MGte", "MLt", "MFloorTo", "MReplace", "ECons", "ENil",
                         "MReplaceList", "ReplaceNthFromEnd", "RemoveNthFromEnd", "RowMajor", "F32", "F16", "Bf16",
                         "Int", "Bool", "+", "-", "*", "/", "%", "max", "min", "&", "<", ">=", "len",
                         "nth_from_end", "n_elements"};
  // Entries 0 to 17 belong to Expression, 18 to 23 to EList and 24 to 28 to DType. Entries from 29
  // on are the primitives and functions, which have an empty class name and fields with no sort.
  for (std::size_t i = 0; i < BaseSorts::COUNT; ++i) {
    EXPECT_EQ(s.entries[i].name, names[i]) << i;
    const char* cls = i < 18 ? "Expression" : i < 24 ? "EList" : i < 29 ? "DType" : "";
    EXPECT_EQ(s.entries[i].class_name, cls) << i;
    if (i >= 29) {
      for (const auto& f : s.entries[i].fields) EXPECT_EQ(f.sort, "") << i;
    }
  }
  // The fields of ReplaceNthFromEnd name the list, the replacement and an i64 index.
  EXPECT_EQ(s[BaseSorts::ReplaceNthFromEnd].fields,
            (std::vector<api::Field>{{"list", "EList"}, {"to", "Expression"}, {"ind", "i64"}}));
  // The fields of nth_from_end are named but have empty sorts, like every class-less entry.
  EXPECT_EQ(s[BaseSorts::NthFromEnd].fields, (std::vector<api::Field>{{"list", ""}, {"index", ""}}));
  // MVar has a single String field.
  EXPECT_EQ(s[BaseSorts::MVar].fields, (std::vector<api::Field>{{"name", "String"}}));
  // by_name returns the same entry object as indexing by position.
  EXPECT_EQ(&base::SORTS->by_name("MReplace"), &base::SORTS[BaseSorts::MReplace]);
  // An unknown name panics.
  EXPECT_EQ(panic_message([] { base::SORTS->by_name("MNope"); }), "no base sort named `MNope`");
  // The shared table holds the same entries as a fresh one.
  EXPECT_TRUE(base::SORTS->entries == s.entries);
}

TEST(BaseSortsTable, Register) {
  api::Program p;
  // register_sorts adds the three base classes after the seven builtins.
  BaseSorts::create().register_sorts(p);
  // 7 builtins plus Expression, EList and DType.
  ASSERT_EQ(p.classes.size(), 10u);
  const char* classes[] = {"Expression", "EList", "DType"};
  const std::size_t counts[] = {18, 6, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    // The base classes sit at indices 7 to 9, after the builtins, and are datatype classes.
    EXPECT_EQ(p.classes[7 + i].name, classes[i]);
    EXPECT_EQ(p.classes[7 + i].kind.tag, api::SortClassKind::Tag::Datatype);
    EXPECT_EQ(p.classes[7 + i].variants.size(), counts[i]);
  }
  // 18 + 6 + 5 = 29 variants, in table order, ending with Bool, the last DType constructor.
  // Class-less entries add no variants.
  EXPECT_EQ(p.variants.size(), 29u);
  EXPECT_EQ(p.variants.back().name, "Bool");
  // Registering the base sorts again into the same program panics at the first class already
  // present.
  EXPECT_EQ(panic_message([&] { base::SORTS->register_sorts(p); }), "class `Expression` is already registered");
}

TEST(BaseTermBuilders, Print) {
  struct Case {
    Term term;
    const char* text;
  };
  // The p-prefixed builders print as primitive operators and the _f builders as the list
  // functions. The rest print as the named constructor or function applied to its arguments in
  // order. replace_nth takes a plain int literal for its i64 index, and a table sort such as F32
  // can be called directly.
  const Case cases[] = {
      {base::padd(v("x"), v("y")), "(+ ?x ?y)"},
      {base::psub(v("x"), v("y")), "(- ?x ?y)"},
      {base::pmul(v("x"), v("y")), "(* ?x ?y)"},
      {base::pdiv(v("x"), v("y")), "(/ ?x ?y)"},
      {base::pmod(v("x"), v("y")), "(% ?x ?y)"},
      {base::pmax(v("x"), v("y")), "(max ?x ?y)"},
      {base::pmin(v("x"), v("y")), "(min ?x ?y)"},
      {base::pand(v("x"), v("y")), "(& ?x ?y)"},
      {base::plt(v("x"), v("y")), "(< ?x ?y)"},
      {base::pgte(v("x"), v("y")), "(>= ?x ?y)"},
      {base::len_f(v("l")), "(len ?l)"},
      {base::nth_f(v("l"), v("i")), "(nth_from_end ?l ?i)"},
      {base::nelem_f(v("l")), "(n_elements ?l)"},
      {base::replace(v("e"), v("f"), v("t")), "(MReplace ?e ?f ?t)"},
      {base::replace_list(v("l"), v("f"), v("t")), "(MReplaceList ?l ?f ?t)"},
      {base::replace_nth(Term::app("ECons", {Term::app("MNum", {Term::int_lit(1)}), Term::app("ENil")}),
                         Term::app("MNum", {Term::int_lit(5)}), Term::int_lit(0)),
       "(ReplaceNthFromEnd (ECons (MNum 1) (ENil)) (MNum 5) 0)"},
      {base::dtype(v("x")), "(dtype ?x)"},
      {base::op_term(v("k"), v("l")), "(Op ?k ?l)"},
      {base::madd(v("a"), v("b")), "(MAdd ?a ?b)"},
      {base::mceildiv(v("a"), v("b")), "(MCeilDiv ?a ?b)"},
      {base::mfloorto(v("a"), v("b")), "(MFloorTo ?a ?b)"},
      {base::SORTS[BaseSorts::F32].call(), "(F32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.term), c.text);
}

TEST(BaseSortsTable, ConcurrentFirstUse) {
  // Eight threads each take the shared table and build the cleanup program.
  std::vector<std::thread> threads;
  std::vector<const BaseSorts*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of seen.
    threads.emplace_back([&seen, i] {
      seen[i] = &*base::SORTS;
      (void)base::base_cleanup_eqsat();
    });
  }
  // All threads are joined before any pointer is compared.
  for (auto& t : threads) t.join();
  // Every pointer must equal the first, so every thread got the same table object.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
}
