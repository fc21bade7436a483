// The programs the system runs: expression simplification with the base
// programs, and the two engine passes over a tensor graph program. Also the
// invariants of extracted and serialized results, determinism and use from
// several threads at once.

#include <algorithm>
#include <set>
#include <thread>

#include "test_util.hpp"

using eqsat::EGraph;
using eqsat::Serialized;
using eqsat_test::global;
using eqsat_test::run_ok;
using eqsat_test::slurp;

namespace {

// Five rounds of the expr ruleset, then base_cleanup and cleanup each run to saturation.
const std::string kSimplifySchedule =
    "(run-schedule\n            (repeat 5 expr)\n            (saturate base_cleanup)\n            (saturate cleanup)\n"
    "        )";

// Built once on first use, then only read. Each caller copies it, including the threads of the
// determinism test.
const EGraph& simplify_base() {
  static const EGraph base = run_ok(eqsat_test::base_prelude());
  return base;
}

// Runs the simplification program of one expression term from a copy of the
// prelude state and returns the e-graph.
EGraph simplify(const std::string& term) {
  // The copy keeps the shared prelude state unchanged between simplifications.
  EGraph g = simplify_base();
  auto r = g.run_text("(let expr_root " + term + ")\n" + kSimplifySchedule);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return g;
}

// Extracts the cheapest term of expr_root and prints it, or gives an empty string if extraction
// fails.
std::string simplest(const std::string& term) {
  EGraph g = simplify(term);
  auto ex = g.extract(global(g, "expr_root"));
  EXPECT_TRUE(ex.has_value()) << ex.error().message;
  return ex ? ex->dag.to_string(ex->root) : "";
}

// Checks the layout of a serialization. Classes are numbered by position, each holds at least one
// node, and their nodes sit contiguously in class order. Literal classes hold one childless node.
// Children point at a class's first node, and every class is reachable from a root.
void check_serialized(const Serialized& s, std::size_t n_roots) {
  ASSERT_EQ(s.roots.size(), n_roots);
  std::size_t total = 0;
  for (std::size_t k = 0; k < s.classes.size(); ++k) {
    const auto& c = s.classes[k];
    EXPECT_EQ(c.id, k);
    EXPECT_GE(c.node_count, 1u);
    // total counts the nodes of all earlier classes, so this enforces contiguous, class-ordered
    // node blocks.
    EXPECT_EQ(c.first_node, total);
    for (std::uint32_t i = 0; i < c.node_count; ++i) EXPECT_EQ(s.nodes[c.first_node + i].eclass, k);
    total += c.node_count;
    if (c.sort == "i64" || c.sort == "f64" || c.sort == "String") {
      EXPECT_EQ(c.node_count, 1u);
      EXPECT_TRUE(s.nodes[c.first_node].children.empty());
    }
  }
  ASSERT_EQ(total, s.nodes.size());
  std::vector<bool> reached(s.classes.size(), false);
  std::vector<std::uint32_t> todo;
  for (std::uint32_t r : s.roots) {
    ASSERT_LT(r, s.classes.size());
    todo.push_back(r);
  }
  for (std::size_t k = 0; k < s.nodes.size(); ++k) {
    const auto& n = s.nodes[k];
    EXPECT_EQ(n.id, k);
    EXPECT_FALSE(n.op.empty());
    // A node with this op must be a leaf.
    if (n.op == "[...]") {
      EXPECT_TRUE(n.children.empty());
    }
    for (std::uint32_t c : n.children) {
      ASSERT_LT(c, s.nodes.size());
      // A child is the first member of its class.
      EXPECT_EQ(s.classes[s.nodes[c].eclass].first_node, c);
    }
  }
  // Depth-first walk over classes with an explicit stack. Each child node index is mapped to its
  // class before it is pushed.
  while (!todo.empty()) {
    std::uint32_t c = todo.back();
    todo.pop_back();
    if (reached[c]) continue;
    reached[c] = true;
    const auto& cls = s.classes[c];
    for (std::uint32_t i = 0; i < cls.node_count; ++i)
      for (std::uint32_t ch : s.nodes[cls.first_node + i].children) todo.push_back(s.nodes[ch].eclass);
  }
  for (std::size_t k = 0; k < reached.size(); ++k) EXPECT_TRUE(reached[k]) << "class " << k << " is not reachable";
}

// Checks an extraction: the root is the last node, children always come before parents, and no two
// nodes are equal, so shared subterms are stored once. The pairwise check is quadratic in DAG
// size.
void check_dag(const eqsat::Extraction& ex) {
  const auto& dag = ex.dag;
  ASSERT_GT(dag.size(), 0u);
  EXPECT_EQ(ex.root, dag.size() - 1);
  for (std::uint32_t i = 0; i < dag.size(); ++i)
    for (std::uint32_t c : dag.node(i).children) EXPECT_LT(c, i);
  // Distinct nodes: shared subterms appear once.
  for (std::uint32_t i = 0; i < dag.size(); ++i)
    for (std::uint32_t j = i + 1; j < dag.size(); ++j) EXPECT_FALSE(dag.node(i) == dag.node(j));
}

// Like serialized_text, but with each class's sort and node count added, so any difference in
// class contents shows up.
std::string dump(const Serialized& s) {
  std::string out;
  for (const auto& n : s.nodes) {
    out += std::to_string(n.id) + ":" + n.op + "@" + std::to_string(n.eclass) + "(";
    for (auto c : n.children) out += std::to_string(c) + ",";
    out += ")\n";
  }
  for (const auto& c : s.classes) out += c.sort + "/" + std::to_string(c.node_count) + "\n";
  for (auto r : s.roots) out += "root " + std::to_string(r) + "\n";
  return out;
}

TEST(Simplify, BaseRulesFindTheShortestForm) {
  struct Case {
    const char* term;
    const char* want;
  };
  // Trace of the first case: (z/4)*4 + z%4 is z. Others fold constants, such as (x+5)-2 becoming
  // x+3 and (z/2)/3 becoming z/6, or substitute 4 for x in x+1 to give 5.
  const Case cases[] = {
      {"(MAdd (MMul (MDiv (MVar \"z\") (MNum 4)) (MNum 4)) (MMod (MVar \"z\") (MNum 4)))", "(MVar \"z\")"},
      {"(MAdd (MNum 3) (MNum 4))", "(MNum 7)"},
      {"(MMul (MVar \"z\") (MNum 1))", "(MVar \"z\")"},
      {"(MMul (MVar \"z\") (MNum 0))", "(MNum 0)"},
      {"(MAdd (MVar \"z\") (MNum 0))", "(MVar \"z\")"},
      {"(MSub (MAdd (MVar \"x\") (MNum 5)) (MNum 2))", "(MAdd (MVar \"x\") (MNum 3))"},
      {"(MDiv (MDiv (MVar \"z\") (MNum 2)) (MNum 3))", "(MDiv (MVar \"z\") (MNum 6))"},
      {"(MMod (MMul (MVar \"a\") (MVar \"b\")) (MVar \"b\"))", "(MNum 0)"},
      {"(MMin (MNum 3) (MNum 9))", "(MNum 3)"},
      {"(MReplace (MAdd (MVar \"x\") (MNum 1)) (MVar \"x\") (MNum 4))", "(MNum 5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(simplest(c.term), c.want) << c.term;
}

TEST(Simplify, SerializedRootClassHoldsTheSimplestTerm) {
  EGraph g = simplify("(MAdd (MMul (MDiv (MVar \"z\") (MNum 4)) (MNum 4)) (MMod (MVar \"z\") (MNum 4)))");
  auto root = global(g, "expr_root");
  auto ser = g.serialize(std::array{root});
  ASSERT_TRUE(ser);
  check_serialized(*ser, 1);
  // roots holds class indices, so this is the root's class and not a node.
  const auto& cls = ser->classes[ser->roots[0]];
  EXPECT_EQ(cls.sort, "Expression");
  std::vector<std::string> ops;
  for (std::uint32_t i = 0; i < cls.node_count; ++i) ops.push_back(ser->nodes[cls.first_node + i].op);
  // Declaration order: MVar is declared before MAdd.
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.front(), "MVar");
  EXPECT_NE(std::find(ops.begin(), ops.end(), "MAdd"), ops.end());
  const auto& var = ser->nodes[cls.first_node];
  ASSERT_EQ(var.children.size(), 1u);
  // A string literal node's op is its printed form, quotes included.
  EXPECT_EQ(ser->nodes[var.children[0]].op, "\"z\"");
  EXPECT_EQ(ser->classes[ser->nodes[var.children[0]].eclass].sort, "String");
}

TEST(Simplify, MembersFollowDeclarationOrder) {
  // MNum is declared before MFloat: the class of -1 lists MNum first,
  // whichever was inserted first.
  EGraph g = simplify("(MFloat -1.0)");
  auto ser = g.serialize(std::array{global(g, "expr_root")});
  ASSERT_TRUE(ser);
  const auto& cls = ser->classes[ser->roots[0]];
  ASSERT_EQ(cls.node_count, 2u);
  EXPECT_EQ(ser->nodes[cls.first_node].op, "MNum");
  EXPECT_EQ(ser->nodes[cls.first_node + 1].op, "MFloat");
  const auto& f = ser->nodes[ser->nodes[cls.first_node + 1].children[0]];
  // The f64 literal's op is its printed text, in the ".0" form.
  EXPECT_EQ(f.op, "-1.0");
  EXPECT_EQ(ser->classes[f.eclass].sort, "f64");
}

TEST(Simplify, ExtractedDagNumbersChildrenFirstAndSharesSubterms) {
  EGraph g = simplify("(MMul (MAdd (MVar \"x\") (MVar \"y\")) (MAdd (MVar \"x\") (MVar \"y\")))");
  auto ex = g.extract(global(g, "expr_root"));
  ASSERT_TRUE(ex);
  check_dag(*ex);
  // One MAdd node (shared), one MMul, two MVar and their two string literals.
  EXPECT_EQ(ex->dag.size(), 6u);
  EXPECT_EQ(ex->cost, 11u);
}

// b and the size entries set by the rule are not reachable from the three roots, so Neg, Name,
// "other" and the value 3 must all be absent.
TEST(Serialize, OnlyWhatTheRootsReach) {
  EGraph g = run_ok(R"(
(datatype E (Num i64) (Add E E) (Neg E) (Name String))
(function size (E) i64 :merge new)
(let a (Add (Num 1) (Num 2)))
(let b (Neg (Name "other")))
(let shared (Num 2))
(let n 42)
(rule ((= ?e (Add ?x ?y))) ((set (size ?e) 3)))
(run-schedule (run))
)");
  auto ser = g.serialize(std::array{global(g, "a"), global(g, "n"), global(g, "shared")});
  ASSERT_TRUE(ser);
  check_serialized(*ser, 3);
  std::multiset<std::string> ops;
  for (const auto& n : ser->nodes) ops.insert(n.op);
  EXPECT_EQ(ops, (std::multiset<std::string>{"Add", "Num", "Num", "1", "2", "42"}));
  // A primitive root is a literal class; a root reached twice is one class.
  EXPECT_EQ(ser->classes[ser->roots[1]].sort, "i64");
  EXPECT_EQ(ser->nodes[ser->classes[ser->roots[1]].first_node].op, "42");
  EXPECT_EQ(ser->classes[ser->roots[2]].sort, "E");
  const auto& add = ser->nodes[ser->classes[ser->roots[0]].first_node];
  ASSERT_EQ(add.children.size(), 2u);
  // (Num 2) inside a and the global shared are the same term, so the Add's second child is in the
  // class of the third root.
  EXPECT_EQ(ser->nodes[add.children[1]].eclass, ser->roots[2]);
  // The literal 2 under (Num 2) is one node however often it is used.
  EXPECT_EQ(ops.count("2"), 1u);
}

// 200000 nested W nodes over ENil. Each W adds "(W " and ")", 4 characters, and "(ENil)" adds 6,
// giving 800006 characters without overflowing the stack.
TEST(Simplify, DeepTermsPrintWithoutRecursion) {
  eqsat::TermDag dag;
  eqsat::TermNode leaf;
  leaf.head = "ENil";
  std::uint32_t last = dag.add(leaf);
  for (int i = 0; i < 200000; ++i) {
    eqsat::TermNode n;
    n.head = "W";
    n.children = {last};
    last = dag.add(n);
  }
  std::string text = dag.to_string(last);
  EXPECT_EQ(text.size(), 200000u * 4 + 6);
  EXPECT_EQ(text.substr(0, 6), "(W (W ");
}

// A reference dump is taken per term by running them in sequence. Each must be matched by a fresh
// engine that parses the whole text, and by six threads that each simplify every term three times.
TEST(Simplify, DeterministicAcrossRunsCopiesAndThreads) {
  const std::vector<std::string> terms = {
      "(MAdd (MMul (MDiv (MVar \"z\") (MNum 4)) (MNum 4)) (MMod (MVar \"z\") (MNum 4)))",
      "(MAdd (MAdd (MVar \"a\") (MNum 1)) (MAdd (MVar \"b\") (MNum 2)))",
      "(MMul (MAdd (MVar \"x\") (MVar \"y\")) (MAdd (MVar \"y\") (MVar \"x\")))",
      "(MAdd (MDiv (MVar \"z\") (MNum 3)) (MMul (MNum 2) (MVar \"z\")))",
  };
  auto run = [&](const std::string& term) {
    EGraph g = simplify(term);
    auto ser = g.serialize(std::array{global(g, "expr_root")});
    EXPECT_TRUE(ser.has_value());
    return ser ? dump(*ser) : std::string();
  };
  std::vector<std::string> expected;
  for (const auto& t : terms) expected.push_back(run(t));
  // A fresh engine given the whole text gives the same result as a copy.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    EGraph g = run_ok(eqsat_test::base_prelude() + "(let expr_root " + terms[i] + ")\n" + kSimplifySchedule);
    auto ser = g.serialize(std::array{global(g, "expr_root")});
    ASSERT_TRUE(ser);
    EXPECT_EQ(dump(*ser), expected[i]);
  }
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> got(6);
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep)
        for (const auto& term : terms) got[t].push_back(run(term));
    });
  for (auto& th : threads) th.join();
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), terms.size() * 3);
    // Each thread ran the terms in order three times, so entry i corresponds to term i modulo the
    // number of terms.
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i], expected[i % terms.size()]);
  }
}

// --- The two engine passes over a tensor graph program.

std::string join(const std::vector<std::string>& parts) {
  // Separates the parts with newlines. Empty parts add blank lines.
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

// The early pass: base expression rules, op definitions and cleanup, then the program. The
// schedule is saturate expr, one default run, saturate base_cleanup, and then the extract command
// for the root.
std::string early_program(const std::string& program, const std::string& root) {
  return join({slurp("base_expression.egg"), slurp("op_defs.egg"), "", "", slurp("base_cleanup.egg"), program,
               "(run-schedule\n                (saturate expr)\n                (run)\n                (saturate "
               "base_cleanup)\n            )\n            (extract " +
                   root + ")"});
}

// The full pass adds the op rules and repeats saturate expr plus a default run 100 times, then
// saturates expr, cleanup and base_cleanup.
std::string full_program(const std::string& lets) {
  return join({slurp("base_expression.egg"), slurp("op_defs.egg"), "", slurp("base_cleanup.egg"), slurp("op_rules.egg"),
               lets,
               "(run-schedule\n    (repeat 100\n        (saturate expr)\n        (run)\n    )\n    (saturate expr)\n    "
               "(saturate cleanup)\n    (saturate base_cleanup)\n)"});
}

// x: 3 floats. t2 = x + 1.0 (broadcast constant), t3 = sum(t2), t5 = an
// index iota whose position expression simplifies to z, cast to F32.
const char* kGraph = R"((let t0 (Input 0 "x" (F32)))
(let t1 (Op (Constant 1.000000) (INil)))
(let t2 (Op (Add (ECons (MNum 3) (ENil)) (ECons (MIter) (ENil)) (ECons (MNum 0) (ENil)) (ECons (MIter) (ENil))) (ICons t0 (ICons t1 (INil)))))
(let t3 (Op (Sum (ENil) (MNum 3) (ENil) (MIter) (ENil)) (ICons t2 (INil))))
(let t4 (Output t3 4))
(let t5 (Op (Iota (MAdd (MMul (MDiv (MIter) (MNum 4)) (MNum 4)) (MMod (MIter) (MNum 4))) (MMul (MNum 2) (MNum 4))) (INil)))
(let t6 (Op (Cast (MNum 8) (F32)) (ICons t5 (INil))))
(let t7 (Output t6 7))
(let t9 (OutputJoin t4 t7))
)";

// Writes an extracted term back as let bindings, one per DAG node.
std::string reemit(const eqsat::TermDag& dag) {
  // Names node i t<i>. check_dag puts children at lower indices, so each name is bound before it
  // is used. A nullary node comes out as "(Nil )", a form the language tests show parses.
  std::string lets;
  for (std::uint32_t i = 0; i < dag.size(); ++i) {
    const auto& n = dag.node(i);
    std::string text;
    if (n.kind == eqsat::TermNode::Kind::Lit) {
      text = n.lit.display();
    } else {
      text = "(" + n.head + " ";
      for (std::size_t c = 0; c < n.children.size(); ++c) {
        if (c) text += " ";
        text += "t" + std::to_string(n.children[c]);
      }
      text += ")";
    }
    lets += "(let t" + std::to_string(i) + " " + text + ")\n";
  }
  return lets;
}

// Holds the full-pass e-graph, the global name of its root and the printed term the early pass
// extracted.
struct TwoPass {
  EGraph full;
  std::string root;
  std::string early_term;
};

// Runs the early pass on a fresh graph and takes its last extraction. That extraction is written
// back as lets for the full pass. Since reemit names node i t<i>, the root global is t<ex.root>.
// If the early pass fails, an empty TwoPass is returned.
TwoPass two_passes(const std::string& graph, const std::string& root) {
  EGraph early;
  auto out = early.run_text(early_program(graph, root));
  EXPECT_TRUE(out.has_value()) << out.error().message;
  if (!out || out->extractions.empty()) return {};
  const auto& ex = out->extractions.back();
  check_dag(ex);
  TwoPass tp;
  tp.early_term = ex.dag.to_string(ex.root);
  tp.root = "t" + std::to_string(ex.root);
  auto r = tp.full.run_text(full_program(reemit(ex.dag)));
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return tp;
}

TEST(GraphProgram, EarlyPassSimplifiesAndFullPassTypesEveryTerm) {
  TwoPass tp = two_passes(kGraph, "t9");
  // The early pass simplified the iota position and folded its range.
  EXPECT_NE(tp.early_term.find("(Iota (MIter) (MNum 8))"), std::string::npos) << tp.early_term;
  EXPECT_NE(tp.early_term.find("(Input 0 \"x\" (F32))"), std::string::npos) << tp.early_term;
  // The constant written as 1.000000 comes back in its short form, 1.0.
  EXPECT_NE(tp.early_term.find("(Constant 1.0)"), std::string::npos) << tp.early_term;

  EGraph& g = tp.full;
  auto root = g.eval_global(tp.root);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(g.sort_name(root->sort), "IR");
  auto ser = g.serialize(std::array{*root});
  ASSERT_TRUE(ser);
  check_serialized(*ser, 1);
  std::set<std::string> ops;
  for (const auto& n : ser->nodes) ops.insert(n.op);
  for (const char* op : {"OutputJoin", "Output", "Op", "Input", "Sum", "Add", "Constant", "Iota", "Cast", "ICons",
                         "INil", "ECons", "ENil", "MNum", "MIter", "F32", "1.0", "\"x\""})
    EXPECT_TRUE(ops.contains(op)) << op;
  // Helper functions and the "[...]" op must not be reachable from the root.
  for (const char* op : {"dtype", "len", "n_elements", "nth_from_end", "[...]", "MReplace", "RowMajor"})
    EXPECT_FALSE(ops.contains(op)) << op;

  // Element types reached every term through the default ruleset.
  std::string lets = reemit(g.extract(*root)->dag);
  // No schedule runs here. The terms match classes already in the graph, so each dtype lookup must
  // find a value the full pass derived, or the let would fail with a missing value.
  auto check = g.run_text(
      "(let d_in (dtype (Input 0 \"x\" (F32))))\n"
      "(let d_sum (dtype (Output (Op (Sum (ENil) (MNum 3) (ENil) (MIter) (ENil)) (ICons (Op (Add (ECons (MNum 3) "
      "(ENil)) (ECons (MIter) (ENil)) (ECons (MNum 0) (ENil)) (ECons (MIter) (ENil))) (ICons (Input 0 \"x\" (F32)) "
      "(ICons (Op (Constant 1.0) (INil)) (INil)))) (INil))) 4)))\n"
      "(let d_iota (dtype (Op (Iota (MIter) (MNum 8)) (INil))))\n"
      "(let d_cast (dtype (Op (Cast (MNum 8) (F32)) (ICons (Op (Iota (MIter) (MNum 8)) (INil)) (INil)))))\n");
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(eqsat_test::best(g, "d_in"), "(F32)");
  EXPECT_EQ(eqsat_test::best(g, "d_sum"), "(F32)");
  EXPECT_EQ(eqsat_test::best(g, "d_iota"), "(Int)");
  EXPECT_EQ(eqsat_test::best(g, "d_cast"), "(F32)");
}

TEST(GraphProgram, IncrementalSearchGivesTheSameEGraph) {
  std::string dumps[2];
  for (int mode = 0; mode < 2; ++mode) {
    eqsat::Limits lim;
    // Mode 0 turns incremental search on and mode 1 turns it off. Both must give the same
    // extraction, serialization and iteration count.
    lim.incremental = mode == 0;
    EGraph early;
    early.set_limits(lim);
    auto out = early.run_text(early_program(kGraph, "t9"));
    ASSERT_TRUE(out) << out.error().message;
    const auto& ex = out->extractions.back();
    EGraph full;
    full.set_limits(lim);
    auto r = full.run_text(full_program(reemit(ex.dag)));
    ASSERT_TRUE(r) << r.error().message;
    auto ser = full.serialize(std::array{*full.eval_global("t" + std::to_string(ex.root))});
    ASSERT_TRUE(ser);
    dumps[mode] = ex.dag.to_string(ex.root) + "\n" + dump(*ser) + std::to_string(full.stats().iterations);
  }
  EXPECT_EQ(dumps[0], dumps[1]);
}

TEST(GraphProgram, PreludeCopyGivesTheSameResultAsTheWholeText) {
  // The constant part of the early program is parsed once; each run starts
  // from a copy of it.
  std::string prelude =
      join({slurp("base_expression.egg"), slurp("op_defs.egg"), "", "", slurp("base_cleanup.egg"), ""});
  EGraph base = run_ok(prelude);
  std::string rest = std::string(kGraph) +
                     "\n(run-schedule\n                (saturate expr)\n                (run)\n                "
                     "(saturate base_cleanup)\n            )\n            (extract t9)";
  // Copying the prelude graph must behave exactly like parsing the prelude and the rest together,
  // as checked against b.
  EGraph a = base;
  auto ra = a.run_text(rest);
  ASSERT_TRUE(ra) << ra.error().message;
  EGraph b;
  auto rb = b.run_text(early_program(kGraph, "t9"));
  ASSERT_TRUE(rb) << rb.error().message;
  ASSERT_EQ(ra->extractions.size(), 1u);
  ASSERT_EQ(rb->extractions.size(), 1u);
  // Extractions are compared node by node, not only as printed text.
  EXPECT_EQ(ra->extractions[0].dag.nodes(), rb->extractions[0].dag.nodes());
  auto sa = a.serialize(std::array{*a.eval_global("t9")});
  auto sb = b.serialize(std::array{*b.eval_global("t9")});
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(dump(*sa), dump(*sb));
}

}  // namespace
