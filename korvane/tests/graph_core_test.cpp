// The stable-index graph container, the tensor graph and the operator
// interfaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/graph/stable_graph.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/op/op.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::graph::Cycle;
using korvane::graph::Graph;
using korvane::graph::NodeIndex;
using korvane::graph::StableGraph;
using korvane::op::LLIROp;
using ::testing::HasSubstr;

// The message of the invariant failure `f` raises.
using korvane_test::panic_text;

// --- StableGraph ------------------------------------------------------------

TEST(StableGraph, IndicesSurviveRemoval) {
  // Removing b drops it along with both edges that touch it. The surviving edge a -> c keeps index
  // 2, the index it got when created.
  StableGraph<std::string> g;
  const NodeIndex a = g.add_node("a");
  const NodeIndex b = g.add_node("b");
  const NodeIndex c = g.add_node("c");
  g.add_edge(a, b);
  g.add_edge(b, c);
  g.add_edge(a, c);
  ASSERT_TRUE(g.remove_node(b).has_value());
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(g.edge_count(), 1u);  // only a -> c is left
  EXPECT_EQ(g[c], "c");
  // Live node indices come in ascending order.
  EXPECT_EQ(g.node_indices(), (std::vector<NodeIndex>{a, c}));
  EXPECT_EQ(g.edge_indices(), (std::vector<korvane::graph::EdgeIndex>{2}));
  EXPECT_FALSE(g.contains_node(b));
  // node_weight gives nullptr for a removed index, and a second remove_node gives nullopt.
  EXPECT_EQ(g.node_weight(b), nullptr);
  EXPECT_FALSE(g.remove_node(b).has_value());
  // Vacant slots are not reused.
  const NodeIndex d = g.add_node("d");
  // The new node takes index 3, past the vacant slot 1, so node_bound becomes 4.
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(g.node_bound(), 4u);
  // Indexing a removed slot, or adding an edge to an index never created, panics with that index
  // in the message.
  EXPECT_THAT(panic_text([&] { (void)g[b]; }), HasSubstr("NodeIndex(1) is not a node of the graph"));
  EXPECT_THAT(panic_text([&] { g.add_edge(a, 9); }), HasSubstr("NodeIndex(9)"));
}

TEST(StableGraph, EdgesInAscendingEdgeOrder) {
  StableGraph<int> g;
  const NodeIndex a = g.add_node(0), b = g.add_node(1), t = g.add_node(2);
  // Edges are added as b->t, a->t, b->t, so edge order differs from node order.
  g.add_edge(b, t);
  g.add_edge(a, t);
  g.add_edge(b, t);  // parallel edge
  // sources has one entry per incoming edge, in ascending edge index, so the parallel edge lists b
  // twice.
  EXPECT_EQ(g.sources(t), (std::vector<NodeIndex>{b, a, b}));
  EXPECT_EQ(g.incoming_edges(t), (std::vector<korvane::graph::EdgeIndex>{0, 1, 2}));
  EXPECT_EQ(g.targets(b), (std::vector<NodeIndex>{t, t}));
  // Removing edge 1 succeeds only once. Its index then has no endpoints, and a drops out of t's
  // sources.
  EXPECT_TRUE(g.remove_edge(1));
  EXPECT_FALSE(g.remove_edge(1));
  EXPECT_EQ(g.sources(t), (std::vector<NodeIndex>{b, b}));
  EXPECT_EQ(g.edge_endpoints(0), (std::pair<NodeIndex, NodeIndex>{b, t}));
  EXPECT_FALSE(g.edge_endpoints(1).has_value());
  // An index that was never a node yields empty sources rather than a panic.
  EXPECT_TRUE(g.sources(77).empty());
}

TEST(StableGraph, TopologicalOrder) {
  StableGraph<int> g;
  for (int i = 0; i < 5; ++i) g.add_node(i);
  // 3 -> 0, 4 -> 3, 1 -> 2, 2 -> 0
  g.add_edge(3, 0);
  g.add_edge(4, 3);
  g.add_edge(1, 2);
  g.add_edge(2, 0);
  const auto order = g.toposort();
  ASSERT_TRUE(order.has_value());
  std::vector<std::size_t> pos(5);
  // pos inverts the order, so pos[n] is node n's place in it. Every edge must then have
  // pos[source] < pos[target].
  for (std::size_t i = 0; i < order->size(); ++i) pos[(*order)[i]] = i;
  EXPECT_EQ(order->size(), 5u);
  EXPECT_LT(pos[3], pos[0]);
  EXPECT_LT(pos[4], pos[3]);
  EXPECT_LT(pos[1], pos[2]);
  EXPECT_LT(pos[2], pos[0]);
  // Vacant slots are skipped.
  g.remove_node(2);
  // After node 2 and its edges are removed, the order covers the four nodes left.
  EXPECT_EQ(g.toposort()->size(), 4u);
}

TEST(StableGraph, CycleNamesANodeOnIt) {
  StableGraph<int> g;
  g.add_node(0);
  g.add_node(1);
  g.add_node(2);
  g.add_edge(0, 1);
  g.add_edge(1, 2);
  g.add_edge(2, 1);
  // Nodes 1 and 2 form a cycle, and node 0 only leads into it.
  const auto order = g.toposort();
  ASSERT_FALSE(order.has_value());
  // The error names one node on the cycle, and either may be named.
  EXPECT_TRUE(order.error().node == 1 || order.error().node == 2);
  EXPECT_EQ((Cycle{4}).debug(), "Cycle(NodeIndex(4))");

  StableGraph<int> self;
  self.add_node(0);
  self.add_edge(0, 0);
  // A self edge is a cycle that names its own node.
  EXPECT_EQ(self.toposort().error(), Cycle{0});
}

// --- Graph ------------------------------------------------------------------

TEST(Graph, AddOpKeepsEdgeOrderAsOperandOrder) {
  Graph g;
  const NodeIndex a = g.add_op(korvane::hlir::Constant(1.0f));
  const NodeIndex b = g.add_op(korvane::hlir::Constant(2.0f));
  // The operand list {b, a} becomes edges in that order, so get_sources returns b before a.
  const NodeIndex sum = g.add_op(std::make_unique<korvane::hlir::Add>(), {b, a});
  EXPECT_EQ(g.get_sources(sum), (std::vector<NodeIndex>{b, a}));
  EXPECT_TRUE(g.get_sources(a).empty());
  // An index with no node gives empty sources.
  EXPECT_TRUE(g.get_sources(99).empty());
  // A new graph has no e-graphs, chunks, chunk groups, custom ops, op templates or dynamic
  // bindings.
  EXPECT_TRUE(g.egraphs.empty());
  EXPECT_TRUE(g.chunks.empty());
  EXPECT_TRUE(g.chunk_groups.empty());
  EXPECT_TRUE(g.custom_ops.empty());
  EXPECT_FALSE(g.op_templates.has_value());
  EXPECT_TRUE(g.dyn_map.empty());
}

TEST(Graph, NamedTensorAndOutput) {
  Graph g;
  g.add_op(korvane::hlir::Constant(3.0f));  // so the input is not node 0
  const auto x = g.named_tensor("", 0);
  // Because the Constant took index 0, the input lands at index 1.
  EXPECT_EQ(x.id, 1u);
  EXPECT_EQ(x.graph_ref, &g);
  // Input defaults are F32 and one dim of the given size, 0 here, with stride z and 32-bit
  // elements.
  EXPECT_EQ(x.dtype, DType::F32);
  EXPECT_EQ(x.shape.to_string(), "ShapeTracker { dims: [0], strides: [z], element_stride_bits: 32 }");
  const auto* input = g.op_graph[x.id]->as<korvane::hlir::Input>();
  ASSERT_NE(input, nullptr);
  // The Input node records its own index.
  EXPECT_EQ(input->node, x.id);
  EXPECT_EQ(input->label, "");
  EXPECT_EQ(input->dtype, DType::F32);

  const auto y = g.named_tensor("prices", 5);
  EXPECT_EQ(g.op_graph[y.id]->as<korvane::hlir::Input>()->label, "prices");
  EXPECT_EQ(y.dims().size(), 1u);
  EXPECT_TRUE(y.dims()[0] == 5);

  // output() adds an Output node whose source is y, and returns y's handle rather than a handle to
  // the Output node.
  const auto out = y.output();
  EXPECT_EQ(out, y);  // the same handle, naming the computed node
  // The nodes are Constant 0, x 1, y 2 and Output 3.
  EXPECT_EQ(g.op_graph.node_count(), 4u);
  const NodeIndex out_node = 3;
  const auto* output = g.op_graph[out_node]->as<korvane::hlir::Output>();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->node, y.id);
  EXPECT_EQ(g.get_sources(out_node), (std::vector<NodeIndex>{y.id}));
}

TEST(Graph, HandleWithoutGraphFails) {
  const korvane::frontend::GraphTensor loose;
  // A default handle has no graph, so asking for the graph or building an output panics.
  EXPECT_THAT(panic_text([&] { loose.graph(); }), HasSubstr("absent value"));
  EXPECT_THAT(panic_text([&] { loose.output(); }), HasSubstr("absent value"));
}

TEST(Graph, TypeInspectionOfNodes) {
  Graph g;
  const auto x = g.named_tensor("x", 2);
  const korvane::op::HLIROp& node = *g.op_graph[x.id];
  EXPECT_EQ(node.type_name(), "Input");
  // type_id is the typeid of the concrete kind, and as<> returns nullptr for any other kind.
  EXPECT_EQ(node.type_id(), std::type_index(typeid(korvane::hlir::Input)));
  EXPECT_EQ(node.as<korvane::hlir::Output>(), nullptr);
  EXPECT_NE(node.as<korvane::hlir::Input>(), nullptr);
}

// --- LLIROp -----------------------------------------------------------------

TEST(LLIROp, WrapsInputOutputAndKernels) {
  // create sorts an op into input, output or native kernel by its kind. The accessors for the
  // other two categories return null.
  const LLIROp in = LLIROp::create(std::make_unique<korvane::hlir::Input>(3, "x", DType::F32));
  ASSERT_NE(in.as_input(), nullptr);
  EXPECT_EQ(in.as_input()->node, 3u);
  EXPECT_EQ(in.as_output(), nullptr);
  EXPECT_EQ(in.as_native(), nullptr);
  EXPECT_EQ(in.debug(), "DialectOp(Input { node: 3, label: \"x\", dtype: F32 })");

  const LLIROp out = LLIROp::create(std::make_unique<korvane::hlir::Output>(2));
  ASSERT_NE(out.as_output(), nullptr);
  EXPECT_EQ(out.debug(), "DialectOp(Output { node: 2 })");

  const LLIROp k = LLIROp::create(std::make_unique<korvane::hlir::Constant>(2.5f));
  ASSERT_NE(k.as_native(), nullptr);
  EXPECT_EQ(k.as_input(), nullptr);
  // debug wraps the op's own text in DialectOp(...).
  EXPECT_EQ(k.debug(), "DialectOp(Constant(2.5))");

  // A boxed native interface is a kernel whatever it holds.
  std::unique_ptr<korvane::hlir::NativeOp> erased = std::make_unique<korvane::hlir::Input>();
  const LLIROp as_kernel = LLIROp::create(std::move(erased));
  EXPECT_NE(as_kernel.as_native(), nullptr);
  EXPECT_EQ(as_kernel.as_input(), nullptr);

  // Clones share the operator.
  const LLIROp copy = k;
  EXPECT_EQ(copy, k);
  EXPECT_EQ(copy.as_native().get(), k.as_native().get());
  // dialect() reports the wrapper's type name, DialectOp.
  EXPECT_EQ(k.dialect().type_name(), "DialectOp");
}

TEST(LLIROp, RejectsOtherTypes) {
  const std::string msg = "op types must be erased into dialect traits for dialect casting to work!";
  // A custom op kind and an unrelated type such as std::string are both refused with the same
  // message.
  EXPECT_EQ(panic_text([] { LLIROp::create(std::make_unique<korvane::hlir::CustomOpKind>()); }), msg);
  EXPECT_EQ(panic_text([] { LLIROp::create(std::make_unique<std::string>("x")); }), msg);
}

TEST(EqsatOp, DefaultExtractionFails) {
  const korvane::hlir::CustomOpKind kind;
  korvane::eqsat_utils::SerializedEGraph egraph;
  korvane::eqsat_utils::ListMemo lists;
  korvane::eqsat_utils::ExprMemo exprs;
  const korvane::op::EqsatOp& op = kind;
  // The default extract panics, and the message carries the op's debug text.
  EXPECT_EQ(panic_text([&] { op.extract(egraph, {}, {}, lists, exprs); }),
            "Extraction not implemented for CustomOpKind { id: 0, dtype: F32 }!");
  // The other EqsatOp defaults are no early rewrites, no extra variants and zero inputs.
  EXPECT_TRUE(op.early_rewrites().empty());
  EXPECT_TRUE(op.extra_variants().empty());
  EXPECT_EQ(op.n_inputs(), 0u);
}

// An operator kind of the tests' own, with a kind derived from it: `as`
// must still find the base kind in the derived one.
struct OpenOp : korvane::op::HLIROp {
  // OpenOp overrides only what HLIROp requires, returning fixed text.
  std::string debug() const override { return "OpenOp"; }
  std::string display() const override { return "OpenOp"; }
  std::string_view type_name() const override { return "OpenOp"; }
  std::string to_eqsat(std::span<const korvane::op::EqsatInput>) const override { return ""; }
};
// Declared final, so the checks cover as<> on a final class that has a non-final base.
struct ClosedOp final : OpenOp {};

// `as` answers exactly what a dynamic_cast answers, for every operator kind
// and every kind asked for, final or not, across sibling bases too.
TEST(OperatorCasts, AsMatchesDynamicCast) {
  namespace hlir = korvane::hlir;
  using korvane::op::EqsatOp;
  using korvane::op::HLIROp;
  std::vector<std::shared_ptr<const EqsatOp>> kinds;
  // The templates hold the built-in kinds. Only those that are also HLIROps join the node list.
  for (const auto& k : korvane::graph::make_op_templates()) kinds.push_back(k);
  std::vector<std::unique_ptr<HLIROp>> owned;
  // GraphBreak and the two test kinds are added so that derived, user-defined kinds are checked
  // too.
  owned.push_back(std::make_unique<korvane::graph::GraphBreak>());
  owned.push_back(std::make_unique<OpenOp>());
  owned.push_back(std::make_unique<ClosedOp>());
  std::vector<const HLIROp*> nodes;
  for (const auto& k : kinds) {
    if (const auto* n = dynamic_cast<const HLIROp*>(k.get())) nodes.push_back(n);
  }
  for (const auto& n : owned) nodes.push_back(n.get());
  // Makes sure the checks below run over a substantial set of kinds, not a near-empty list.
  ASSERT_GT(nodes.size(), 10u);

  std::size_t found = 0;
  // For one object and one target T, compares as<T> and as_mut<T> with dynamic_cast. The
  // const_cast only lets as_mut be called on a const object. found counts the casts that succeed.
  auto check = [&]<typename T>(const auto* object) {
    const T* expected = dynamic_cast<const T*>(object);
    EXPECT_EQ(object->template as<T>(), expected) << typeid(*object).name() << " as " << typeid(T).name();
    auto* mutable_object = const_cast<std::remove_const_t<std::remove_pointer_t<decltype(object)>>*>(object);
    EXPECT_EQ(mutable_object->template as_mut<T>(), const_cast<T*>(expected));
    found += expected != nullptr;
  };
  // Asks the same object for each of twelve kinds, so every pair of object and kind is compared.
  auto each_kind = [&](const auto* object) {
    check.template operator()<hlir::Add>(object);
    check.template operator()<hlir::Mul>(object);
    check.template operator()<hlir::Input>(object);
    check.template operator()<hlir::Output>(object);
    check.template operator()<hlir::Constant>(object);
    check.template operator()<hlir::SumReduce>(object);
    check.template operator()<hlir::Sin>(object);  // not an HLIROp: a cast across bases
    check.template operator()<hlir::Mod>(object);
    check.template operator()<hlir::CustomOpKind>(object);
    check.template operator()<korvane::graph::GraphBreak>(object);
    check.template operator()<OpenOp>(object);
    check.template operator()<ClosedOp>(object);
  };
  // Objects are checked through three static views, HLIROp, EqsatOp and NativeOp, so as<> must
  // agree with dynamic_cast from each base.
  for (const HLIROp* n : nodes) each_kind(n);
  for (const auto& k : kinds) each_kind(k.get());
  // The runtime's view of the same kinds.
  for (const auto& k : kinds) {
    if (const auto* n = dynamic_cast<const hlir::NativeOp*>(k.get())) each_kind(n);
  }
  // Hits: every kind finds itself, ClosedOp is an OpenOp too.
  EXPECT_GE(found, 14u);
}

}  // namespace
