// The native runtime: loading a lowered graph, filling inputs, running it and
// reading outputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/runtime.hpp"
#include "native_direct_lowering.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::graph::NodeIndex;
using korvane::hlir::NativeData;
using korvane::hlir::NativeRuntime;
using korvane::op::LLIRGraph;
using korvane::op::LLIROp;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::HasSubstr;
namespace h = korvane::hlir;

using korvane_test::panic_text;

const Expression z = expr('z');

LLIROp input(std::size_t node) { return LLIROp::create(std::make_unique<h::Input>(node, "", DType::F32)); }
LLIROp output(std::size_t node) { return LLIROp::create(std::make_unique<h::Output>(node)); }

LLIROp add(std::size_t n) {
  auto k = std::make_unique<h::Add>();
  k->shape = {Expression(n)};
  k->a_strides = {z};
  k->b_strides = {z};
  return LLIROp::create(std::move(k));
}

LLIROp mod(std::size_t n) {
  auto k = std::make_unique<h::Mod>();
  k->shape = {Expression(n)};
  k->a_strides = {z};
  k->b_strides = {z};
  return LLIROp::create(std::move(k));
}

// Running consumes the Input buffers: after one execute only the Output node's buffer is left, so
// get_f32 can be read repeatedly, but a second execute finds no buffer for graph index 0, the
// Input.
TEST(NativeRuntime, InputToOutput) {
  LLIRGraph llir;
  // The Input and the Output both carry id 7. set_data(7) still fills the Input and get_f32(7)
  // still reads the Output, because each looks only among nodes of its own kind.
  const auto in = llir.add_node(input(7));
  const auto out = llir.add_node(output(7));
  llir.add_edge(in, out);
  NativeRuntime rt;
  // load_llir must come before set_data, which looks the id up among the loaded graph's Input
  // nodes.
  rt.load_llir(llir);
  rt.set_data(7, {1, 2});
  rt.execute({});
  EXPECT_EQ(rt.get_f32(7), (std::vector<float>{1, 2}));
  EXPECT_EQ(rt.get_f32(7), (std::vector<float>{1, 2}));  // read any number of times
  // Only the Output buffer survives.
  ASSERT_EQ(rt.buffers.size(), 1u);
  EXPECT_TRUE(rt.buffers.contains(out));
  // A second run without new data has no input buffer.
  EXPECT_THAT(panic_text([&] { rt.execute({}); }), HasSubstr("no entry found for key NodeIndex(0)"));
}

TEST(NativeRuntime, OperandsInEdgeOrder) {
  // Node 0 is the divisor, node 1 the dividend; the edges give the dividend
  // first, so the kernel computes 7 % 3, not 3 % 7.
  LLIRGraph llir;
  const auto divisor = llir.add_node(input(10));
  const auto dividend = llir.add_node(input(11));
  const auto rem = llir.add_node(mod(1));
  const auto out = llir.add_node(output(12));
  llir.add_edge(dividend, rem);
  llir.add_edge(divisor, rem);
  llir.add_edge(rem, out);
  NativeRuntime rt;
  rt.load_llir(llir);
  rt.set_data(10, {3});
  rt.set_data(11, {7});
  rt.execute({});
  // 7 % 3 = 1. If node index order were used instead of edge order, the result would be 3 % 7 = 3.
  EXPECT_EQ(rt.get_f32(12), (std::vector<float>{1}));
  // The kernel is shared with the lowered graph; Input and Output are copies.
  EXPECT_EQ(rt.graph[rem].get(), llir[rem].as_native().get());
  EXPECT_NE(static_cast<const void*>(rt.graph[divisor].get()), static_cast<const void*>(llir[divisor].as_input().get()));
}

// Two Inputs share id 4. set_data fills only the one at the lower graph index (a), so b never gets
// a buffer. Execute then panics on NodeIndex(1), which is b.
TEST(NativeRuntime, SetDataFindsTheFirstMatchingInput) {
  LLIRGraph llir;
  const auto a = llir.add_node(input(4));
  const auto b = llir.add_node(input(4));
  const auto sum = llir.add_node(add(1));
  const auto out = llir.add_node(output(5));
  llir.add_edge(a, sum);
  llir.add_edge(b, sum);
  llir.add_edge(sum, out);
  NativeRuntime rt;
  rt.load_llir(llir);
  rt.set_data(4, {2});
  EXPECT_TRUE(rt.buffers.contains(a));
  EXPECT_FALSE(rt.buffers.contains(b));
  // A second set_data for the same id overwrites a's buffer ({2} becomes {3}) and does not move on
  // to b.
  rt.set_data(4, {3});  // replaces the buffer
  EXPECT_EQ(rt.buffers.at(a), NativeData::f32s({3}));
  EXPECT_THAT(panic_text([&] { rt.execute({}); }), HasSubstr("no entry found for key NodeIndex(1)"));
  // Id 5 belongs to an Output, so set_data rejects it even though a node with that id exists.
  EXPECT_EQ(panic_text([&] { rt.set_data(5, {1}); }), "NodeIndex(5) is not an Input node in the graph");
}

// The Cast to Bool leaves a non-F32 buffer on the Output, and get_f32 panics on it. An id that no
// Output carries, and an Output that has not yet run, both fail as an absent value.
TEST(NativeRuntime, OutputMustBeF32AndPresent) {
  LLIRGraph llir;
  const auto in = llir.add_node(input(0));
  auto cast = llir.add_node(LLIROp::create(std::make_unique<h::Cast>(Expression(1), DType::Bool)));
  const auto out = llir.add_node(output(3));
  llir.add_edge(in, cast);
  llir.add_edge(cast, out);
  NativeRuntime rt;
  rt.load_llir(llir);
  // The Cast's size is 1 while two values are given, and the run still completes.
  rt.set_data(0, {1, 0});
  rt.execute({});
  EXPECT_EQ(panic_text([&] { rt.get_f32(3); }), "explicit panic");
  EXPECT_THAT(panic_text([&] { rt.get_f32(9); }), HasSubstr("absent value"));
  // An Output node that has not run has no buffer.
  NativeRuntime fresh;
  fresh.load_llir(llir);
  EXPECT_THAT(panic_text([&] { fresh.get_f32(3); }), HasSubstr("absent value"));
}

TEST(NativeRuntime, StructuralFailures) {
  {
    LLIRGraph llir;
    llir.add_node(output(1));
    NativeRuntime rt;
    rt.load_llir(llir);
    // An Output with no incoming edge has nothing to copy from, so execute fails on the absent
    // operand.
    EXPECT_THAT(panic_text([&] { rt.execute({}); }), HasSubstr("absent value"));
  }
  {
    LLIRGraph llir;
    const auto a = llir.add_node(add(1));
    const auto b = llir.add_node(add(1));
    llir.add_edge(a, b);
    llir.add_edge(b, a);
    NativeRuntime rt;
    rt.load_llir(llir);
    // Two Adds feeding each other have no topological order, so execute panics with the Cycle
    // error from the sort.
    EXPECT_THAT(panic_text([&] { rt.execute({}); }), HasSubstr("failed result: Cycle(NodeIndex("));
  }
  NativeRuntime rt;
  // Profiling an empty graph over 10 runs reports 0 and "0 ms".
  EXPECT_EQ(rt.profile(LLIRGraph(), {}, 10), (std::pair<std::size_t, std::string>{0, "0 ms"}));
  rt.execute({});  // an empty graph runs
  // Executing an empty graph creates no buffers.
  EXPECT_TRUE(rt.buffers.empty());
}

TEST(NativeRuntime, LoadingKeepsBuffersAndSkipsVacantSlots) {
  LLIRGraph llir;
  const auto gone = llir.add_node(add(1));
  const auto in = llir.add_node(input(2));
  const auto out = llir.add_node(output(2));
  llir.add_edge(in, out);
  // Removing the first node leaves a vacant slot. load_llir skips it, so the runtime graph holds
  // only the Input and the Output.
  llir.remove_node(gone);
  NativeRuntime rt;
  rt.load_llir(llir);
  EXPECT_EQ(rt.graph.node_count(), 2u);
  rt.set_data(2, {4, 5});
  // Reloading replaces the graph but keeps the buffer that set_data stored, so the following
  // execute still finds its input.
  rt.load_llir(llir);  // buffers survive a reload
  rt.execute({});
  EXPECT_EQ(rt.get_f32(2), (std::vector<float>{4, 5}));
}

TEST(NativeRuntime, RunsAFrontEndGraph) {
  // (a + b) * 2 over two inputs, through the whole front end.
  korvane::graph::Graph g;
  const auto a = g.named_tensor("", 3);
  const auto b = g.named_tensor("", 3);
  const auto r = (a + b) * 2.0f;
  // Worked through element by element: (1+10)*2 = 22, (2+20)*2 = 44, (3+30)*2 = 66.
  EXPECT_EQ(korvane_test::run_graph(g, {{a, {1, 2, 3}}, {b, {10, 20, 30}}}, r), (std::vector<float>{22, 44, 66}));
}

}  // namespace
