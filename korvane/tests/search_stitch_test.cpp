// Chunk remaps, remapping the inputs and outputs of a lowered graph, and
// stitching chunk graphs together.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/graph/stitch.hpp"
#include "korvane/hlir/ops.hpp"
#include "search_support.hpp"

namespace {

namespace eu = korvane::eqsat_utils;
namespace hlir = korvane::hlir;
using korvane::dtype::DType;
using korvane::graph::Graph;
using korvane::graph::IndexRemap;
using korvane::graph::NodeIndex;
using korvane::graph::SubgraphDescriptor;
using korvane::op::LLIRGraph;
using korvane::op::LLIROp;
using korvane::shape::ShapeTracker;
using search_test::panic_text;
using ::testing::HasSubstr;

LLIROp input(std::size_t node, std::string label = "") {
  // Wraps an Input with the given node index and label, always F32, so tests can name boundaries
  // by node index.
  return LLIROp::create(std::make_unique<hlir::Input>(node, std::move(label), DType::F32));
}
// An Output op carries only the node index it stands for.
LLIROp output(std::size_t node) { return LLIROp::create(std::make_unique<hlir::Output>(node)); }
template <typename K>
LLIROp kernel() {
  // Default-constructs kernel kind K, so only its type name matters to describe.
  return LLIROp::create(std::make_unique<K>());
}

std::string kind_of(const LLIROp& op) {
  // Inputs and outputs print with their node index, as In5 or Out7, so Inputs of different nodes
  // are told apart; other ops print their type name.
  if (auto in = op.as_input()) return "In" + std::to_string(in->node);
  if (auto out = op.as_output()) return "Out" + std::to_string(out->node);
  return std::string(op.as_native()->type_name());
}

// "node kinds | edges" of a lowered graph, edges in edge order.
std::string describe(const LLIRGraph& g) {
  std::string out;
  for (auto n : g.node_indices()) out += std::to_string(n) + ":" + kind_of(g[n]) + " ";
  // The bar separates the node list from the edge list. Edge order matters because it records
  // operand order.
  out += "|";
  for (auto e : g.edge_indices()) {
    const auto [s, t] = *g.edge_endpoints(e);
    out += " " + std::to_string(s) + "->" + std::to_string(t);
  }
  return out;
}

SubgraphDescriptor chunk(std::vector<std::size_t> boundary_inputs, std::vector<NodeIndex> boundary_outputs) {
  SubgraphDescriptor d;
  // Every boundary input gets a four-element shape and F32, and nodes stays empty; the stitching
  // tests rely only on the boundary node indices.
  for (auto b : boundary_inputs) d.boundary_inputs.emplace_back(ShapeTracker(4), static_cast<NodeIndex>(b), DType::F32);
  d.boundary_outputs = std::move(boundary_outputs);
  return d;
}

// --- Stitching -----------------------------------------------------------------

TEST(Stitch, OneChunkWithoutBoundariesIsTheSameGraph) {
  LLIRGraph g;
  const auto a = g.add_node(input(0));
  const auto b = g.add_node(input(1));
  const auto add = g.add_node(kernel<hlir::Add>());
  const auto out = g.add_node(output(2));
  // Adding b first makes it the first operand, so describe must show 1->2 before 0->2 in both
  // graphs.
  g.add_edge(b, add);  // operand order b, a
  g.add_edge(a, add);
  g.add_edge(add, out);
  const std::vector<LLIRGraph> graphs = {g};
  const std::vector<SubgraphDescriptor> chunks = {chunk({}, {})};
  const LLIRGraph stitched = eu::stitch_llir_graphs(graphs, chunks);
  EXPECT_EQ(describe(stitched), describe(g));
  // Besides identical structure, each node index keeps its op, so stitching a lone chunk neither
  // reorders nor rebuilds nodes.
  for (auto n : g.node_indices()) EXPECT_TRUE(stitched[n] == g[n]);  // shared handles
}

TEST(Stitch, ABoundaryValueFlowsIntoTheSameOperandPosition) {
  // Chunk 0: In0 -> Exp2 -> Out(break 5). Chunk 1: In3, In(break 5) -> Add -> Out7,
  // the boundary value being the Add's second operand.
  LLIRGraph c0;
  const auto i0 = c0.add_node(input(0));
  const auto e0 = c0.add_node(kernel<hlir::Exp2>());
  const auto o0 = c0.add_node(output(5));
  c0.add_edge(i0, e0);
  c0.add_edge(e0, o0);
  LLIRGraph c1;
  const auto i3 = c1.add_node(input(3));
  const auto ib = c1.add_node(input(5, "boundary"));
  const auto add = c1.add_node(kernel<hlir::Add>());
  const auto o1 = c1.add_node(output(7));
  c1.add_edge(i3, add);
  c1.add_edge(ib, add);
  c1.add_edge(add, o1);
  const std::vector<LLIRGraph> graphs = {c0, c1};
  // Chunk 0 produces break 5 through its boundary Output and chunk 1 consumes it. Both Out5 and
  // the boundary In5 disappear, and Exp2 feeds the Add directly.
  const std::vector<SubgraphDescriptor> chunks = {chunk({}, {5}), chunk({5}, {})};
  const std::string err = search_test::capture_stderr([&] {
    // Edge 2->3 precedes 1->3, keeping In3 as the Add's first operand and putting Exp2 in the
    // second slot the boundary Input held.
    EXPECT_EQ(describe(eu::stitch_llir_graphs(graphs, chunks)), "0:In0 1:Exp2 2:In3 3:Add 4:Out7 | 0->1 2->3 1->3 3->4");
  });
  // A resolved boundary prints no warning.
  EXPECT_EQ(err, "");
}

TEST(Stitch, InputsOfOneNodeAreMerged) {
  LLIRGraph c0;
  const auto a = c0.add_node(input(0));
  const auto s = c0.add_node(kernel<hlir::Sqrt>());
  const auto o = c0.add_node(output(9));
  c0.add_edge(a, s);
  c0.add_edge(s, o);
  LLIRGraph c1;
  const auto a1 = c1.add_node(input(0));
  const auto e = c1.add_node(kernel<hlir::Exp2>());
  const auto o1 = c1.add_node(output(8));
  c1.add_edge(a1, e);
  c1.add_edge(e, o1);
  const std::vector<LLIRGraph> graphs = {c0, c1};
  // Neither chunk has boundaries, so the graphs are only joined. Both Inputs for node 0 become the
  // one node 0, which then feeds both Sqrt and Exp2.
  const std::vector<SubgraphDescriptor> chunks = {chunk({}, {}), chunk({}, {})};
  EXPECT_EQ(describe(eu::stitch_llir_graphs(graphs, chunks)), "0:In0 1:Sqrt 2:Out9 3:Exp2 4:Out8 | 0->1 1->2 0->3 3->4");
}

TEST(Stitch, MissingProducerWarnsAndDropsTheEdge) {
  LLIRGraph c0;
  const auto i0 = c0.add_node(input(0));
  const auto o0 = c0.add_node(output(5));
  c0.add_edge(i0, o0);
  LLIRGraph c1;
  const auto ib = c1.add_node(input(6, "boundary"));
  const auto e = c1.add_node(kernel<hlir::Exp2>());
  const auto o1 = c1.add_node(output(7));
  c1.add_edge(ib, e);
  c1.add_edge(e, o1);
  const std::vector<LLIRGraph> graphs = {c0, c1};
  // Chunk 1 reads break 6, which nobody produces.
  const std::vector<SubgraphDescriptor> chunks = {chunk({}, {5}), chunk({6}, {})};
  std::string described;
  const std::string err =
      search_test::capture_stderr([&] { described = describe(eu::stitch_llir_graphs(graphs, chunks)); });
  // The warning names the chunk, the missing node and the producers known so far, here just break
  // 5 from chunk 0.
  EXPECT_EQ(err,
            "[stitch] WARNING: chunk 1: boundary Input node=6 has no producer in boundary_producers!\n"
            "[stitch]   available producers: [5]\n");
  // The unresolved Input and its edge are both dropped, leaving Exp2 without an operand. Chunk 0's
  // Out5 is also gone as a boundary Output, and In0 remains with no edges.
  EXPECT_EQ(described, "0:In0 1:Exp2 2:Out7 | 1->2");
}

TEST(Stitch, BoundaryOutputWithoutOperandFails) {
  LLIRGraph c0;
  c0.add_node(output(5));
  const std::vector<LLIRGraph> graphs = {c0};
  const std::vector<SubgraphDescriptor> chunks = {chunk({}, {5})};
  // A boundary Output with no incoming edge has no value to forward, and stitching panics instead
  // of warning.
  EXPECT_EQ(panic_text([&] { (void)eu::stitch_llir_graphs(graphs, chunks); }),
            "Boundary Output must have exactly one input");
}

TEST(Stitch, UnmappedPredecessorWarns) {
  // The boundary Output reads a boundary Input that has no producer either.
  LLIRGraph c0;
  const auto ib = c0.add_node(input(4));
  const auto o = c0.add_node(output(5));
  c0.add_edge(ib, o);
  const std::vector<LLIRGraph> graphs = {c0};
  const std::vector<SubgraphDescriptor> chunks = {chunk({4}, {5})};
  const std::string err = search_test::capture_stderr([&] { (void)eu::stitch_llir_graphs(graphs, chunks); });
  // The predecessor is named by its index inside chunk 0, here 0 for the boundary Input, which was
  // never mapped because it had no producer.
  EXPECT_THAT(err, HasSubstr("[stitch] WARNING: chunk 0: boundary Output node=5 predecessor 0 not in this_map!\n"));
  // No chunk has produced a boundary value yet, so the list of producers is empty.
  EXPECT_THAT(err, HasSubstr("[stitch]   available producers: []\n"));
}

// --- Remapping inputs and outputs ------------------------------------------------------

TEST(RemapIoNodes, EmptyMapKeepsEveryHandle) {
  LLIRGraph g;
  g.add_node(input(1));
  g.add_node(output(1));
  const LLIRGraph before = g;
  // With nothing to map, every op handle is left as it was.
  korvane::graph::remap_llir_io_nodes(g, {});
  for (auto n : g.node_indices()) EXPECT_TRUE(g[n] == before[n]);
}

TEST(RemapIoNodes, InputsAndOutputsFollowTheMap) {
  LLIRGraph g;
  const auto i = g.add_node(input(1, "lbl"));
  const auto k = g.add_node(kernel<hlir::Exp2>());
  const auto o = g.add_node(output(2));
  const auto other = g.add_node(input(9));
  g.add_edge(i, k);
  g.add_edge(k, o);
  const LLIRGraph before = g;
  // Nodes 1 and 2 map to 11 and 12; the Input for node 9 has no entry.
  korvane::graph::remap_llir_io_nodes(g, IndexRemap{{1, 11}, {2, 12}});
  // Only the index inside each Input and Output changes; node positions and edges stay.
  EXPECT_EQ(describe(g), "0:In11 1:Exp2 2:Out12 3:In9 | 0->1 1->2");
  // The rebuilt Input keeps the old label and dtype.
  EXPECT_EQ(g[i].as_input()->label, "lbl");
  EXPECT_EQ(g[i].as_input()->dtype, DType::F32);
  // Ops that are not remapped, the kernel and the unmapped Input, keep their original handles.
  EXPECT_TRUE(g[k] == before[k]);
  EXPECT_TRUE(g[other] == before[other]);
}

// --- Chunk remaps --------------------------------------------------------------------

// x(0) -> sqrt -> B1 -> exp2 -> B2 -> exp2 -> B3 -> log2 -> Output
struct BrokenChain {
  Graph g;
  NodeIndex b1 = 0, b2 = 0, b3 = 0;
  BrokenChain() {
    auto x = g.named_tensor("", 4);
    // The lambda stores each break's index in a member so the remap tests can name b1, b2 and b3.
    auto cut = [&](const korvane::frontend::tensor::GraphTensor& t, NodeIndex& b) {
      b = g.add_op(korvane::graph::GraphBreak(t.shape), {t.id});
      auto after = t;
      after.id = b;
      return after;
    };
    auto t = cut(x.sqrt(), b1);
    t = cut(t.exp2(), b2);
    t = cut(t.exp2(), b3);
    (void)t.log2().output();
  }
};

TEST(ChunkRemaps, AChunkWithItself) {
  BrokenChain c;
  const auto chunks = korvane::graph::split_at_graph_breaks(c.g);
  // The chunks are {x, sqrt}, {exp2}, {exp2} and {log2, Output}, so chunk 1 sits between b1 and
  // b2.
  ASSERT_EQ(chunks.size(), 4u);
  const auto r = korvane::graph::build_chunk_remaps(chunks[1], chunks[1], c.g);
  // Mapping a chunk onto itself gives the identity on its boundary breaks, b1 in and b2 out. The
  // exp2 node itself gets no entry.
  EXPECT_EQ(r.nodes, (IndexRemap{{c.b1, c.b1}, {c.b2, c.b2}}));
  // The chain has no custom ops, so that map stays empty.
  EXPECT_TRUE(r.custom_ops.empty());
}

TEST(ChunkRemaps, TwoChunksOfOneShape) {
  BrokenChain c;
  const auto chunks = korvane::graph::split_at_graph_breaks(c.g);
  const auto r = korvane::graph::build_chunk_remaps(chunks[1], chunks[2], c.g);
  // Chunk 2 sits between b2 and b3, so the rep's input break b1 maps to b2 and its output break b2
  // maps to b3.
  EXPECT_EQ(r.nodes, (IndexRemap{{c.b1, c.b2}, {c.b2, c.b3}}));
}

TEST(ChunkRemaps, InputsAndOutputsOnlyOneChunkHas) {
  Graph g;
  std::vector<korvane::frontend::tensor::GraphTensor> in;
  // Five two-element inputs take node indices 0 to 4.
  for (int i = 0; i < 5; ++i) in.push_back(g.named_tensor("", 2));
  const NodeIndex e1 = in[1].exp2().id;
  const NodeIndex e2 = in[3].exp2().id;
  // The Outputs are added by hand so the descriptors below can choose which of them each chunk
  // contains.
  const NodeIndex o1 = g.add_op(hlir::Output(e1), {e1});
  const NodeIndex o2 = g.add_op(hlir::Output(e2), {e2});
  const NodeIndex o3 = g.add_op(hlir::Output(in[0].id), {in[0].id});
  SubgraphDescriptor rep;
  rep.nodes = {in[0].id, in[1].id, in[2].id, e1, o1};
  SubgraphDescriptor target;
  target.nodes = {in[0].id, in[3].id, in[4].id, e2, o2};
  // The remap lists the nodes feeding the internal Outputs, e1 and e2, rather than the Output
  // nodes o1 and o2.
  const auto r = korvane::graph::build_chunk_remaps(rep, target, g);
  // Shared input 0 stays; 1 -> 3 and 2 -> 4; the internal outputs pair up.
  EXPECT_EQ(r.nodes, (IndexRemap{{in[1].id, in[3].id}, {in[2].id, in[4].id}, {e1, e2}}));

  SubgraphDescriptor two;
  two.nodes = {in[1].id, in[2].id, e1, o1};
  SubgraphDescriptor three;
  three.nodes = {in[0].id, in[3].id, in[4].id, e2, o2};
  // Input 0 is absent from two, so it counts as chunk-specific in three, giving 2 against 3. The
  // message follows the assertion format with left and right values.
  EXPECT_EQ(panic_text([&] { (void)korvane::graph::build_chunk_remaps(two, three, g); }),
            "assertion `left == right` failed: Chunk-specific input count mismatch: rep has 2, target has 3\n"
            "  left: 2\n right: 3");
  SubgraphDescriptor more_outputs = target;
  // Adding o3 gives the target a second internal Output while the rep keeps one, so the output
  // count check panics.
  more_outputs.nodes.insert(o3);
  EXPECT_THAT(panic_text([&] { (void)korvane::graph::build_chunk_remaps(rep, more_outputs, g); }),
              HasSubstr("Internal Output node count mismatch: rep has 1, target has 2"));
}

}  // namespace
