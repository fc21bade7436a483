// Building the pruned e-graph straight from the engine's dense serialization
// gives the same maps as going through the text form of the serializer
// answer.

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eqsat/egraph.hpp"
#include "korvane/eqsat_utils/base.hpp"
#include "korvane/eqsat_utils/extract.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/eqsat_utils/serialized.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search_space.hpp"

namespace eu = korvane::eqsat_utils;

namespace {

std::vector<std::string> texts(const std::vector<eu::Id>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.str());
  return out;
}

// Every map compared entry by entry; member and child orders included.
void expect_same(const eu::SerializedEGraph& got, const eu::SerializedEGraph& want, const std::string& what) {
  EXPECT_EQ(texts(got.roots), texts(want.roots)) << what;
  ASSERT_EQ(got.enodes.size(), want.enodes.size()) << what;
  for (const auto& [id, info] : want.enodes) {
    auto it = got.enodes.find(id.view());
    ASSERT_NE(it, got.enodes.end()) << what << ": node " << id.view();
    EXPECT_EQ(it->second.op, info.op) << what << ": node " << id.view();
    EXPECT_EQ(texts(it->second.children), texts(info.children)) << what << ": node " << id.view();
  }
  ASSERT_EQ(got.eclasses.size(), want.eclasses.size()) << what;
  for (const auto& [id, info] : want.eclasses) {
    auto it = got.eclasses.find(id.view());
    ASSERT_NE(it, got.eclasses.end()) << what << ": class " << id.view();
    EXPECT_EQ(it->second.sort, info.sort) << what << ": class " << id.view();
    EXPECT_EQ(texts(it->second.nodes), texts(info.nodes)) << what << ": class " << id.view();
  }
  ASSERT_EQ(got.node_to_class.size(), want.node_to_class.size()) << what;
  for (const auto& [node, cls] : want.node_to_class) {
    auto it = got.node_to_class.find(node.view());
    ASSERT_NE(it, got.node_to_class.end()) << what << ": node " << node.view();
    EXPECT_EQ(it->second.view(), cls.view()) << what << ": node " << node.view();
  }
}

eu::SerializedEGraph through_texts(const eqsat::Serialized& s) {
  return eu::SerializedEGraph::from_serialization(eu::to_serialization(s));
}

// Random dense serializations: classes with one or more members in any node
// order, children anywhere (cycles included) and some cut-short nodes, so
// that pruning removes nodes over several rounds.
TEST(SerializedFromEngine, RandomSerializationsMatchTheTextPath) {
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t n_classes = 1 + static_cast<std::uint32_t>(rng() % 12);
    const std::uint32_t n_nodes = n_classes + static_cast<std::uint32_t>(rng() % 20);
    eqsat::Serialized s;
    for (std::uint32_t c = 0; c < n_classes; ++c) s.classes.push_back({c, c % 3 == 0 ? "IR" : "Expression", 0, 0});
    std::vector<std::uint32_t> cls(n_nodes);
    for (std::uint32_t k = 0; k < n_nodes; ++k) cls[k] = k < n_classes ? k : static_cast<std::uint32_t>(rng() % n_classes);
    std::shuffle(cls.begin(), cls.end(), rng);
    for (std::uint32_t k = 0; k < n_nodes; ++k) {
      eqsat::SerializedNode node;
      node.id = k;
      node.eclass = cls[k];
      const auto pick = rng() % 10;
      if (pick == 0) {
        node.op = std::string(eu::CUT_SHORT_OP);
      } else {
        node.op = pick < 4 ? "MNum" : "MAdd";
        const auto n_children = pick < 4 ? 0 : 1 + rng() % 2;
        for (std::uint64_t i = 0; i < n_children; ++i) node.children.push_back(static_cast<std::uint32_t>(rng() % n_nodes));
      }
      s.nodes.push_back(std::move(node));
    }
    for (int r = 0; r < 2; ++r) s.roots.push_back(static_cast<std::uint32_t>(rng() % n_classes));
    expect_same(eu::SerializedEGraph::from_engine(s), through_texts(s), "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// Every class's shortest term equals the one the copying search finds.
void expect_same_shortest_terms(const eu::SerializedEGraph& g, int round) {
  namespace detail = eu::extract_expr_detail;
  for (const auto& [cls, info] : g.eclasses) {
    detail::OnStack on_stack;
    detail::NodeResults results;
    const auto want = detail::extract_shortest(g, cls.view(), on_stack, results);
    const auto got = detail::shortest_term(g, cls.view());
    ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " class " << cls.view();
    if (want) {
      ASSERT_EQ(*got, *want) << "round " << round << " class " << cls.view();
    }
  }
}

// The shortest term of every class, found with shared partial terms, is the
// list the copying search finds: random e-graphs with cycles, classes of
// several members and ties.
TEST(ShortestTerm, MatchesTheCopyingSearch) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t n_classes = 1 + static_cast<std::uint32_t>(rng() % 10);
    const std::uint32_t n_nodes = n_classes + static_cast<std::uint32_t>(rng() % 25);
    eqsat::Serialized s;
    for (std::uint32_t c = 0; c < n_classes; ++c) s.classes.push_back({c, "Expression", 0, 0});
    for (std::uint32_t k = 0; k < n_nodes; ++k) {
      eqsat::SerializedNode node;
      node.id = k;
      node.eclass = k < n_classes ? k : static_cast<std::uint32_t>(rng() % n_classes);
      const auto arity = rng() % 4 == 0 ? 0 : rng() % 3;
      node.op = arity == 0 ? "MIter" : "MAdd";
      for (std::uint64_t i = 0; i < arity; ++i) node.children.push_back(static_cast<std::uint32_t>(rng() % n_nodes));
      s.nodes.push_back(std::move(node));
    }
    s.roots.push_back(0);
    ASSERT_NO_FATAL_FAILURE(expect_same_shortest_terms(eu::SerializedEGraph::from_engine(s), round));
  }
}

// The shortest term of a class whose classes below all have one member
// (found without a search) is the term the general search finds, over
// random single-member e-graphs: trees, shared subterms, cycles, cut-short
// nodes and chains deeper than the walk goes before it hands over.
TEST(ShortestTerm, SingleMemberClassesGiveTheGeneralSearchsTerm) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 400; ++round) {
    // A few rounds are long chains; the others random graphs.
    const bool chain = round % 10 == 0;
    const std::uint32_t n = chain ? 40 + static_cast<std::uint32_t>(rng() % 60) : 1 + static_cast<std::uint32_t>(rng() % 14);
    eqsat::Serialized s;
    for (std::uint32_t c = 0; c < n; ++c) s.classes.push_back({c, "Expression", 0, 0});
    for (std::uint32_t k = 0; k < n; ++k) {
      eqsat::SerializedNode node;
      node.id = k;
      node.eclass = k;
      if (chain) {
        node.op = k + 1 < n ? "MNeg" : "MIter";
        if (k + 1 < n) node.children.push_back(k + 1);
      } else {
        const auto pick = rng() % 12;
        const std::uint64_t arity = pick < 3 ? 0 : 1 + rng() % 2;
        node.op = pick == 0 ? std::string(eu::CUT_SHORT_OP) : arity == 0 ? "MIter" : "MAdd";
        // Mostly children further on (trees and shared subterms), sometimes
        // anywhere (cycles).
        for (std::uint64_t i = 0; i < arity && pick != 0; ++i) {
          const bool back = rng() % 6 == 0;
          const std::uint32_t child = back || k + 1 >= n ? static_cast<std::uint32_t>(rng() % n)
                                                         : k + 1 + static_cast<std::uint32_t>(rng() % (n - k - 1));
          node.children.push_back(child);
        }
      }
      s.nodes.push_back(std::move(node));
    }
    s.roots.push_back(0);
    ASSERT_NO_FATAL_FAILURE(
        expect_same_shortest_terms(eu::SerializedEGraph::from_serialization(eu::to_serialization(s)), round));
  }
}

// Engine answers: folded expressions whose subsumed nodes stay, and a class
// emptied by a delete, which the serializer cuts short.
TEST(SerializedFromEngine, EngineAnswersMatchTheTextPath) {
  const std::string prelude = eu::base::base_expression_eqsat() + "\n" + eu::base::base_cleanup_eqsat() + "\n";
  const std::vector<std::string> programs = {
      "(let r (MAdd (MAdd (MNum 3) (MNum 0)) (MNum 3)))\n(run-schedule (repeat 5 expr) (saturate base_cleanup))",
      "(let r (MAdd (MMul (MIter) (MNum 4)) (MMod (MDiv (MIter) (MNum 4)) (MNum 8))))\n"
      "(run-schedule (repeat 5 expr) (saturate base_cleanup) (saturate cleanup))",
      "(ruleset drop)\n(rule ((= ?e (MNum 1))) ((delete (MNum 1))) :ruleset drop)\n"
      "(let r (MAdd (MVar \"x\") (MNum 1)))\n(run-schedule (run drop))",
  };
  for (const auto& program : programs) {
    auto g = eqsat::EGraph::from_text(prelude);
    ASSERT_TRUE(g.has_value()) << g.error().message;
    auto run = g->run_text(program);
    if (!run) {
      // A program the engine refuses is no comparison.
      ADD_FAILURE() << program << ": " << run.error().message;
      continue;
    }
    auto root = g->eval_global("r");
    ASSERT_TRUE(root.has_value());
    const std::array<eqsat::RootValue, 1> roots = {*root};
    auto s = g->serialize(roots);
    ASSERT_TRUE(s.has_value());
    if (program.find("drop") != std::string::npos) {
      EXPECT_TRUE(std::ranges::any_of(s->nodes, [](const auto& n) { return n.op == eu::CUT_SHORT_OP; })) << program;
    }
    expect_same(eu::SerializedEGraph::from_engine(*s), through_texts(*s), program);
  }
}

// The two passes as the whole program texts on fresh engines: the early
// program, its best term written back as lets, the full program over them.
eu::SerializedEGraph text_passes(const std::string& program, const std::string& root, const korvane::graph::OpTemplates& ops) {
  eqsat::EGraph early;
  auto out = early.run_text(eu::early_eqsat(program, root, ops, false));
  EXPECT_TRUE(out.has_value()) << out.error().message;
  const auto& best = out->extractions.back();
  eqsat::EGraph full;
  auto ran = full.run_text(eu::full_eqsat(eu::term_dag_lets(best.dag), ops, false));
  EXPECT_TRUE(ran.has_value()) << ran.error().message;
  auto r = full.eval_global("t" + std::to_string(best.root));
  EXPECT_TRUE(r.has_value());
  return through_texts(*full.serialize(std::array{*r}));
}

// Graphs of every operator family, constants included (a not-a-number and
// an infinity among them), through the prepared engine states.
TEST(SerializedFromEngine, PreparedPassesMatchTheWholeTexts) {
  using korvane::graph::Graph;
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {"add", [](Graph& g) { (void)(g.named_tensor("", 7) + g.named_tensor("", 7)).output(); }},
      {"neg", [](Graph& g) { (void)(-g.named_tensor("", 65536)).output(); }},
      {"sum", [](Graph& g) { (void)g.named_tensor("", 10).sum(0).output(); }},
      {"max and mean", [](Graph& g) {
         const auto x = g.named_tensor("v", 9);
         (void)x.max(0).output();
         (void)x.mean(0).output();
       }},
      {"comparison", [](Graph& g) { (void)g.named_tensor("", 4).lt(g.named_tensor("", 4)).output(); }},
      {"constants", [nan, inf](Graph& g) {
         const auto x = g.named_tensor("", 3);
         (void)((x + nan) * inf + 1e23f).output();
       }},
      {"unary chain", [](Graph& g) { (void)(g.named_tensor("", 6).sqrt().exp().log().reciprocal()).output(); }},
      {"cumulative", [](Graph& g) { (void)g.named_tensor("", 8).cumop(0, 0.0f).output(); }},
  };
  const auto ops = korvane::graph::make_op_templates();
  auto prepared = eu::prepare_preludes(ops, false);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  for (const auto& c : cases) {
    Graph g;
    c.build(g);
    const auto [program, root] = eu::hlir_to_eqsat(g);
    auto got = eu::run_eqsat(program, root, *prepared);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    expect_same(*got, text_passes(program, root, ops), c.name);
  }
}

}  // namespace
