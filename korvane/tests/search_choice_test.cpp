// Choice sets over a pruned e-graph, and lowering one choice to a low-level
// graph.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvane/graph/choice_set.hpp"
#include "korvane/graph/lower.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/ops.hpp"
#include "search_support.hpp"

namespace {

namespace eu = korvane::eqsat_utils;
namespace hlir = korvane::hlir;
using korvane::op::LLIRGraph;
using korvane::op::LLIROp;
using search_test::EGraphBuilder;
using search_test::panic_text;
using ::testing::HasSubstr;

// --- Choice sets ----------------------------------------------------------------

// IR class R with members r1, r2; IR class A with a1; IList class L with l1,
// l2, l3; plus an expression class and a literal.
eu::SerializedEGraph mixed_egraph() {
  // Only R and L have more than one member among the IR and IList classes. That makes 2 × 3 = 6
  // possible choice sets, the figure the generation tests rely on.
  EGraphBuilder b;
  b.cls("R", "IR").cls("A", "IR").cls("L", "IList").cls("E", "Expression").lit("7", "i64");
  b.node("r1", "Output", {"A", "L7"}, "R").node("r2", "Output", {"A", "L7"}, "R");
  b.node("a1", "Input", {}, "A");
  b.node("l1", "INil", {}, "L").node("l2", "INil", {}, "L").node("l3", "INil", {}, "L");
  b.node("e1", "MIter", {}, "E").node("e2", "MIter", {}, "E");
  return b.build({"R"});
}

// The sort test is "the name holds IR or IList": named sorts, the edges of
// each pattern, and random names over the letters that matter.
TEST(ChoiceSet, ChoiceSortsAreTheNamesHoldingIROrIList) {
  // The rule the test spells out directly, to compare against is_choice_sort.
  const auto by_search = [](std::string_view s) {
    return s.find("IR") != std::string_view::npos || s.find("IList") != std::string_view::npos;
  };
  // The named list includes near misses such as "ILis", "ILIst", "Ilist" and "iR", the empty name,
  // and names holding a pattern after a prefix.
  const std::vector<std::pair<std::string, bool>> named = {
      {"IR", true},        {"IList", true},  {"OpKind", false}, {"Expression", false}, {"EList", false},
      {"I", false},        {"", false},      {"ILis", false},   {"xIR", true},          {"ILisIList", true},
      {"IIR", true},       {"IL", false},    {"ILIst", false},  {"iR", false},          {"String", false},
      {"ExprIList", true}, {"Ilist", false}, {"IIList", true},
  };
  for (const auto& [name, expected] : named) {
    EXPECT_EQ(korvane::eqsat_utils::is_choice_sort(name), expected) << name;
    EXPECT_EQ(by_search(name), expected) << name;
  }
  std::mt19937_64 rng(7);
  const std::string letters = "IRListx";
  for (int round = 0; round < 20000; ++round) {
    // Names run from 0 to 8 letters, so the empty name is drawn too. A seven-letter alphabet makes
    // "IR" and "IList" turn up often enough to exercise both outcomes.
    std::string name(rng() % 9, ' ');
    for (char& c : name) c = letters[rng() % letters.size()];
    ASSERT_EQ(korvane::eqsat_utils::is_choice_sort(name), by_search(name)) << name;
  }
}

TEST(ChoiceSet, InitialChoiceCoversOnlyGraphTermClasses) {
  const auto g = mixed_egraph();
  eu::Rng rng(7);
  for (int i = 0; i < 20; ++i) {
    // Only the IR and IList classes get an entry. E and the literal are left out even though E has
    // two members.
    const eu::ChoiceSet c = eu::random_initial_choice(g, rng);
    std::set<std::string_view> keys;
    for (const auto& [cls, node] : c) {
      keys.insert(cls);
      const auto& members = g.eclass(cls).nodes;
      // The chosen node must be a real member of its own class.
      EXPECT_TRUE(std::find(members.begin(), members.end(), node) != members.end());
    }
    EXPECT_EQ(keys, (std::set<std::string_view>{"A", "L", "R"}));
  }
}

TEST(ChoiceSet, SingleMemberClassesGiveOneChoiceWhateverTheGenerator) {
  EGraphBuilder b;
  b.cls("R", "IR").cls("L", "IList");
  b.node("r", "Op", {"L"}, "R").node("l", "INil", {}, "L");
  const auto g = b.build({"R"});
  eu::Rng one(1);
  eu::Rng two(99);
  const auto a = eu::random_initial_choice(g, one);
  // Every choice class has a single member, so two unrelated seeds must agree.
  EXPECT_EQ(a, eu::random_initial_choice(g, two));
  EXPECT_EQ(a, (eu::ChoiceSet{{"R", "r"}, {"L", "l"}}));
}

TEST(ChoiceSet, FingerprintIgnoresInsertionOrder) {
  eu::ChoiceSet forward;
  eu::ChoiceSet backward;
  const std::vector<std::pair<std::string, std::string>> entries = {{"1", "2"}, {"10", "11"}, {"3", "4"}, {"30", "x"}};
  for (const auto& [k, v] : entries) forward.emplace(k, v);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) backward.emplace(it->first, it->second);
  // Equal contents give equal hashes however the set was filled.
  EXPECT_EQ(eu::hash_choice_set(forward), eu::hash_choice_set(backward));
  eu::ChoiceSet changed = forward;
  // Changing one chosen node, with the keys unchanged, must change the hash.
  changed["3"] = "5";
  EXPECT_NE(eu::hash_choice_set(changed), eu::hash_choice_set(forward));
  // The byte stream: entries sorted by class id, each id followed by 0xFF.
  const eu::ChoiceSet small = {{"3", "4"}, {"1", "2"}};
  // Pins the exact value, so any change to the ordering, the separator or the hash function itself
  // shows up here.
  EXPECT_EQ(eu::hash_choice_set(small), 0x67a995eb09e337fdULL);
}

TEST(ChoiceSet, GenerationWithoutMutableClasses) {
  EGraphBuilder b;
  b.cls("R", "IR").cls("E", "Expression");
  b.node("r", "Input", {}, "R").node("e1", "MIter", {}, "E").node("e2", "MIter", {}, "E");
  const auto g = b.build({"R"});
  eu::Rng rng(3);
  const eu::ChoiceSet base = eu::random_initial_choice(g, rng);
  eu::SeenSet seen;
  // No choice class has a second member, so base is the only set there is. It is not yet in
  // `seen`, so it comes back once and is recorded.
  const auto first = eu::extract_generation(g, base, 5, 30, seen, rng);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], base);
  EXPECT_TRUE(seen.contains(eu::hash_choice_set(base)));
  // With base recorded, a second call has nothing new to offer.
  EXPECT_TRUE(eu::extract_generation(g, base, 5, 30, seen, rng).empty());
}

TEST(ChoiceSet, GenerationMutatesIntoUnseenSets) {
  const auto g = mixed_egraph();
  eu::Rng rng(11);
  const eu::ChoiceSet base = eu::random_initial_choice(g, rng);
  // Seeding `seen` with base keeps base itself out of the results.
  eu::SeenSet seen{eu::hash_choice_set(base)};
  // R has 2 members and L has 3: six choice sets in all, five besides base.
  const auto kids = eu::extract_generation(g, base, 30, 30, seen, rng);
  EXPECT_EQ(kids.size(), 5u);
  std::set<std::uint64_t> hashes;
  for (const auto& kid : kids) {
    EXPECT_EQ(kid.size(), base.size());
    // A has one member, so every mutation keeps a1.
    EXPECT_EQ(kid.at("A"), "a1");
    EXPECT_NE(kid, base);
    hashes.insert(eu::hash_choice_set(kid));
    EXPECT_TRUE(seen.contains(eu::hash_choice_set(kid)));
  }
  EXPECT_EQ(hashes.size(), kids.size());
  // Base plus the five children: each returned set is also recorded in `seen`.
  EXPECT_EQ(seen.size(), 6u);
  // Once all six are seen, more calls return nothing, with N = 30 or with N = 0.
  EXPECT_TRUE(eu::extract_generation(g, base, 30, 30, seen, rng).empty());
  EXPECT_TRUE(eu::extract_generation(g, base, 0, 30, seen, rng).empty());
}

TEST(ChoiceSet, GenerationIsCappedAtN) {
  const auto g = mixed_egraph();
  eu::Rng rng(5);
  const eu::ChoiceSet base = eu::random_initial_choice(g, rng);
  eu::SeenSet seen{eu::hash_choice_set(base)};
  // Five unseen sets exist, but only N = 2 are returned.
  EXPECT_EQ(eu::extract_generation(g, base, 2, 30, seen, rng).size(), 2u);
}

TEST(ChoiceSet, ThreadGeneratorIsPerThread) {
  eu::Rng* here = &eu::thread_rng();
  eu::Rng* there = nullptr;
  // The thread is joined before `there` is read, so the write is complete.
  std::thread([&] { there = &eu::thread_rng(); }).join();
  // Repeated calls on one thread return the same generator object.
  EXPECT_EQ(here, &eu::thread_rng());
  EXPECT_NE(here, there);
}

// --- Lowering ---------------------------------------------------------------------

// The shared pieces of a hand-made graph e-graph: an empty expression list,
// the F32 type, and i64/String literals.
EGraphBuilder base_builder() {
  EGraphBuilder b;
  b.cls("EN", "EList").node("enil", "ENil", {}, "EN");
  b.cls("DT", "DType").node("f32", "F32", {}, "DT");
  b.cls("S", "String").node("s", "\"x\"", {}, "S");
  // These i64 literals are the node numbers that Input and Output carry. For example, Output over
  // L1 lowers to "Output1" in kind_of.
  b.lit("0", "i64").lit("1", "i64").lit("2", "i64").lit("3", "i64");
  // The empty input list, used for operators with no inputs.
  b.cls("NIL", "IList").node("nil", "INil", {}, "NIL");
  return b;
}

// Input(0) -> Exp2 -> Output(node 1).
EGraphBuilder chain_builder() {
  EGraphBuilder b = base_builder();
  // Input's children are the node number, the label string and the dtype.
  b.cls("IN", "IR").node("in", "Input", {"L0", "S", "DT"}, "IN");
  // A one-element input list: IN followed by the empty list.
  b.cls("L1L", "IList").node("cons", "ICons", {"IN", "NIL"}, "L1L");
  b.cls("K", "OpKind").node("exp2", "Exp2", {"EN", "EN", "EN"}, "K");
  // An operator is its kind plus its input list. The kind class K is not a choice sort, so no
  // choice entry covers it.
  b.cls("OP", "IR").node("op", "Op", {"K", "L1L"}, "OP");
  b.cls("OUT", "IR").node("out", "Output", {"OP", "L1"}, "OUT");
  return b;
}

struct Lowered {
  LLIRGraph graph;
  std::map<std::string, korvane::graph::NodeIndex> by_kind;  // type name of the content -> index
};

// Tags a low-level node for comparison: inputs and outputs carry their node number, anything else
// is named by its native type. Any node that is neither must be native.
std::string kind_of(const LLIROp& op) {
  if (auto in = op.as_input()) return "Input" + std::to_string(in->node);
  if (auto out = op.as_output()) return "Output" + std::to_string(out->node);
  return std::string(op.as_native()->type_name());
}

// Lists every edge as a pair of tags, in the graph's edge order.
std::vector<std::pair<std::string, std::string>> edges_of(const LLIRGraph& g) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto e : g.edge_indices()) {
    const auto [s, t] = *g.edge_endpoints(e);
    out.emplace_back(kind_of(g[s]), kind_of(g[t]));
  }
  return out;
}

// New list and expression memos on each call, so nothing cached leaks from one lowering into the
// next. By default there are no custom operators and no remap.
LLIRGraph lower(const eu::SerializedEGraph& g, const eu::ChoiceSet& choice,
                const std::vector<std::shared_ptr<korvane::op::EqsatOp>>& templates,
                const std::vector<std::unique_ptr<korvane::op::CustomOp>>& custom = {},
                const korvane::graph::IndexRemap* remap = nullptr) {
  eu::ListMemo lists;
  eu::ExprMemo exprs;
  return eu::eqsat_to_llir(g, choice, templates, custom, lists, exprs, remap);
}

// A fixed seed. In these hand-made graphs every choice class has one member, so this is the only
// choice.
eu::ChoiceSet only_choice(const eu::SerializedEGraph& g) {
  eu::Rng rng(1);
  return eu::random_initial_choice(g, rng);
}

TEST(Lowering, InputOperatorOutput) {
  const auto g = chain_builder().build({"OUT"});
  const auto templates = korvane::graph::make_op_templates();
  const LLIRGraph llir = lower(g, only_choice(g), templates);
  // Input, Exp2 and Output: the list, kind and join classes add no nodes of their own.
  EXPECT_EQ(llir.node_count(), 3u);
  // Edge order follows the choice's iteration order; the set is fixed.
  auto edges = edges_of(llir);
  // Sorting makes the comparison independent of edge order.
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::pair<std::string, std::string>>{{"Exp2", "Output1"}, {"Input0", "Exp2"}}));
  // The input keeps its label and type.
  for (auto n : llir.node_indices()) {
    if (auto in = llir[n].as_input()) {
      // The String node's quotes do not reach the label.
      EXPECT_EQ(in->label, "x");
      EXPECT_EQ(in->dtype, korvane::dtype::DType::F32);
    }
  }
}

TEST(Lowering, OutputJoinBuildsNothingItself) {
  EGraphBuilder b = chain_builder();
  // A second output taken straight from the input, numbered 2.
  b.cls("OUT2", "IR").node("out2", "Output", {"IN", "L2"}, "OUT2");
  b.cls("J", "IR").node("join", "OutputJoin", {"OUT", "OUT2"}, "J");
  const auto g = b.build({"J"});
  const LLIRGraph llir = lower(g, only_choice(g), korvane::graph::make_op_templates());
  std::multiset<std::string> kinds;
  for (auto n : llir.node_indices()) kinds.insert(kind_of(llir[n]));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"Input0", "Exp2", "Output1", "Output2"}));
  // Input→Exp2, Exp2→Output1 and Input→Output2. The join adds neither nodes nor edges.
  EXPECT_EQ(llir.edge_count(), 3u);
}

TEST(Lowering, EmptyAndRepeatedInputLists) {
  EGraphBuilder b = base_builder();
  b.cls("IN", "IR").node("in", "Input", {"L0", "S", "DT"}, "IN");
  b.cls("L1L", "IList").node("cons1", "ICons", {"IN", "NIL"}, "L1L");
  // The list IN, IN: the same input appears twice.
  b.cls("L2L", "IList").node("cons2", "ICons", {"IN", "L1L"}, "L2L");
  b.cls("KA", "OpKind").node("add", "Add", {"EN", "EN", "EN", "EN"}, "KA");
  b.cls("ADD", "IR").node("op", "Op", {"KA", "L2L"}, "ADD");
  // A Constant kind with a literal child, used by an operator whose input list is empty.
  b.cls("KC", "OpKind").node("const", "Constant", {"L1"}, "KC");
  b.cls("C", "IR").node("c", "Op", {"KC", "NIL"}, "C");
  b.cls("OUT", "IR").node("out", "Output", {"ADD", "L3"}, "OUT");
  b.cls("OUTC", "IR").node("outc", "Output", {"C", "L2"}, "OUTC");
  b.cls("J", "IR").node("join", "OutputJoin", {"OUT", "OUTC"}, "J");
  const auto g = b.build({"J"});
  const LLIRGraph llir = lower(g, only_choice(g), korvane::graph::make_op_templates());
  auto edges = edges_of(llir);
  // Two parallel edges into the Add, in list order; none into the constant.
  EXPECT_EQ(std::count(edges.begin(), edges.end(), std::pair<std::string, std::string>{"Input0", "Add"}), 2);
  EXPECT_EQ(std::count_if(edges.begin(), edges.end(), [](const auto& e) { return e.second == "Constant"; }), 0);
  for (auto n : llir.node_indices()) {
    if (kind_of(llir[n]) == "Add") {
      // Both copies of the repeated input arrive as separate edges.
      EXPECT_EQ(llir.incoming_edges(n).size(), 2u);
    }
  }
}

TEST(Lowering, KindClassUsesItsFirstMember) {
  EGraphBuilder b = chain_builder();
  // A second member of the kind class, listed after the first.
  b.node("sqrt", "Sqrt", {"EN", "EN", "EN"}, "K");
  const auto g = b.build({"OUT"});
  const LLIRGraph llir = lower(g, only_choice(g), korvane::graph::make_op_templates());
  std::set<std::string> kinds;
  for (auto n : llir.node_indices()) kinds.insert(kind_of(llir[n]));
  EXPECT_TRUE(kinds.contains("Exp2"));
  EXPECT_FALSE(kinds.contains("Sqrt"));
}

// Lowers to a Constant holding `value`, so the test can tell which custom operator was used.
struct FixedCustomOp final : korvane::op::CustomOp {
  float value;
  explicit FixedCustomOp(float v) : value(v) {}
  LLIROp to_llir_op() const override { return LLIROp::create(std::make_unique<hlir::Constant>(value)); }
};

eu::SerializedEGraph custom_egraph(const std::string& id_text) {
  EGraphBuilder b = base_builder();
  // The custom operator id is the text of an i64 node. "+2" reads as 2, while "x1" cannot be read
  // as a number.
  b.cls("ID", "i64").node("id", id_text, {}, "ID");
  b.cls("K", "OpKind").node("custom", "CustomOpKind", {"ID", "DT"}, "K");
  b.cls("OP", "IR").node("op", "Op", {"K", "NIL"}, "OP");
  b.cls("OUT", "IR").node("out", "Output", {"OP", "L0"}, "OUT");
  return b.build({"OUT"});
}

TEST(Lowering, CustomOperatorsAndTheirRemap) {
  const auto g = custom_egraph("+2");
  const auto templates = korvane::graph::make_op_templates();
  std::vector<std::unique_ptr<korvane::op::CustomOp>> custom;
  custom.push_back(std::make_unique<FixedCustomOp>(5.0f));
  // Maps id 2 to index 0, the only custom operator supplied.
  korvane::graph::IndexRemap remap{{2, 0}};
  const LLIRGraph llir = lower(g, only_choice(g), templates, custom, &remap);
  bool found = false;
  for (auto n : llir.node_indices()) {
    if (auto native = llir[n].as_native()) {
      ASSERT_NE(native->as<hlir::Constant>(), nullptr);
      EXPECT_EQ(native->as<hlir::Constant>()->value, 5.0f);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  // Without the remap, id 2 is beyond the one custom operator.
  EXPECT_THAT(panic_text([&] { (void)lower(g, only_choice(g), templates, custom); }), HasSubstr("index out of bounds"));
  // Without custom operators at all, also after remapping.
  EXPECT_THAT(panic_text([&] { (void)lower(g, only_choice(g), templates, {}, &remap); }),
              HasSubstr("index out of bounds"));
  const auto bad = custom_egraph("x1");
  // An id that does not parse fails inside the lowering instead of being skipped.
  EXPECT_THAT(panic_text([&] { (void)lower(bad, only_choice(bad), templates, custom); }),
              HasSubstr("called unwrap on a failed result"));
}

TEST(Lowering, UnknownHeads) {
  const auto templates = korvane::graph::make_op_templates();
  {
    // An IR head without template is skipped; used as an input it breaks
    // the edge placement.
    EGraphBuilder b = base_builder();
    b.cls("W", "IR").node("w", "Mystery", {}, "W");
    b.cls("OUT", "IR").node("out", "Output", {"W", "L0"}, "OUT");
    const auto g = b.build({"OUT"});
    // The skipped head leaves no node for the output's edge to start from, and the message names
    // the enode.
    EXPECT_EQ(panic_text([&] { (void)lower(g, only_choice(g), templates); }),
              "Source enode \"w\" not found in enode_to_node map during edge placement");
    // The same builder, now rooted at a join over W twice. The output is not under this root, and
    // W is skipped, so no node is built at all.
    b.cls("J", "IR").node("join", "OutputJoin", {"W", "W"}, "J");
    const auto skipped = b.build({"J"});
    EXPECT_EQ(lower(skipped, only_choice(skipped), templates).node_count(), 0u);
  }
  {
    // An Op kind without template is not implemented.
    EGraphBuilder b = base_builder();
    b.cls("K", "OpKind").node("k", "Frobnicate", {}, "K");
    b.cls("OP", "IR").node("op", "Op", {"K", "NIL"}, "OP");
    const auto g = b.build({"OP"});
    // The panic names the kind's head, with the standard templates and with none.
    EXPECT_EQ(panic_text([&] { (void)lower(g, only_choice(g), templates); }),
              "not implemented: Frobnicate extraction not implemented!");
    EXPECT_EQ(panic_text([&] { (void)lower(g, only_choice(g), {}); }),
              "not implemented: Frobnicate extraction not implemented!");
  }
}

TEST(Lowering, MalformedChoices) {
  const auto templates = korvane::graph::make_op_templates();
  const auto g = chain_builder().build({"OUT"});
  eu::ChoiceSet missing = only_choice(g);
  // Dropping one list class's entry makes lowering look up a missing key.
  missing.erase("L1L");
  EXPECT_THAT(panic_text([&] { (void)lower(g, missing, templates); }), HasSubstr("no entry found for key"));

  EGraphBuilder b = chain_builder();
  // An operator with a kind but no input list child.
  b.cls("SHORT", "IR").node("short", "Op", {"K"}, "SHORT");
  b.cls("OUT2", "IR").node("out2", "Output", {"SHORT", "L1"}, "OUT2");
  const auto g2 = b.build({"OUT2"});
  EXPECT_THAT(panic_text([&] { (void)lower(g2, only_choice(g2), templates); }), HasSubstr("index out of bounds"));

  // A list that runs back into itself.
  EGraphBuilder c = base_builder();
  c.cls("IN", "IR").node("in", "Input", {"L0", "S", "DT"}, "IN");
  // LOOP holds a cons that points back to LOOP, and an empty list as the other member.
  c.cls("LOOP", "IList").node("loop", "ICons", {"IN", "LOOP"}, "LOOP").node("loopnil", "INil", {}, "LOOP");
  c.cls("K", "OpKind").node("exp2", "Exp2", {"EN", "EN", "EN"}, "K");
  c.cls("OP", "IR").node("op", "Op", {"K", "LOOP"}, "OP");
  const auto g3 = c.build({"OP"});
  eu::ChoiceSet cyclic = only_choice(g3);
  // Choosing the cons makes the input list run back into itself, which lowering reports instead of
  // looping forever.
  cyclic["LOOP"] = "loop";
  EXPECT_EQ(panic_text([&] { (void)lower(g3, cyclic, templates); }), "the chosen input list of an operator is cyclic");
  cyclic["LOOP"] = "loopnil";
  // With the empty list chosen, only the Exp2 operator is built: no input is referenced and no
  // output exists.
  EXPECT_EQ(lower(g3, cyclic, templates).node_count(), 1u);
}

TEST(Lowering, ExtractionFailuresPassThrough) {
  EGraphBuilder b = base_builder();
  b.cls("K", "OpKind").node("boom", "Boom", {}, "K");
  b.cls("OP", "IR").node("op", "Op", {"K", "NIL"}, "OP");
  const auto g = b.build({"OP"});
  auto boom = search_test::fake_op("OpKind", "Boom", {});
  // A template whose extraction panics. Its message must reach the caller unchanged.
  boom->on_extract = [](std::span<const std::string_view>, std::vector<std::string_view>) -> korvane::op::Extracted {
    dorvik_error::panic("boom");
  };
  EXPECT_EQ(panic_text([&] { (void)lower(g, only_choice(g), {boom}); }), "boom");
  // The default extraction of a kind.
  auto plain = search_test::fake_op("OpKind", "Boom", {});
  // A template without on_extract fails with the default message.
  EXPECT_EQ(panic_text([&] { (void)lower(g, only_choice(g), {plain}); }), "Extraction not implemented for FakeOp!");
}

}  // namespace
