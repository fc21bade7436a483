// Random programs run twice, searching only changed rules and searching
// every rule every iteration: the results must be identical.

#include <array>
#include <random>

#include "test_util.hpp"

using eqsat::EGraph;

namespace {

const char* kRules[] = {
    "(rule ((= ?x (S ?y))) ((union ?x (P ?y ?y)))",
    "(rule ((= ?x (P ?a ?b))) ((P ?b ?a))",
    "(rule ((= ?x (S ?y)) (= ?n (f ?y))) ((set (f ?x) (+ ?n 1)))",
    "(rule ((= ?x (Z))) ((set (f ?x) 0))",
    "(rule ((= ?x (P ?a ?b)) (!= ?a ?b)) ((delete (P ?a ?b)))",
    "(rule ((= ?x (S (S ?y)))) ((subsume (S (S ?y))))",
    "(rule ((= ?x (K ?n)) (< ?n 5)) ((K (+ ?n 1)) (set (g ?x) (S ?x)))",
    "(rule ((= ?x (S ?y)) (= ?z (g ?y))) ((union ?x ?z))",
    "(rule ((= ?x (P ?a ?a))) ((delete (g ?a)))",
    "(rule ((= ?x (K ?n))) ((set (f ?x) ?n))",
    "(rule ((= ?a (K ?n)) (= ?b (K ?m)) (= (+ ?n 1) ?m)) ((union (S ?a) ?b))",
    "(rule ((= ?x (S ?y)) (= ?v (f ?x))) ((set (f ?y) (- ?v 1)))",
    "(rule ((= ?x (Z))) ((union ?x (S (g ?x))))",
    "(rule ((= ?x (S ?y))) ((delete (S ?y)) (K 0))",
    "(rule ((= ?x (P ?a ?b)) (= ?n (f ?a)) (= ?m (f ?b)) (>= ?n ?m)) ((union ?a ?b))",
};

const char* kTerms[] = {"(Z)", "(S (Z))", "(P (Z) (S (Z)))", "(K 0)", "(K 3)", "(S (S (K 1)))", "(P (K 2) (K 2))"};

const char* kSchedules[] = {"(run ra)", "(run rb)", "(run)", "(saturate ra)", "(saturate rb)", "(repeat 3 ra rb)",
                            "(saturate (run) ra)", "(repeat 2 (saturate rb) (run))"};

const char kPrelude[] =
    "(ruleset ra)\n(ruleset rb)\n(datatype T (Z) (S T) (P T T) (K i64))\n"
    "(function f (T) i64 :merge new)\n(function g (T) T :merge new)\n";

// How a rule line ends: in one of the two rulesets or the default one.
const char* kRulesets[] = {" :ruleset ra)", " :ruleset rb)", ")"};

// Appends about two thirds of the rules, each in a random ruleset.
void add_rules(std::string& text, std::mt19937& rng) {
  for (const char* rule : kRules)
    if (rng() % 3 != 0) text += std::string(rule) + kRulesets[rng() % 3] + "\n";
}

// Appends four lets of random terms and their names.
void add_lets(std::string& text, std::vector<std::string>& names, std::mt19937& rng) {
  for (int i = 0; i < 4; ++i) {
    names.push_back("x" + std::to_string(i));
    text += "(let " + names.back() + " " + kTerms[rng() % std::size(kTerms)] + ")\n";
  }
}

// Appends a run-schedule of `least` to `least + spread - 1` random schedules.
void add_schedule(std::string& text, std::mt19937& rng, int least, int spread) {
  text += "(run-schedule";
  for (int i = 0, n = least + static_cast<int>(rng() % spread); i < n; ++i)
    text += std::string(" ") + kSchedules[rng() % std::size(kSchedules)];
  text += ")\n";
}

std::string dump(const EGraph& g, const std::vector<std::string>& names) {
  std::vector<eqsat::RootValue> roots;
  for (const auto& n : names) roots.push_back(*g.eval_global(n));
  auto ser = g.serialize(roots);
  std::string out = "rows " + std::to_string(g.num_rows()) + " classes " + std::to_string(g.num_classes()) +
                    " iterations " + std::to_string(g.stats().iterations) + "\n";
  for (const auto& n : ser->nodes) {
    out += n.op + "@" + std::to_string(n.eclass) + "(";
    for (auto c : n.children) out += std::to_string(c) + ",";
    out += ")\n";
  }
  for (auto r : ser->roots) out += "root " + std::to_string(r) + "\n";
  return out;
}

// Runs `text` on a fresh e-graph under small limits and dumps the named
// globals; a run that fails is a test failure.
std::string run_and_dump(const std::string& text, bool incremental, const std::vector<std::string>& names) {
  EGraph g;
  eqsat::Limits lim;
  lim.max_iterations = 25;
  lim.max_rows = 400;
  lim.incremental = incremental;
  g.set_limits(lim);
  auto r = g.run_text(text);
  if (!r) {
    ADD_FAILURE() << r.error().message << "\n" << text;
    return "failed";
  }
  return dump(g, names);
}

TEST(Differential, IncrementalSearchGivesTheSameResult) {
  std::mt19937 rng(12345);
  for (int program = 0; program < 100; ++program) {
    std::string text = kPrelude;
    add_rules(text, rng);
    std::vector<std::string> names;
    add_lets(text, names, rng);
    add_schedule(text, rng, 2, 4);

    ASSERT_EQ(run_and_dump(text, true, names), run_and_dump(text, false, names)) << text;
  }
}

// An e-graph reused by assigning a prelude state to it, after other runs,
// behaves as a fresh copy of that state.
TEST(Differential, AssignedEGraphsBehaveAsFreshCopies) {
  std::mt19937 rng(777);
  EGraph reused;
  for (int program = 0; program < 60; ++program) {
    std::string rules;
    add_rules(rules, rng);
    auto base = EGraph::from_text(kPrelude + rules);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    eqsat::Limits lim;
    lim.max_iterations = 25;
    lim.max_rows = 400;
    base->set_limits(lim);
    std::vector<std::string> names;
    std::string rest;
    add_lets(rest, names, rng);
    add_schedule(rest, rng, 2, 4);

    EGraph fresh = *base;
    ASSERT_TRUE(fresh.run_text(rest).has_value()) << rest;
    reused = *base;
    ASSERT_TRUE(reused.run_text(rest).has_value()) << rest;
    ASSERT_EQ(dump(reused, names), dump(fresh, names)) << rules << rest;
  }
}

// Rules added to a ruleset after it ran are searched from scratch while the
// earlier ones keep their last search: incremental runs over programs that
// add rules between schedules match runs that search every rule.
TEST(Differential, RulesAddedBetweenRunsGiveTheSameResult) {
  std::mt19937 rng(31337);
  for (int program = 0; program < 80; ++program) {
    std::string text = kPrelude;
    std::vector<std::string> names;
    add_lets(text, names, rng);
    for (int round = 0; round < 3; ++round) {
      for (const char* rule : kRules)
        if (rng() % 4 == 0) text += std::string(rule) + kRulesets[rng() % 3] + "\n";
      add_schedule(text, rng, 1, 3);
    }
    ASSERT_EQ(run_and_dump(text, true, names), run_and_dump(text, false, names)) << text;
  }
}

// Random programs give the same results with rules that can never match
// put before and after their own rules.
void expect_padding_changes_nothing(std::mt19937& rng, const std::string& before, const std::string& after) {
  for (int program = 0; program < 60; ++program) {
    std::string rules;
    add_rules(rules, rng);
    std::vector<std::string> names;
    std::string rest;
    add_lets(rest, names, rng);
    add_schedule(rest, rng, 2, 4);
    const bool incremental = rng() % 4 != 0;
    ASSERT_EQ(run_and_dump(kPrelude + before + rules + after + rest, incremental, names),
              run_and_dump(kPrelude + rules + rest, incremental, names))
        << rules << rest;
  }
}

// A ruleset reading more than 64 tables judges each rule on its own instead
// of through table masks: padding every ruleset with rules over 70 empty
// tables (which can never match) must leave every result unchanged.
TEST(Differential, RulesetsPastSixtyFourTablesVisitTheSameRules) {
  std::mt19937 rng(9090);
  std::string padding;
  for (int i = 0; i < 70; ++i) padding += "(function d" + std::to_string(i) + " (T) i64 :merge new)\n";
  for (const char* ruleset : {" :ruleset ra)", " :ruleset rb)", ")"}) {
    for (int i = 0; i < 70; ++i)
      padding += "(rule ((= ?v (d" + std::to_string(i) + " ?y))) ((set (f ?y) ?v))" + ruleset + "\n";
  }
  // The padding rules come first, so the real ones are searched with 70
  // tables already in use.
  expect_padding_changes_nothing(rng, padding, "");
}

// A ruleset of more than 64 rules picks the rules to visit through its
// per-rule table masks, one of at most 64 through per-table rule bits:
// padding every ruleset past 64 rules with rules over one empty table (which
// can never match) must leave every result unchanged.
TEST(Differential, RulesetsPastSixtyFourRulesVisitTheSameRules) {
  std::mt19937 rng(4242);
  std::string padding = "(function d (T) i64 :merge new)\n";
  for (const char* ruleset : kRulesets) {
    for (int i = 0; i < 70; ++i) padding += std::string("(rule ((= ?v (d ?y))) ((set (f ?y) ?v))") + ruleset + "\n";
  }
  // Padding rules before and after the real ones: the real rules sit at
  // both ends of the rule numbers.
  const std::string after = padding.substr(padding.find('\n') + 1);
  expect_padding_changes_nothing(rng, padding, after);
}

// Extracting a global through the call gives what the extract command
// outputs for it after random schedules (some ending with two of the
// globals' classes merged), or the same failure; an unknown name fails with
// kind Unknown.
TEST(Differential, ExtractingAGlobalAsTheCommandDoes) {
  std::mt19937 rng(5151);
  auto text_of = [](const eqsat::Extraction& e) { return e.dag.to_string(e.root) + " cost " + std::to_string(e.cost); };
  for (int program = 0; program < 60; ++program) {
    std::string text = kPrelude;
    add_rules(text, rng);
    std::vector<std::string> names;
    add_lets(text, names, rng);
    add_schedule(text, rng, 1, 4);
    // Half the time the classes of x0 and x1 merged at the end.
    if (rng() % 2 == 0) text += "(rule () ((union x0 x1)) :ruleset rb)\n(run-schedule (run rb))\n";
    EGraph direct, by_text;
    for (EGraph* g : {&direct, &by_text}) {
      auto r = g->run_text(text);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    for (const std::string& name : names) {
      SCOPED_TRACE(text + name);
      auto want = by_text.run_text("(extract " + name + ")");
      auto got = direct.extract_global(name);
      // A class whose every node was deleted fails both ways, worded alike.
      const std::string want_text = want ? text_of(want->extractions.at(0)) : want.error().message;
      EXPECT_EQ(got ? text_of(*got) : got.error().message, want_text);
    }
    EXPECT_EQ(dump(direct, names), dump(by_text, names));
  }
  EGraph g;
  auto missing = g.extract_global("nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, eqsat::Error::Kind::Unknown);
}

// One answer object reused for serializations of e-graphs of every size
// (nodes gaining or losing children, literals, cut-short classes) reads the
// same as a fresh answer each time.
TEST(Differential, SerializingOverAReusedAnswerMatchesAFreshOne) {
  std::mt19937 rng(4242);
  eqsat::Serialized reused;
  for (int program = 0; program < 80; ++program) {
    std::string text = kPrelude;
    add_rules(text, rng);
    std::vector<std::string> names;
    add_lets(text, names, rng);
    text += "(let lit " + std::to_string(rng() % 5) + ")\n";
    add_schedule(text, rng, 1, 3);
    EGraph g;
    eqsat::Limits lim;
    lim.max_iterations = 1 + rng() % 25;
    lim.max_rows = 400;
    g.set_limits(lim);
    ASSERT_TRUE(g.run_text(text).has_value()) << text;
    std::vector<eqsat::RootValue> roots;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) roots.push_back(*g.eval_global(names[i]));
    // A literal root too, now and then.
    if (rng() % 2) roots.push_back(*g.eval_global("lit"));
    auto fresh = g.serialize(roots);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
    ASSERT_TRUE(g.serialize_into(roots, reused).has_value());
    ASSERT_EQ(reused.roots, fresh->roots) << text;
    ASSERT_EQ(reused.classes.size(), fresh->classes.size()) << text;
    for (std::size_t k = 0; k < fresh->classes.size(); ++k) {
      EXPECT_EQ(reused.classes[k].id, fresh->classes[k].id);
      EXPECT_EQ(reused.classes[k].sort, fresh->classes[k].sort);
      EXPECT_EQ(reused.classes[k].first_node, fresh->classes[k].first_node);
      EXPECT_EQ(reused.classes[k].node_count, fresh->classes[k].node_count);
    }
    ASSERT_EQ(reused.nodes.size(), fresh->nodes.size()) << text;
    for (std::size_t k = 0; k < fresh->nodes.size(); ++k) {
      EXPECT_EQ(reused.nodes[k].id, fresh->nodes[k].id);
      EXPECT_EQ(reused.nodes[k].op, fresh->nodes[k].op);
      EXPECT_EQ(reused.nodes[k].children, fresh->nodes[k].children) << k;
      EXPECT_EQ(reused.nodes[k].eclass, fresh->nodes[k].eclass);
    }
  }
  // A failing call reports what the fresh one reports.
  EGraph g;
  ASSERT_TRUE(g.run_text("(datatype T (Z))\n(let z (Z))\n").has_value());
  const std::array<eqsat::RootValue, 1> bad = {eqsat::RootValue{9999, 0}};
  auto fresh = g.serialize(bad);
  auto into = g.serialize_into(bad, reused);
  ASSERT_FALSE(fresh.has_value());
  ASSERT_FALSE(into.has_value());
  EXPECT_EQ(into.error().message, fresh.error().message);
}

}  // namespace
