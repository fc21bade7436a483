// Search-space building: templates, the split at graph breaks, grouping, and
// whole compilations of front-end graphs run on the native interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/search.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/runtime.hpp"
#include "search_support.hpp"

namespace {

namespace hlir = korvane::hlir;
using korvane::dtype::DType;
using korvane::frontend::GraphTensor;
using korvane::graph::Graph;
using korvane::graph::NodeIndex;
using korvane::graph::SubgraphDescriptor;
using search_test::capture_stdout;
using search_test::panic_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A view of the break node with the shape of the value that crosses it.
GraphTensor cut(const GraphTensor& t, NodeIndex* b = nullptr) {
  // The break node takes t's shape and reads t as its one operand. The copy returned below points
  // at the break, so every op built on it reads across the break. When b is given, it receives the
  // break's index for later checks.
  const NodeIndex brk = t.graph().add_op(korvane::graph::GraphBreak(t.shape), {t.id});
  if (b) *b = brk;
  GraphTensor after = t;
  after.id = brk;
  return after;
}

// A std::set iterates in ascending order, so the vector comes out sorted and ElementsAre can match
// chunk node sets exactly.
std::vector<NodeIndex> sorted(const std::set<NodeIndex>& s) { return {s.begin(), s.end()}; }

// --- Templates and the single-chunk path ------------------------------------------

TEST(Templates, NineteenKindsInOrder) {
  const auto ops = korvane::graph::make_op_templates();
  std::vector<std::string> names;
  for (const auto& op : ops) names.emplace_back(op->type_name());
  // The expected list fixes both the count, nineteen, and the position of each kind, which the
  // lines below rely on when they index ops[0] and ops[17].
  EXPECT_EQ(names, (std::vector<std::string>{"Input", "Output", "CustomOpKind", "Constant", "Cast", "Iota", "Exp2",
                                             "Log2", "Sin", "Recip", "Sqrt", "Add", "Mul", "Mod", "LessThan", "Gather",
                                             "Scatter", "SumReduce", "MaxReduce"}));
  // Template zero is an Input with an empty label and F32, so a fresh template carries default
  // field values.
  const auto* in = ops[0]->as<hlir::Input>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->label, "");
  EXPECT_EQ(in->dtype, DType::F32);
  // Index 17 is SumReduce in the list above, and its input shape starts with a zero element
  // stride.
  EXPECT_EQ(ops[17]->as<hlir::SumReduce>()->input_shape.element_stride_bits, 0u);
}

TEST(BuildSearchSpace, GraphWithoutBreaksIsOneChunkInOneGroup) {
  Graph g;
  // Nodes 0 and 1 are the two inputs, the sum is node 2 and its Output is node 3, which is why the
  // one chunk holds 0 through 3.
  const auto a = g.named_tensor("", 3);
  const auto b = g.named_tensor("", 3);
  (void)(a + b).output();
  // The single-chunk path prints nothing, unlike the multi-chunk path, which reports its split and
  // grouping counts.
  const std::string printed = capture_stdout([&] { korvane::graph::build_search_space(g); });
  EXPECT_EQ(printed, "");
  ASSERT_EQ(g.chunks.size(), 1u);
  EXPECT_THAT(sorted(g.chunks[0].nodes), ElementsAre(0, 1, 2, 3));
  EXPECT_TRUE(g.chunks[0].boundary_inputs.empty());
  EXPECT_TRUE(g.chunks[0].boundary_outputs.empty());
  ASSERT_EQ(g.chunk_groups.size(), 1u);
  EXPECT_EQ(g.chunk_groups[0].members, (std::vector<std::size_t>{0}));
  EXPECT_EQ(g.chunk_groups[0].representative, 0u);
  // One group gives one e-graph, so egraphs pairs one to one with chunk_groups.
  EXPECT_EQ(g.egraphs.size(), 1u);
  ASSERT_TRUE(g.op_templates.has_value());
  EXPECT_EQ(g.op_templates->size(), 19u);

  // A second call replaces every field.
  const auto* first_templates = g.op_templates->front().get();
  // Comparing the first template's address shows the rebuild allocates new templates instead of
  // keeping the earlier ones.
  korvane::graph::build_search_space(g);
  EXPECT_EQ(g.chunks.size(), 1u);
  EXPECT_EQ(g.chunk_groups.size(), 1u);
  EXPECT_EQ(g.egraphs.size(), 1u);
  EXPECT_NE(g.op_templates->front().get(), first_templates);
}

TEST(BuildSearchSpace, EngineErrorIsAnInvariantFailure) {
  // A label with a double quote makes the program unreadable.
  Graph g;
  (void)g.named_tensor("a\"b", 2).output();
  // The failure surfaces as a panic whose text names a failed unwrap of an error result, so only
  // that prefix is checked.
  EXPECT_THAT(panic_text([&] { korvane::graph::build_search_space(g); }),
              HasSubstr("called unwrap on a failed result: Error { kind: "));
}

// --- Split ----------------------------------------------------------------------------

TEST(Split, KBreaksGiveKPlusOneChunks) {
  Graph g;
  auto t = g.named_tensor("", 4);
  // Each pass adds an exp2 and then a break, so the indices run x 0, exp2 1, break 2, exp2 3,
  // break 4, exp2 5, break 6, and the Output takes 7.
  for (int k = 0; k < 3; ++k) t = cut(t.exp2());
  (void)t.output();
  const auto chunks = korvane::graph::split_at_graph_breaks(g);
  ASSERT_EQ(chunks.size(), 4u);
  // x, exp2 | exp2 | exp2 | Output
  EXPECT_THAT(sorted(chunks[0].nodes), ElementsAre(0, 1));
  EXPECT_THAT(sorted(chunks[1].nodes), ElementsAre(3));
  EXPECT_THAT(sorted(chunks[2].nodes), ElementsAre(5));
  EXPECT_THAT(sorted(chunks[3].nodes), ElementsAre(7));
  EXPECT_TRUE(chunks[0].boundary_inputs.empty());
  EXPECT_EQ(chunks[0].boundary_outputs, (std::vector<NodeIndex>{2}));
  ASSERT_EQ(chunks[1].boundary_inputs.size(), 1u);
  // A boundary input is a tuple of shape, break node and dtype; here it is break 2 with the
  // four-element shape and F32.
  EXPECT_EQ(std::get<1>(chunks[1].boundary_inputs[0]), 2u);
  // Calling named_tensor again adds a fresh node to g after the split has already run; it is used
  // only to obtain a four-element shape.
  EXPECT_EQ(std::get<0>(chunks[1].boundary_inputs[0]), g.named_tensor("", 4).shape);
  EXPECT_EQ(std::get<2>(chunks[1].boundary_inputs[0]), DType::F32);
  EXPECT_EQ(chunks[1].boundary_outputs, (std::vector<NodeIndex>{4}));
  EXPECT_TRUE(chunks[3].boundary_outputs.empty());
}

TEST(Split, WhereInputsLand) {
  Graph g;
  const auto x = g.named_tensor("", 4);  // 0: read only by break 1
  NodeIndex b1 = 0;
  const auto after = cut(x, &b1);        // 1
  const auto unread = g.named_tensor("", 4);  // 2: read by nothing
  (void)unread;
  const auto y = g.named_tensor("", 4);       // 3: read in both chunks
  const auto s = y.sqrt();                    // 4, chunk 0
  NodeIndex b2 = 0;
  const auto s_after = cut(s, &b2);           // 5
  const auto sum = after + y;                 // 6, chunk 1
  (void)(sum * s_after).output();             // 7, 8
  // Input 0 carries F16: a boundary fed straight by an Input takes its type.
  g.op_graph[0]->as_mut<hlir::Input>()->dtype = DType::F16;

  const auto chunks = korvane::graph::split_at_graph_breaks(g);
  ASSERT_EQ(chunks.size(), 3u);
  // Topological order 3 4 5 2 0 1 6 7 8: b2 is break 0, b1 break 1.
  // Input 0, read only by b1, lands in the chunk after b1; the unread input 2
  // in chunk 0; input 3, read in chunks 0 and 2, in both.
  EXPECT_THAT(sorted(chunks[0].nodes), ElementsAre(2, 3, 4));
  // Chunk 1 ends up with no nodes. The only nodes ordered between the two breaks are input 2,
  // moved to chunk 0, and input 0, moved after b1. The chunk still records b2 as its boundary
  // input.
  EXPECT_THAT(sorted(chunks[1].nodes), ElementsAre());
  EXPECT_THAT(sorted(chunks[2].nodes), ElementsAre(0, 3, 6, 7, 8));
  EXPECT_TRUE(chunks[0].boundary_inputs.empty());
  EXPECT_EQ(chunks[0].boundary_outputs, (std::vector<NodeIndex>{b2}));
  ASSERT_EQ(chunks[1].boundary_inputs.size(), 1u);
  EXPECT_EQ(std::get<1>(chunks[1].boundary_inputs[0]), b2);
  EXPECT_EQ(std::get<2>(chunks[1].boundary_inputs[0]), DType::F32);  // b2 reads a computed node
  EXPECT_TRUE(chunks[1].boundary_outputs.empty());
  // Chunk 2 lists only b1 as a boundary input, even though node 7 also reads b2.
  ASSERT_EQ(chunks[2].boundary_inputs.size(), 1u);
  EXPECT_EQ(std::get<1>(chunks[2].boundary_inputs[0]), b1);
  EXPECT_EQ(std::get<2>(chunks[2].boundary_inputs[0]), DType::F16);  // b1 reads an Input
}

TEST(Split, Failures) {
  {
    Graph g;
    const auto x = g.named_tensor("", 2);
    (void)g.add_op(korvane::graph::GraphBreak(x.shape));
    // The break is added with no operand edge, and the split reports the operand count with this
    // exact message.
    EXPECT_EQ(panic_text([&] { (void)korvane::graph::split_at_graph_breaks(g); }),
              "GraphBreak must have exactly one input");
  }
  {
    Graph g;
    const auto x = g.named_tensor("", 2);
    const NodeIndex e = x.exp2().id;
    const NodeIndex b = g.add_op(korvane::graph::GraphBreak(x.shape), {e});
    // This edge closes the loop exp2 to break to exp2, so no topological order exists and the
    // split panics with the cycle error.
    g.op_graph.add_edge(b, e);
    EXPECT_THAT(panic_text([&] { (void)korvane::graph::split_at_graph_breaks(g); }),
                HasSubstr("HLIR graph has a cycle: Cycle(NodeIndex("));
  }
}

// --- The multi-chunk path, end to end -------------------------------------------------

// x -> sqrt -> | exp2 | exp2 | -> log2 -> Output: chunks 1 and 2 have one shape.
struct BrokenChain {
  Graph g;
  GraphTensor x;
  GraphTensor result;
  // Node order is x 0, sqrt 1, break 2, exp2 3, break 4, exp2 5, break 6, log2 7, Output 8, giving
  // chunks {0,1}, {3}, {5} and {7,8}.
  BrokenChain() {
    x = g.named_tensor("", 4);
    auto t = cut(x.sqrt());
    t = cut(t.exp2());
    t = cut(t.exp2());
    result = t.log2().output();
  }
};

std::string mask_duration(const std::string& text) {
  // In ECMAScript regex without multiline mode, $ matches only at the end of the input. Only the
  // trailing duration on the final summary line is replaced, while the per-group 0 ms figures stay
  // literal.
  return std::regex_replace(text, std::regex(" in [0-9a-z ]+\n$"), " in <t>\n");
}

TEST(MultiChunk, GroupsRunOnceAndTheStitchedGraphComputes) {
  BrokenChain c;
  const std::string built = capture_stdout([&] { korvane::graph::build_search_space(c.g); });
  EXPECT_EQ(built,
            "    Split  4 chunks from graph breaks\n"
            "   Groups  3 unique groups from 4 chunks\n");
  ASSERT_EQ(c.g.chunk_groups.size(), 3u);
  EXPECT_EQ(c.g.chunk_groups[0].members, (std::vector<std::size_t>{0}));
  // The two single-exp2 chunks share one shape, so they form one group with the lower index, 1, as
  // representative and are searched once.
  EXPECT_EQ(c.g.chunk_groups[1].members, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(c.g.chunk_groups[1].representative, 1u);
  EXPECT_EQ(c.g.chunk_groups[2].members, (std::vector<std::size_t>{3}));
  EXPECT_EQ(c.g.egraphs.size(), 3u);

  korvane::hlir::NativeRuntime rt;
  const std::string searched = capture_stdout([&] { rt = korvane::graph::search(c.g, std::move(rt), 1); });
  // A finished bar is 24 equals signs followed by the arrow. The Total bar fills 24 times done
  // over total cells, so 1/3 gives 8 equals and 15 spaces, and 2/3 gives 16 and 7.
  const std::string full = "[" + std::string(24, '=') + ">]";
  // The ANSI code \x1b[2K clears a line and \x1b[1A moves up one line, redrawing the two bars in
  // place. The shared group is reported with (2x).
  EXPECT_EQ(mask_duration(searched),
            "    Group 0 0 ms\n"
            "\x1b[2K   Group  " + full + " 1/1\n\x1b[2K   Total  [>" + std::string(23, ' ') + "] 0/3"
            "\x1b[1A\r\x1b[2K    Group 1 0 ms (2x)\n"
            "\x1b[2K   Group  " + full + " 1/1\n\x1b[2K   Total  [========>" + std::string(15, ' ') + "] 1/3"
            "\x1b[1A\r\x1b[2K    Group 2 0 ms\n"
            "\x1b[2K   Group  " + full + " 1/1\n\x1b[2K   Total  [================>" + std::string(7, ' ') + "] 2/3"
            "\x1b[1A\r\x1b[2K\n\x1b[2K\x1b[1A\r"
            "   Searched  3 groups (4 chunks) in <t>\n");

  rt.set_data(c.x, {4.0f, 1.0f, 0.0f, 9.0f});
  rt.execute({});
  // Traced for x = 4: sqrt gives 2, exp2 gives 4, exp2 gives 16, log2 gives 4. For x = 9 the steps
  // give 3, 8, 256, 8.
  EXPECT_THAT(rt.get_f32(c.result.id), ElementsAre(4.0f, 2.0f, 1.0f, 8.0f));
  // One stitched graph: no boundary Input or Output left.
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  for (auto n : rt.graph.node_indices()) {
    // Nodes are counted by kind, so any boundary Input or Output left at a break would push these
    // counts above one.
    inputs += rt.graph[n]->as<hlir::Input>() != nullptr;
    outputs += rt.graph[n]->as<hlir::Output>() != nullptr;
  }
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(outputs, 1u);
}

// --- Whole compilations of front-end graphs ---------------------------------------------

struct Case {
  const char* name;
  // build receives both inputs; the unary cases ignore the second, which still exists as an Input
  // in the graph.
  std::function<GraphTensor(const GraphTensor&, const GraphTensor&)> build;
  std::vector<float> want;
};

TEST(Compile, FrontEndGraphsComputeOnTheInterpreter) {
  const std::vector<float> av = {1.0f, 4.0f, 9.0f, 16.0f};
  const std::vector<float> bv = {2.0f, 2.0f, 3.0f, 32.0f};
  // Expected values follow av and bv elementwise. For example, sub gives 16 - 32 = -16, mean gives
  // 30 / 4 = 7.5, and cumsum gives running totals 1, 5, 14, 30.
  const std::vector<Case> cases = {
      {"add", [](auto a, auto b) { return a + b; }, {3, 6, 12, 48}},
      {"sub", [](auto a, auto b) { return a - b; }, {-1, 2, 6, -16}},
      {"mul", [](auto a, auto b) { return a * b; }, {2, 8, 27, 512}},
      {"div", [](auto a, auto b) { return a / b; }, {0.5f, 2, 3, 0.5f}},
      {"neg", [](auto a, auto) { return -a; }, {-1, -4, -9, -16}},
      {"sqrt", [](auto a, auto) { return a.sqrt(); }, {1, 2, 3, 4}},
      {"scale", [](auto a, auto) { return a * 2.0f + 1.0f; }, {3, 9, 19, 33}},
      {"lt", [](auto a, auto b) { return a.lt(b).cast(DType::F32); }, {1, 0, 0, 1}},
      {"sum", [](auto a, auto) { return a.sum(0); }, {30}},
      {"max", [](auto a, auto) { return a.max(0); }, {16}},
      {"mean", [](auto a, auto) { return a.mean(0); }, {7.5f}},
      {"cumsum", [](auto a, auto) { return a.cumop(0, 0.0f); }, {1, 5, 14, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    const auto a = g.named_tensor("", 4);
    const auto b = g.named_tensor("", 4);
    const auto out = c.build(a, b).output();
    korvane::hlir::NativeRuntime rt;
    (void)capture_stdout([&] {
      korvane::graph::build_search_space(g);
      rt = korvane::graph::search(g, std::move(rt), 1);
    });
    rt.set_data(a, av);
    rt.set_data(b, bv);
    rt.execute({});
    const auto& got = rt.get_f32(out.id);
    // Reductions return one value, so the size check also confirms the output shape before
    // indexing.
    ASSERT_EQ(got.size(), c.want.size());
    // The tolerance is relative plus a small absolute floor. The zero results of lt pass within
    // 1e-5, while a large value such as 512 allows about 0.0512.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4f * std::abs(c.want[i]) + 1e-5f);
  }
}

}  // namespace
