// Rule-program builder and its text form.

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/api.hpp"

namespace api = korvane::eqsat_utils::api;
using api::Term;

namespace {

// Runs f and returns the message of the Panic it throws, or "<no panic>" if f returns normally;
// any other exception passes through.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const dorvik_error::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// A bare name gets a leading ? when printed, as TermForms shows.
Term v(const char* name) { return Term::var(name); }

// Builds one ruleset, one user class with three constructors, a function, a rewrite and a plain
// rule. The mutual flag only switches the datatype block between the separate and the datatype*
// layouts, so the two tests below differ in that block alone.
api::Program worked_example(bool mutual) {
  api::Program p;
  p.rulesets.push_back("expr");
  p.add_class("Expression");
  p.add_sort(api::sort("Expression", "MNum", {{"n", "i64"}}));
  p.add_sort(api::sort("Expression", "MAdd", {{"a", "Expression"}, {"b", "Expression"}}));
  p.add_sort(api::sort("Expression", "MIter", {}));
  // The last field is the merge text, printed after :merge.
  p.items.push_back(api::Function{"size", {"Expression"}, "i64", "new"});
  // A rewrite prints as a rule that binds the left side to ?__rw and unions it with the right
  // side.
  p.items.push_back(api::rewrite("add-comm", Term::app("MAdd", {v("a"), v("b")}), Term::app("MAdd", {v("b"), v("a")}))
                        .with_ruleset("expr"));
  api::Rule r;
  r.facts.push_back(api::eq(v("e"), Term::app("MNum", {Term::int_lit(-1)})));
  r.actions.push_back(api::Set{Term::app("size", {v("e")}), Term::int_lit(1)});
  r.ruleset = "expr";
  p.items.push_back(r);
  p.mutual_datatypes = mutual;
  return p;
}

}  // namespace

// In the separate layout each class gets its own datatype form, with constructors indented two
// spaces. Blank lines follow the rulesets and the datatype section.
TEST(EqsatApiText, WorkedExampleSeparateDatatypes) {
  EXPECT_EQ(worked_example(false).to_eqsat_string(),
            "(ruleset expr)\n"
            "\n"
            "(datatype Expression\n"
            "  (MNum i64)\n"
            "  (MAdd Expression Expression)\n"
            "  (MIter)\n"
            ")\n"
            "\n"
            "(function size (Expression) i64 :merge new)\n"
            "(rule ((= ?__rw (MAdd ?a ?b))) ((union ?__rw (MAdd ?b ?a))) :ruleset expr :name \"add-comm\")\n"
            "(rule ((= ?e (MNum -1))) ((set (size ?e) 1)) :ruleset expr)\n");
}

// The datatype* layout nests each class one level deeper: four spaces before the class and eight
// before its constructors.
TEST(EqsatApiText, WorkedExampleMutualDatatypes) {
  EXPECT_EQ(worked_example(true).to_eqsat_string(),
            "(ruleset expr)\n"
            "\n"
            "(datatype*\n"
            "    (Expression\n"
            "        (MNum i64)\n"
            "        (MAdd Expression Expression)\n"
            "        (MIter)\n"
            "    )\n"
            ")\n"
            "\n"
            "(function size (Expression) i64 :merge new)\n"
            "(rule ((= ?__rw (MAdd ?a ?b))) ((union ?__rw (MAdd ?b ?a))) :ruleset expr :name \"add-comm\")\n"
            "(rule ((= ?e (MNum -1))) ((set (size ?e) 1)) :ruleset expr)\n");
}

// Variable names gain a ? unless they already start with one, so "?x" and "x" print alike and ""
// prints as a lone ?. Floats always carry a point and never an exponent, and integers cover the
// whole int64 range. Strings escape quote, backslash, tab and newline, but a carriage return is
// left as it is.
TEST(EqsatApiText, TermForms) {
  struct Case {
    Term term;
    std::string text;
  };
  const Case cases[] = {
      {v("?x"), "?x"},
      {v("x"), "?x"},
      {v(""), "?"},
      {v("??y"), "??y"},
      {Term::app("MIter"), "(MIter)"},
      {Term::app("F", {v("a"), Term::app("G", {Term::int_lit(2)})}), "(F ?a (G 2))"},
      {Term::int_lit(-5), "-5"},
      {Term::int_lit(0), "0"},
      {Term::int_lit(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Term::int_lit(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Term::float_lit(3.0), "3.0"},
      {Term::float_lit(2.0), "2.0"},
      {Term::float_lit(-1.0), "-1.0"},
      {Term::float_lit(1.5), "1.5"},
      {Term::float_lit(0.5), "0.5"},
      {Term::float_lit(0.1), "0.1"},
      {Term::float_lit(0.0), "0.0"},
      {Term::float_lit(-0.0), "-0.0"},
      {Term::float_lit(1e21), "1000000000000000000000.0"},
      {Term::float_lit(1e-7), "0.0000001"},
      {Term::float_lit(123456.789), "123456.789"},
      {Term::float_lit(-2.5e-3), "-0.0025"},
      {Term::bool_lit(true), "true"},
      {Term::bool_lit(false), "false"},
      {Term::unit_lit(), "()"},
      {Term::string_lit("z"), "\"z\""},
      {Term::string_lit(""), "\"\""},
      {Term::string_lit("a\"b\\c\td\ne"), "\"a\\\"b\\\\c\\td\\ne\""},
      {Term::string_lit("cr\rstays"), "\"cr\rstays\""},
      {api::eq(v("a"), v("b")), "(= ?a ?b)"},
      {api::neq(Term::int_lit(0), v("b")), "(!= 0 ?b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::term_to_eqsat(c.term), c.text);
  }
}

// For values at the edges of the double range, the printed text must have no exponent and must
// have a point. from_chars must parse all of it and give back exactly the same double.
TEST(EqsatApiText, FloatTextReadsBack) {
  const double values[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), 1.0 / 3.0, -123.456e200, 9007199254740993.0};
  for (double value : values) {
    const std::string text = api::term_to_eqsat(Term::float_lit(value));
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(text.find('E'), std::string::npos) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(res.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(back, value) << text;
  }
}

TEST(EqsatApiText, StringEscapesAreTwoCharacters) {
  // Two quotes plus four two-character escapes make 10 characters.
  const std::string text = api::term_to_eqsat(Term::string_lit("\"\\\t\n"));
  ASSERT_EQ(text.size(), 10u);
  EXPECT_EQ(text.substr(1, 8), "\\\"\\\\\\t\\n");
}

// Not-a-number and the infinities get ".0" appended like every text without
// a point, and the engine reads those forms back as the same values.
TEST(EqsatApiText, NonFiniteFloats) {
  EXPECT_EQ(api::term_to_eqsat(Term::float_lit(std::nan(""))), "NaN.0");
  // The sign of a NaN is not printed.
  EXPECT_EQ(api::term_to_eqsat(Term::float_lit(-std::nan(""))), "NaN.0");
  EXPECT_EQ(api::term_to_eqsat(Term::float_lit(INFINITY)), "inf.0");
  EXPECT_EQ(api::term_to_eqsat(Term::float_lit(-INFINITY)), "-inf.0");
  api::Rule r;
  r.actions.push_back(api::Union{v("e"), Term::app("MFloat", {Term::float_lit(-INFINITY)})});
  // A rule without facts prints an empty query list.
  EXPECT_EQ(api::rule_to_eqsat(r), "(rule () ((union ?e (MFloat -inf.0))))");

  // A rule whose query and actions hold those literals, run by the engine.
  const std::vector<double> values = {std::nan(""), INFINITY, -INFINITY};
  // For each value, the program declares F and G over f64, adds a rule that unions F(value) with
  // G(value), and builds globals a and b from the printed literal. After one run, a and b
  // evaluating equal shows that the rule matched, so the engine read the literal in the query and
  // in the let as the same value.
  for (double value : values) {
    api::Rule mark;
    mark.facts.push_back(api::eq(v("e"), Term::app("F", {Term::float_lit(value)})));
    mark.actions.push_back(api::Union{v("e"), Term::app("G", {Term::float_lit(value)})});
    const std::string text = "(datatype E (F f64) (G f64))\n" + api::rule_to_eqsat(mark) + "\n(let a (F " +
                             api::term_to_eqsat(Term::float_lit(value)) + "))\n(let b (G " +
                             api::term_to_eqsat(Term::float_lit(value)) + "))\n(run-schedule (run))\n";
    auto g = eqsat::EGraph::from_text(text);
    // On a parse or run failure, the program text and the engine's message are printed.
    ASSERT_TRUE(g.has_value()) << text << "\n" << g.error().message;
    const auto a = g->eval_global("a");
    const auto b = g->eval_global("b");
    ASSERT_TRUE(a.has_value() && b.has_value()) << text;
    EXPECT_EQ(*a, *b) << text;
  }
}

// Floats print the shortest digits that read back, laid out positionally:
// never the exact binary expansion of the value.
TEST(EqsatApiText, FloatsUseTheShortestDigits) {
  // The smallest denormal prints as 323 zeros after the point followed by 5. The largest double
  // prints as its 17 shortest digits followed by 292 zeros.
  const std::vector<std::pair<double, std::string>> cases = {
      {1e23, "100000000000000000000000.0"},
      {-1e23, "-100000000000000000000000.0"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0') + ".0"},
      {123456.789, "123456.789"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(api::term_to_eqsat(Term::float_lit(value)), want) << value;
}

// Each action prints as its keyword followed by its printed terms, all in one pair of parentheses.
TEST(EqsatApiText, Actions) {
  EXPECT_EQ(api::action_to_eqsat(api::Union{v("a"), v("b")}), "(union ?a ?b)");
  EXPECT_EQ(api::action_to_eqsat(api::Set{Term::app("len", {v("e")}), Term::int_lit(0)}), "(set (len ?e) 0)");
  EXPECT_EQ(api::action_to_eqsat(api::Subsume{Term::app("MIter")}), "(subsume (MIter))");
  EXPECT_EQ(api::action_to_eqsat(api::Delete{Term::app("len", {v("x")})}), "(delete (len ?x))");
}

TEST(EqsatApiText, RuleForms) {
  api::Rule empty;
  // An empty rule still prints both lists, each as ().
  EXPECT_EQ(api::rule_to_eqsat(empty), "(rule () ())");

  api::Rule named;
  named.facts.push_back(v("a"));
  named.name = "n";
  EXPECT_EQ(api::rule_to_eqsat(named), "(rule (?a) () :name \"n\")");

  api::Rule both = named;
  both.ruleset = "rs";
  both.actions.push_back(api::Delete{v("a")});
  both.actions.push_back(api::Subsume{v("b")});
  // :ruleset comes before :name, and actions print in the order they were pushed.
  EXPECT_EQ(api::rule_to_eqsat(both), "(rule (?a) ((delete ?a) (subsume ?b)) :ruleset rs :name \"n\")");

  // The verbatim text is not the printer's business.
  both.verbatim = "(rule () ())";
  EXPECT_EQ(api::rule_to_eqsat(both), "(rule (?a) ((delete ?a) (subsume ?b)) :ruleset rs :name \"n\")");
}

TEST(EqsatApiText, ProgramEdgeCases) {
  api::Program empty;
  // With nothing to print, only the newline that always follows the datatype section remains.
  EXPECT_EQ(empty.to_eqsat_string(), "\n");

  api::Program rulesets_only;
  rulesets_only.rulesets = {"a", "b"};
  // The rulesets are followed by a blank line, then by the newline of the empty datatype section.
  EXPECT_EQ(rulesets_only.to_eqsat_string(), "(ruleset a)\n(ruleset b)\n\n\n");

  api::Program mutual_without_datatypes;
  mutual_without_datatypes.mutual_datatypes = true;
  // i64 is a registered builtin class, so add_sort accepts it. Builtins are never printed, and
  // with no datatypes the datatype* wrapper is left out.
  mutual_without_datatypes.add_sort(api::sort("i64", "Hidden", {}));  // builtin class: never printed
  EXPECT_EQ(mutual_without_datatypes.to_eqsat_string(), "\n");

  api::Program no_ctors;
  no_ctors.add_class("Empty");
  EXPECT_EQ(no_ctors.to_eqsat_string(), "(datatype Empty)\n\n");
  no_ctors.mutual_datatypes = true;
  // The mutual layout prints a class without constructors with its closing parenthesis on its own
  // line.
  EXPECT_EQ(no_ctors.to_eqsat_string(), "(datatype*\n    (Empty\n    )\n)\n\n");

  api::Program containers;
  // Container classes print as sort forms that name the container kind and its argument sorts.
  containers.classes.push_back(
      api::ProgramSortClass{"IVec", {}, api::SortClassKind::container_of(api::ContainerKind::Vec, {"i64"})});
  containers.classes.push_back(api::ProgramSortClass{
      "M", {}, api::SortClassKind::container_of(api::ContainerKind::Map, {"String", "i64"})});
  // A function with no merge text leaves out :merge; a merge text is printed exactly as given.
  containers.items.push_back(api::Function{"f", {}, "i64", std::nullopt});
  containers.items.push_back(api::Function{"g", {"i64", "String"}, "i64", "(max old new)"});
  EXPECT_EQ(containers.to_eqsat_string(),
            "(sort IVec (Vec i64))\n(sort M (Map String i64))\n\n"
            "(function f () i64)\n(function g (i64 String) i64 :merge (max old new))\n");

  // Names are joined with one blank each, an empty name included.
  api::Program empty_names;
  empty_names.classes.push_back(
      api::ProgramSortClass{"V", {}, api::SortClassKind::container_of(api::ContainerKind::Set, {"", "i64"})});
  empty_names.items.push_back(api::Function{"h", {"", "i64", ""}, "", std::nullopt});
  EXPECT_EQ(empty_names.to_eqsat_string(), "(sort V (Set  i64))\n\n(function h ( i64 ) )\n");
}

TEST(EqsatApiText, SameNamedConstructorsPrintTheFirstFields) {
  api::Program p;
  p.add_class("A");
  p.add_class("B");
  p.add_sort(api::sort("A", "K", {{"x", "i64"}}));
  p.add_sort(api::sort("B", "K", {{"y", "String"}, {"z", "A"}}));
  // Both classes register a constructor named K. Each datatype prints K with the fields of the
  // first K registered (i64), not with B's own fields.
  EXPECT_EQ(p.to_eqsat_string(), "(datatype A\n  (K i64)\n)\n(datatype B\n  (K i64)\n)\n\n");
}

TEST(EqsatApiBuilder, NewProgramHoldsTheBuiltins) {
  api::Program p;
  const char* expected[] = {"i64", "f64", "bool", "String", "BigInt", "BigRat", "Unit"};
  // A new program starts with seven builtin classes in this order, none of them with variants.
  ASSERT_EQ(p.classes.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(p.classes[i].name, expected[i]);
    EXPECT_EQ(p.classes[i].kind.tag, api::SortClassKind::Tag::Builtin);
    EXPECT_TRUE(p.classes[i].variants.empty());
  }
  EXPECT_FALSE(p.mutual_datatypes);
  EXPECT_TRUE(p.rulesets.empty() && p.variants.empty() && p.items.empty());
}

TEST(EqsatApiBuilder, ClassAndSortRegistration) {
  api::Program p;
  // Builtin names count as registered, so add_class panics on them just as on a repeated user
  // class.
  EXPECT_EQ(panic_message([&] { p.add_class("i64"); }), "class `i64` is already registered");
  EXPECT_EQ(panic_message([&] { p.add_class("Unit"); }), "class `Unit` is already registered");
  p.add_class("E");
  EXPECT_EQ(panic_message([&] { p.add_class("E"); }), "class `E` is already registered");
  // add_sort panics when the variant's class was never added.
  EXPECT_EQ(panic_message([&] { p.add_sort(api::sort("Nope", "K", {})); }), "unknown class `Nope`");

  // Registering twice keeps both registrations.
  const auto k = api::sort("E", "K", {{"a", "i64"}});
  p.add_sort(k);
  p.add_sort(k);
  // The user class was added last, after the builtins, so it is at the back.
  const auto& e = p.classes.back();
  EXPECT_EQ(e.variants, (std::vector<std::string>{"K", "K"}));
  ASSERT_EQ(p.variants.size(), 2u);
  EXPECT_EQ(p.variants[0], (api::Variant{"E", "K", {{"a", "i64"}}}));
}

TEST(EqsatApiBuilder, SortChecksFieldNames) {
  // A sort with no fields prints its call as the bare name in parentheses.
  const auto empty = api::sort("C", "K", {});
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_EQ(api::term_to_eqsat(empty.call()), "(K)");
  // Field names must be unique within a variant; sort panics and names the repeated field.
  EXPECT_EQ(panic_message([] { api::sort("C", "K", {{"a", "i64"}, {"b", "i64"}, {"a", "f64"}}); }),
            "duplicate field name a in variant K");
  const auto s = api::sort("C", "K", {{"a", "i64"}, {"b", "f64"}});
  EXPECT_EQ(s.class_name, "C");
  EXPECT_EQ(s.fields, (std::vector<api::Field>{{"a", "i64"}, {"b", "f64"}}));
}

TEST(EqsatApiBuilder, AppChecksArity) {
  const auto k = api::sort("C", "K", {{"a", "i64"}, {"b", "i64"}, {"c", "i64"}});
  // app takes positional arguments and panics when their count differs from the field count. Only
  // the start of the message is checked.
  const std::string msg = panic_message([&] { api::app(k, {v("x"), v("y")}); });
  EXPECT_EQ(msg.rfind("`K` expects 3 args, got 2", 0), 0u) << msg;
  EXPECT_EQ(api::term_to_eqsat(api::app(k, {v("x"), v("y"), v("z")})), "(K ?x ?y ?z)");
}

TEST(EqsatApiBuilder, CallArrangesAndChecksNamedArguments) {
  const auto ab = api::sort("C", "K", {{"a", "i64"}, {"b", "i64"}});
  struct Case {
    std::function<Term()> call;
    std::string expected;  // printed term, or the start of the panic message
  };
  // Named arguments are put in field order, whatever order they are given in. The count is checked
  // first, so two pairs for two fields pass that check. A missing field is then reported instead,
  // whether the extra pair repeats a name or uses an unknown one.
  const Case cases[] = {
      {[&] { return ab.call({{"b", v("y")}, {"a", v("x")}}); }, "(K ?x ?y)"},
      {[&] { return ab.call({{"a", v("x")}, {"b", v("y")}}); }, "(K ?x ?y)"},
      {[&] { return ab.call({{"a", v("x")}, {"a", v("y")}}); }, "missing argument `b` in call to `K`"},
      {[&] { return ab.call({{"a", v("x")}, {"c", v("y")}}); }, "missing argument `b` in call to `K`"},
      {[&] { return ab.call({{"a", v("x")}}); }, "sort `K` expects 2 args, got 1"},
      {[&] { return ab.call(); }, "sort `K` expects 2 args, got 0"},
      {[&] { return ab.call({{"a", v("x")}, {"b", v("y")}, {"c", v("z")}}); }, "sort `K` expects 2 args, got 3"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = api::term_to_eqsat(c.call());
    } catch (const dorvik_error::Panic& p) {
      got = p.what();
    }
    // Compares only the first expected.size() characters, so a panic message may carry more text
    // after that.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }

  // An api::Args with a repeated name: equal counts, the later pair wins
  // the name and the other field goes without.
  api::Args with_dup;
  with_dup.add("a", v("x")).add("a", v("y"));
  EXPECT_EQ(panic_message([&] { ab.call(with_dup); }), "missing argument `b` in call to `K`");
}

TEST(EqsatApiBuilder, ArgsLookup) {
  api::Args args;
  // Lookup returns the first pair with the given name, while size counts every pair, repeats
  // included.
  args.add("a", v("first")).add("b", v("b")).add("a", v("second"));
  EXPECT_EQ(args["a"], v("first"));
  EXPECT_EQ(args["b"], v("b"));
  EXPECT_EQ(args.size(), 3u);
  // Looking up a name that has no pair panics.
  EXPECT_EQ(panic_message([&] { (void)args["zz"]; }), "no argument named `zz`");
}

TEST(EqsatApiBuilder, NewCallTakesFreshNumbers) {
  const auto k = api::sort("C", "K", {{"head", "i64"}, {"tail", "i64"}});
  // Each new_call names its variables v<N>_<field>, with a counter that goes up by one per call,
  // so term2 uses n1 + 1.
  auto [args1, term1] = k.new_call();
  auto [args2, term2] = k.new_call();
  const Term head1_term = args1["head"];
  const auto* head1 = head1_term.as_var();
  ASSERT_NE(head1, nullptr);
  ASSERT_EQ(head1->name.front(), 'v');
  const auto underscore = head1->name.find('_');
  // N is the digits between the leading v and the first underscore.
  const unsigned long n1 = std::stoul(head1->name.substr(1, underscore - 1));
  EXPECT_EQ(head1->name, "v" + std::to_string(n1) + "_head");
  EXPECT_EQ(api::term_to_eqsat(term1), fmt::format("(K ?v{}_head ?v{}_tail)", n1, n1));
  EXPECT_EQ(api::term_to_eqsat(term2), fmt::format("(K ?v{}_head ?v{}_tail)", n1 + 1, n1 + 1));
  // The pairs in Args follow the field order.
  EXPECT_EQ(args2.pairs()[1].first, "tail");

  // A constructor without fields still takes a number.
  const auto bare = api::sort("C", "B", {});
  auto [no_args, bare_term] = bare.new_call();
  EXPECT_TRUE(no_args.empty());
  EXPECT_EQ(api::term_to_eqsat(bare_term), "(B)");
  auto [args3, term3] = k.new_call();
  // n1 + 1 went to term2 and n1 + 2 to the field-less call, so this call takes n1 + 3.
  EXPECT_EQ(args3["head"], v(("v" + std::to_string(n1 + 3) + "_head").c_str()));
}

TEST(EqsatApiBuilder, RewriteAndModifiers) {
  // rewrite sets the name but no ruleset.
  api::Rule r = api::rewrite("n", v("l"), v("r"));
  EXPECT_EQ(api::rule_to_eqsat(r), "(rule ((= ?__rw ?l)) ((union ?__rw ?r)) :name \"n\")");
  // A second with_ruleset replaces the first, while the name and the empty verbatim stay as they
  // were.
  api::Rule with_rs = api::rewrite("n", v("l"), v("r")).with_ruleset("a").with_ruleset("b");
  EXPECT_EQ(with_rs.name, "n");
  EXPECT_EQ(with_rs.ruleset, "b");
  EXPECT_FALSE(with_rs.verbatim.has_value());
  // Each when appends its facts to a copy: one fact from rewrite plus two more makes three.
  api::Rule extended = r.when({v("c1")}).when({v("c2")});
  EXPECT_EQ(extended.facts.size(), 3u);
  EXPECT_EQ(r.facts.size(), 1u);  // the lvalue overloads leave the original alone
  // with_facts replaces the whole fact list and keeps the name and the actions.
  api::Rule replaced = std::move(extended).with_facts({v("only")});
  EXPECT_EQ(replaced.facts, (std::vector<Term>{v("only")}));
  EXPECT_EQ(api::rule_to_eqsat(replaced), "(rule (?only) ((union ?__rw ?r)) :name \"n\")");
}
