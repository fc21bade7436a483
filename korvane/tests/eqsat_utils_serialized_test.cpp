// Building and pruning the serialized e-graph from hand-made serializer answers.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dorvik_error/panic.hpp"
#include "korvane/eqsat_utils/serialized.hpp"

namespace eu = korvane::eqsat_utils;

namespace {

// Returns the Panic's message when f panics and the marker "<no panic>" when it returns normally;
// any other exception type passes through uncaught.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const dorvik_error::Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

// Nodes as (id, op, child node ids, class); the classes are listed in order
// of first appearance, each with sort "S" unless given in `sorts`.
eu::Serialization make(const std::vector<eu::SerializationNode>& nodes, std::vector<std::string> roots = {},
                       std::vector<std::pair<std::string, std::string>> sorts = {}) {
  eu::Serialization s;
  s.nodes = nodes;
  s.roots = std::move(roots);
  // Each class is appended once, at its first node, so make({n0 in c0, n4 in c1, n1 in c1}) gives
  // classes c0, c1 in that order.
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!seen.insert(n.eclass).second) continue;
    std::string sort = "S";
    // No break here, so when `sorts` lists a class twice the last pair wins.
    for (const auto& [c, srt] : sorts) {
      if (c == n.eclass) sort = srt;
    }
    s.classes.push_back({n.eclass, sort});
  }
  return s;
}

// Copies the node keys into a sorted set so comparisons ignore the map's iteration order.
std::set<std::string> node_ids(const eu::SerializedEGraph& g) {
  std::set<std::string> out;
  for (const auto& [id, info] : g.enodes) out.insert(id.str());
  return out;
}

std::set<std::string> class_ids(const eu::SerializedEGraph& g) {
  std::set<std::string> out;
  for (const auto& [id, info] : g.eclasses) out.insert(id.str());
  return out;
}

// Keeps the class's stored member order, which the tests check, and panics through eclass when the
// class is absent.
std::vector<std::string> members(const eu::SerializedEGraph& g, std::string_view cls) {
  std::vector<std::string> out;
  for (const auto& m : g.eclass(cls).nodes) out.push_back(m.str());
  return out;
}

// The documented invariants of a built e-graph.
void expect_consistent(const eu::SerializedEGraph& g) {
  // Every class must be non-empty and each member must exist and map back to that class; matching
  // `in_members` against all node ids means no node lies outside every class.
  std::set<std::string> in_members;
  for (const auto& [cls, info] : g.eclasses) {
    EXPECT_FALSE(info.nodes.empty()) << cls.view();
    for (const auto& m : info.nodes) {
      EXPECT_TRUE(g.enodes.contains(m)) << m.view();
      EXPECT_EQ(g.class_of(m), cls);
      in_members.insert(m.str());
    }
  }
  EXPECT_EQ(in_members, node_ids(g));
  EXPECT_EQ(g.node_to_class.size(), g.enodes.size());
  for (const auto& [node, info] : g.enodes) {
    // Children are class ids after building, so each one must name a surviving class, and no
    // cut-short node may remain.
    EXPECT_NE(info.op, eu::CUT_SHORT_OP);
    for (const auto& child : info.children) EXPECT_TRUE(g.eclasses.contains(child)) << child.view();
  }
}

}  // namespace

// The serializer gives children as node ids and building turns each into that child's class, so
// n0's children n1, n2 become c1, c2; members keep serialization order (n1 before n4).
TEST(SerializedEGraph, BuildsTheMaps) {
  // c0 = {n0: MAdd(c1, c2)}, c1 = {n1: MNum(c3), n4: MIter}, c2 = {n2: MVar(c4)}, c3 = {n3: 1}, c4 = {n5: "x"}
  const auto g = eu::SerializedEGraph::from_serialization(make(
      {
          {"n0", "MAdd", {"n1", "n2"}, "c0"},
          {"n1", "MNum", {"n3"}, "c1"},
          {"n2", "MVar", {"n5"}, "c2"},
          {"n3", "1", {}, "c3"},
          {"n4", "MIter", {}, "c1"},
          {"n5", "\"x\"", {}, "c4"},
      },
      {"c0"}, {{"c0", "Expression"}, {"c3", "i64"}, {"c4", "String"}}));
  expect_consistent(g);
  ASSERT_EQ(g.roots.size(), 1u);
  EXPECT_EQ(g.roots[0], "c0");
  EXPECT_EQ(g.enode("n0").op, "MAdd");
  EXPECT_EQ(g.enode("n0").children, (std::vector<eu::Id>{eu::Id("c1"), eu::Id("c2")}));
  EXPECT_EQ(g.enode("n5").op, "\"x\"");
  EXPECT_EQ(g.eclass("c0").sort, "Expression");
  EXPECT_EQ(g.eclass("c3").sort, "i64");
  EXPECT_EQ(members(g, "c1"), (std::vector<std::string>{"n1", "n4"}));
  EXPECT_EQ(g.class_of("n4"), "c1");
  EXPECT_EQ(node_ids(g).size(), 6u);
}

// Nodes with op "[...]" are the cut-short ones here; a node goes once any child class is left with
// no members, which can empty its own class and cascade upward.
TEST(SerializedEGraph, Pruning) {
  struct Case {
    const char* what;
    std::vector<eu::SerializationNode> nodes;
    std::set<std::string> nodes_kept;
    std::set<std::string> classes_kept;
  };
  // In the several-rounds case, r and t go, emptying cr and ct; s then goes and cs empties, so q2
  // and q1 both go, cq empties, and finally p and cp go.
  const Case cases[] = {
      {"cut-short node goes; a parent that can only complete through it goes next, and upwards",
       {
           {"top", "F", {"mid"}, "cT"},
           {"mid", "G", {"cut"}, "cM"},
           {"cut", "[...]", {}, "cC"},
           {"leaf", "1", {}, "cL"},
       },
       {"leaf"},
       {"cL"}},
      {"a parent survives when the child class keeps another member",
       {
           {"top", "F", {"cut"}, "cT"},
           {"cut", "[...]", {}, "cC"},
           {"alt", "MIter", {}, "cC"},
       },
       {"top", "alt"},
       {"cT", "cC"}},
      {"a cut-short node never survives, even with children that complete",
       {
           {"cut", "[...]", {"leaf"}, "cC"},
           {"leaf", "7", {}, "cL"},
       },
       {"leaf"},
       {"cL"}},
      {"a node whose child class is its own class survives while the class keeps a member",
       {
           {"f", "F", {"f"}, "c"},
       },
       {"f"},
       {"c"}},
      {"a cycle through a dead class dies with it",
       {
           {"f", "F", {"f", "g"}, "c"},
           {"g", "G", {"cut"}, "d"},
           {"cut", "[...]", {}, "e"},
       },
       {},
       {}},
      {"two classes feeding each other, with a way out, all survive",
       {
           {"a", "A", {"b"}, "ca"},
           {"b", "B", {"a"}, "cb"},
           {"bx", "MIter", {}, "cb"},
       },
       {"a", "b", "bx"},
       {"ca", "cb"}},
      {"a class empties only when its last member goes, over several rounds, and then its parents go",
       {
           {"p", "P", {"q1"}, "cp"},
           {"q1", "Q", {"r"}, "cq"},
           {"q2", "Q2", {"s"}, "cq"},
           {"r", "[...]", {}, "cr"},
           {"s", "S", {"t"}, "cs"},
           {"t", "[...]", {}, "ct"},
       },
       {},
       {}},
      {"leaves always survive",
       {
           {"l1", "MIter", {}, "c"},
           {"l2", "\"z\"", {}, "d"},
           {"l3", "-3", {}, "e"},
       },
       {"l1", "l2", "l3"},
       {"c", "d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& nodes = c.nodes;
    // The root is always the first node's class, which in the first case is cT even though cT is
    // pruned away.
    const auto g = eu::SerializedEGraph::from_serialization(make(nodes, {nodes.front().eclass}));
    expect_consistent(g);
    EXPECT_EQ(node_ids(g), c.nodes_kept);
    EXPECT_EQ(class_ids(g), c.classes_kept);
    // Roots are the serializer's, whether or not their class survived.
    ASSERT_EQ(g.roots.size(), 1u);
    EXPECT_EQ(g.roots[0], nodes.front().eclass);
  }
}

// m2 is the only cut node and c keeps m1, m3 and m4, so x (child class c) survives and the
// survivors keep their original order.
TEST(SerializedEGraph, MemberOrderIsKept) {
  const auto g = eu::SerializedEGraph::from_serialization(make({
      {"m1", "A", {}, "c"},
      {"m2", "[...]", {}, "c"},
      {"x", "X", {"m2"}, "d"},
      {"m3", "B", {"x"}, "c"},
      {"m4", "C", {}, "c"},
  }));
  // x's child class c still has members, so x and m3 stay; only the cut node goes.
  EXPECT_EQ(members(g, "c"), (std::vector<std::string>{"m1", "m3", "m4"}));
  EXPECT_FALSE(g.node_to_class.contains("m2"));
  EXPECT_FALSE(g.enodes.contains("m2"));
}

// Four bad inputs: a child that names no node (only the message prefix is checked, as rfind at 0
// tests starts-with), a class without a sort, a class with no nodes, and a node whose class is not
// listed.
TEST(SerializedEGraph, InputFailures) {
  {
    auto s = make({{"a", "F", {"nope"}, "c"}});
    EXPECT_EQ(panic_message([&] { eu::SerializedEGraph::from_serialization(s); }).rfind("no entry found for key", 0),
              0u);
  }
  {
    auto s = make({{"a", "F", {}, "c"}});
    s.classes[0].sort.reset();
    EXPECT_EQ(panic_message([&] { eu::SerializedEGraph::from_serialization(s); }),
              "serialized class `c` has no sort name");
  }
  {
    auto s = make({{"a", "F", {}, "c"}});
    s.classes.push_back({"empty", "S"});
    EXPECT_EQ(panic_message([&] { eu::SerializedEGraph::from_serialization(s); }),
              "no entry found for key (class `empty`)");
  }
  {
    auto s = make({{"a", "F", {}, "c"}});
    s.classes.clear();
    EXPECT_EQ(panic_message([&] { eu::SerializedEGraph::from_serialization(s); }),
              "serialized node `a` names unknown class `c`");
  }
}

// Built by hand so that prune meets a child class id missing from eclasses; the panic names that
// class.
TEST(SerializedEGraph, PruneRefusesUnknownChildClass) {
  eu::SerializedEGraph g;
  g.enodes.emplace(eu::Id("a"), eu::ENodeInfo{"F", {eu::Id("ghost")}});
  g.eclasses.emplace(eu::Id("c"), eu::EClassInfo{"S", {eu::Id("a")}});
  g.node_to_class.emplace(eu::Id("a"), eu::Id("c"));
  EXPECT_EQ(panic_message([&] { g.prune(); }), "no entry found for key (class `ghost`)");
}

// Member x and member y have no node, and class d's only member z has none either.
TEST(SerializedEGraph, PartialPruningSteps) {
  eu::SerializedEGraph g;
  g.enodes.emplace(eu::Id("a"), eu::ENodeInfo{"A", {}});
  g.eclasses.emplace(eu::Id("c"), eu::EClassInfo{"S", {eu::Id("x"), eu::Id("a"), eu::Id("y")}});
  g.eclasses.emplace(eu::Id("d"), eu::EClassInfo{"S", {eu::Id("z")}});
  g.node_to_class.emplace(eu::Id("a"), eu::Id("c"));
  g.node_to_class.emplace(eu::Id("x"), eu::Id("c"));
  // Drops member ids absent from enodes, keeping order, and removes any class left empty, so d
  // disappears entirely.
  g.retain_present_members();
  EXPECT_EQ(members(g, "c"), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(g.eclasses.contains("d"));
  // x still maps to the existing class c, so its entry goes only because x is not a node.
  g.retain_present_node_classes();
  EXPECT_EQ(g.node_to_class.size(), 1u);
  EXPECT_TRUE(g.node_to_class.contains("a"));
}

// Each lookup panics with a message naming the kind (node or class) and the missing key.
TEST(SerializedEGraph, LookupsFailWithTheMissingKey) {
  const auto g = eu::SerializedEGraph::from_serialization(make({{"a", "A", {}, "c"}}));
  EXPECT_EQ(panic_message([&] { g.enode("b"); }), "no entry found for key (node `b`)");
  EXPECT_EQ(panic_message([&] { g.eclass("d"); }), "no entry found for key (class `d`)");
  EXPECT_EQ(panic_message([&] { g.class_of("b"); }), "no entry found for key (node `b`)");
}

// Equal data() pointers show that p's child id and c's map key point at the same storage, and that
// copying an Id keeps pointing at it.
TEST(SerializedEGraph, IdsShareTheirText) {
  const auto g = eu::SerializedEGraph::from_serialization(make({{"n", "A", {}, "c"}, {"p", "P", {"n"}, "d"}}));
  // The child class id of p and the key of class c are one text.
  const auto& child = g.enode("p").children[0];
  const auto key = g.eclasses.find("c")->first;
  EXPECT_EQ(child.view().data(), key.view().data());
  eu::Id copy = child;
  EXPECT_EQ(copy.view().data(), child.view().data());
}
