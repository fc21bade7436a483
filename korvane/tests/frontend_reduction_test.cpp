// Reductions and composite operations of the front end: node order, fields,
// failures, and the values they compute on the native interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/hlir/ops.hpp"
#include "native_direct_lowering.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::frontend::GraphTensor;
using korvane::graph::Graph;
using korvane::graph::NodeIndex;
using korvane::shape::ShapeTracker;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace h = korvane::hlir;

using korvane_test::panic_text;

// Kinds of the nodes from `from` on, in index order, as in the element-wise tests.
std::vector<std::string> kinds_from(const Graph& g, NodeIndex from) {
  std::vector<std::string> out;
  for (NodeIndex n : g.op_graph.node_indices()) {
    if (n >= from) out.emplace_back(g.op_graph[n]->type_name());
  }
  return out;
}

std::vector<std::string> texts(std::span<const Expression> list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.to_string());
  return out;
}

// A fresh input node of the given dims.
GraphTensor input(Graph& g, std::vector<Expression> dims) {
  // The Input node is made with one element, and only the handle's shape is replaced. Later nodes
  // read the given dims while the Input node stays as it was made.
  GraphTensor t = g.named_tensor("", 1);
  t.shape = ShapeTracker(std::span<const Expression>(dims));
  return t;
}

TEST(FrontendSum, EmptyAxesAddNothing) {
  Graph g;
  const auto x = g.named_tensor("", 3).expand_rhs(std::vector<Expression>{Expression(2)});
  // With no axes no node is added and the handle keeps its node. Its strides come back contiguous,
  // though: the broadcast dim gets z instead of 0.
  const auto r = x.sum(std::span<const std::size_t>{});
  EXPECT_EQ(g.op_graph.node_count(), 1u);
  EXPECT_EQ(r.id, x.id);
  EXPECT_EQ(texts(r.shape.strides.span()), (std::vector<std::string>{"(z*2)", "z"}));
}

TEST(FrontendSum, SeveralAxesKeepNamingTheOperandsDims) {
  Graph g;
  const auto x = input(g, {expr('a'), expr('b'), expr('c')});
  // Axes are applied one by one against the current shape. Once axis 0 is removed, axis 1 of x has
  // become axis 0.
  const auto r = x.sum({0, 1});
  EXPECT_THAT(kinds_from(g, 1), ElementsAre("SumReduce", "SumReduce"));
  const auto& first = *g.op_graph[1]->as<h::SumReduce>();
  const auto& second = *g.op_graph[2]->as<h::SumReduce>();
  EXPECT_EQ(first.dim, 0u);
  EXPECT_EQ(second.dim, 0u);  // axis 1 of x is axis 0 after the first reduction
  // The first reduction reads x's whole shape; the second reads what is left, [b, c].
  EXPECT_EQ(first.input_shape, x.shape);
  EXPECT_EQ(texts(second.input_shape.dims.span()), (std::vector<std::string>{"b", "c"}));
  // iters, iter_stride and shape stay empty on a reduction the front end has just built.
  EXPECT_TRUE(first.iters.empty());
  EXPECT_TRUE(first.iter_stride.empty());
  EXPECT_TRUE(first.shape.empty());
  EXPECT_EQ(g.get_sources(2), (std::vector<NodeIndex>{1}));
  EXPECT_EQ(texts(r.shape.dims.span()), (std::vector<std::string>{"c"}));
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.dtype, DType::F32);
  // A later axis below the reduced one is left as it is.
  Graph g2;
  const auto y = input(g2, {expr('a'), expr('b'), expr('c')});
  // Reducing axis 2 first leaves axis 0 in place, so the second MaxReduce also uses 0 and only b
  // remains.
  const auto r2 = y.max({2, 0});
  EXPECT_EQ(g2.op_graph[1]->as<h::MaxReduce>()->dim, 2u);
  EXPECT_EQ(g2.op_graph[2]->as<h::MaxReduce>()->dim, 0u);
  EXPECT_EQ(texts(r2.shape.dims.span()), (std::vector<std::string>{"b"}));
  // A three-dim input has no axis 3.
  EXPECT_THAT(panic_text([&] { y.sum(3); }), HasSubstr("index out of bounds"));
}

TEST(FrontendReduce, ExpansionNodeOrder) {
  struct Case {
    const char* name;
    GraphTensor (*build)(const GraphTensor&);
    std::vector<std::string> kinds;
  };
  // min is neg, MaxReduce, neg. mean divides the sum by the axis size through Iota, Cast, Recip
  // and Mul. prod sums base-2 logarithms and raises 2 to the total.
  const std::vector<Case> cases = {
      {"min", [](const GraphTensor& x) { return x.min(0); }, {"Constant", "Mul", "MaxReduce", "Constant", "Mul"}},
      {"mean", [](const GraphTensor& x) { return x.mean(0); }, {"SumReduce", "Iota", "Cast", "Recip", "Mul"}},
      {"prod", [](const GraphTensor& x) { return x.prod(0); },
       {"Log2", "Constant", "Mul", "SumReduce", "Constant", "Mul", "Exp2"}},
      {"var", [](const GraphTensor& x) { return x.var_options(0, 1); },
       {"SumReduce", "Iota", "Cast", "Recip", "Mul", "Constant", "Mul", "Add", "Mul", "SumReduce", "Iota", "Cast",
        "Recip", "Mul"}},
      {"cumsum", [](const GraphTensor& x) { return x.cumop(0, 0.0f); },
       {"Iota", "Gather", "Iota", "Cast", "Mul", "Iota", "Gather", "SumReduce"}},
      {"cumsum fill", [](const GraphTensor& x) { return x.cumop(0, 2.0f); },
       {"Iota", "Gather", "Iota", "Cast", "Mul", "Constant", "Mul", "Constant", "Add", "Constant", "Mul", "Add", "Iota",
        "Gather", "SumReduce"}},
  };
  for (const auto& c : cases) {
    Graph g;
    const auto x = g.named_tensor("", 4);
    const auto r = c.build(x);
    EXPECT_EQ(kinds_from(g, 1), c.kinds) << c.name;
    // The returned handle names the last node added.
    EXPECT_EQ(r.id, g.op_graph.node_bound() - 1) << c.name;
  }
}

TEST(FrontendReduce, MeanDividesByTheAxisSize) {
  Graph g;
  const auto x = input(g, {Expression(2), expr('n')});
  const auto r = x.mean(1);
  // Node 0 is the input and node 1 the SumReduce, so node 2 is the Iota that holds the divisor n
  // as a single element.
  const auto& iota = *g.op_graph[2]->as<h::Iota>();
  EXPECT_EQ(iota.expr, expr('n'));
  EXPECT_TRUE(iota.range == 1);
  EXPECT_EQ(texts(r.shape.dims.span()), (std::vector<std::string>{"2"}));
  // A two-dim input has no axis 2.
  EXPECT_THAT(panic_text([&] { x.mean(2); }), HasSubstr("index out of bounds"));
}

TEST(FrontendReduce, VarianceDividesByNMinusCorrection) {
  Graph g;
  const auto x = input(g, {expr('n')});
  x.var_options(0, 1);
  // The second division's Iota holds n - 1.
  const auto& iota = *g.op_graph[11]->as<h::Iota>();
  EXPECT_EQ(iota.expr.to_string(), "(n-1)");
  // The mean is broadcast back over the reduced axis before the subtraction.
  const auto& mul = *g.op_graph[7]->as<h::Mul>();
  EXPECT_EQ(texts(mul.input_shapes[0].strides.span()), (std::vector<std::string>{"0"}));
}

TEST(FrontendReduce, GatherAndSqueeze) {
  Graph g;
  const auto data = g.named_tensor("", 5);
  const auto idx = g.iota(expr('z'), {Expression(2), Expression(1)});
  // Gather takes the indices as its first operand and the data as its second. The result has the
  // index dims and the data dtype.
  const auto r = data.gather(idx);
  const auto& gather = *g.op_graph[r.id]->as<h::Gather>();
  EXPECT_EQ(gather.input_shapes[0], idx.shape);
  EXPECT_EQ(gather.input_shapes[1], data.shape);
  EXPECT_EQ(g.get_sources(r.id), (std::vector<NodeIndex>{idx.id, data.id}));
  EXPECT_EQ(r.dtype, DType::F32);
  EXPECT_EQ(texts(r.shape.dims.span()), (std::vector<std::string>{"2", "1"}));
  // F32 indices are rejected.
  EXPECT_THAT(panic_text([&] { data.gather(data); }), HasSubstr("Gather indexes must have an integer dtype!"));

  // squeeze drops a size-1 dim without adding a node. The remaining dim of 2 keeps stride z.
  const auto s = r.squeeze(1);
  EXPECT_EQ(s.id, r.id);
  EXPECT_EQ(texts(s.shape.dims.span()), (std::vector<std::string>{"2"}));
  EXPECT_EQ(texts(s.shape.strides.span()), (std::vector<std::string>{"z"}));
  // Dim 0 has size 2 and cannot be squeezed, and dim 2 does not exist.
  EXPECT_THAT(panic_text([&] { r.squeeze(0); }), HasSubstr("Only dimensions of size 1 can be squeezed!"));
  EXPECT_THAT(panic_text([&] { r.squeeze(2); }), HasSubstr("index out of bounds"));
}

TEST(FrontendCumop, ShapeAndFailures) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  // cumop keeps the input's dims and dtype.
  const auto r = x.cumop(0, 0.0f);
  EXPECT_EQ(texts(r.shape.dims.span()), (std::vector<std::string>{"3"}));
  EXPECT_EQ(r.dtype, DType::F32);
  // The first gather reads the clamped source index of each padded slot.
  const auto& iota = *g.op_graph[1]->as<h::Iota>();
  // Worked: for n = 3 the Iota covers 2n - 1 = 5 slots, n - 1 of padding plus the n elements.
  EXPECT_EQ(iota.range.to_string(), "5");
  // A one-dim input has no axis 1.
  EXPECT_THAT(panic_text([&] { x.cumop(1, 0.0f); }), HasSubstr("index out of bounds"));
}

// --- Values ------------------------------------------------------------------

TEST(FrontendValues, Reductions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    GraphTensor (*build)(const GraphTensor&);
    std::vector<float> in;
    float want;
  };
  // sum is compared with left-to-right float addition, and mean with 10 times 1/4. The population
  // variance is 5 / 4 = 1.25, from deviations of ±1.5 and ±0.5 around 2.5. A zero element still
  // yields a product of 0, and max carries NaN through.
  const std::vector<Case> cases = {
      {"sum", [](const GraphTensor& x) { return x.sum(0); }, {0.1f, 0.2f, 0.3f}, (0.1f + 0.2f) + 0.3f},
      {"max", [](const GraphTensor& x) { return x.max(0); }, {1, 7, -3}, 7},
      {"min", [](const GraphTensor& x) { return x.min(0); }, {1, 7, -3}, -3},
      {"mean", [](const GraphTensor& x) { return x.mean(0); }, {1, 2, 3, 4}, 10.0f * (1.0f / 4.0f)},
      {"population variance", [](const GraphTensor& x) { return x.var_options(0, 0); }, {1, 2, 3, 4}, 1.25f},
      {"prod with zero", [](const GraphTensor& x) { return x.prod(0); }, {2, 0, 3}, 0},
      {"max with NaN", [](const GraphTensor& x) { return x.max(0); }, {1, nan, 3}, nan},
  };
  for (const auto& c : cases) {
    Graph g;
    const auto x = g.named_tensor("", c.in.size());
    const auto got = korvane_test::run_graph(g, {{x, c.in}}, c.build(x));
    ASSERT_EQ(got.size(), 1u) << c.name;
    // NaN never equals itself, so NaN expectations are checked with isnan.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got[0])) << c.name;
    } else {
      EXPECT_FLOAT_EQ(got[0], c.want) << c.name;
    }
  }
}

TEST(FrontendValues, SampleVarianceAndProduct) {
  Graph g;
  const auto x = g.named_tensor("", 4);
  // The squared deviations sum to 5, and the sample variance divides them by n - 1 = 3.
  const auto v = korvane_test::run_graph(g, {{x, {1, 2, 3, 4}}}, x.var_options(0, 1));
  EXPECT_NEAR(v[0], 5.0f / 3.0f, 1e-6);

  Graph g2;
  const auto y = g2.named_tensor("", 3);
  const auto p = korvane_test::run_graph(g2, {{y, {2, 3, 4}}}, y.prod(0));
  // Going through log2 and exp2 only comes close to 24, so a tolerance is used.
  EXPECT_NEAR(p[0], 24.0f, 1e-4);

  // The product goes through logarithms: a negative element gives NaN.
  Graph g3;
  const auto w = g3.named_tensor("", 2);
  const auto q = korvane_test::run_graph(g3, {{w, {-2, 3}}}, w.prod(0));
  EXPECT_TRUE(std::isnan(q[0]));
}

TEST(FrontendValues, SumAlongEitherAxisOfAMatrix) {
  for (std::size_t axis : {0u, 1u}) {
    Graph g;
    const auto x = input(g, {Expression(2), Expression(3)});
    // The data is [[1,2,3],[4,5,6]] in row-major order. Axis 0 sums columns to 5, 7, 9, and axis 1
    // sums rows to 6 and 15.
    const auto got = korvane_test::run_graph(g, {{x, {1, 2, 3, 4, 5, 6}}}, x.sum(axis));
    if (axis == 0) {
      EXPECT_EQ(got, (std::vector<float>{5, 7, 9}));
    } else {
      EXPECT_EQ(got, (std::vector<float>{6, 15}));
    }
  }
}

TEST(FrontendValues, CumulativeSum) {
  struct Case {
    std::vector<float> in;
    float fill;
    std::vector<float> want;
  };
  // With fill 0 the result is the running sum. With fill 10 each output sums a window of three
  // ending at that element, and padded slots hold the fill: 10+10+1 = 21, 10+1+2 = 13, 1+2+3 = 6.
  const std::vector<Case> cases = {
      {{1, 2, 3}, 0.0f, {1, 3, 6}},
      {{1, 2, 3}, 10.0f, {21, 13, 6}},
      {{5}, 0.0f, {5}},
      {{-1.5f, 2, 0.5f, 4}, 0.0f, {-1.5f, 0.5f, 1, 5}},
  };
  for (const auto& c : cases) {
    Graph g;
    const auto x = g.named_tensor("", c.in.size());
    EXPECT_EQ(korvane_test::run_graph(g, {{x, c.in}}, x.cumop(0, c.fill)), c.want);
  }
}

TEST(FrontendValues, CumulativeSumOfAMatrix) {
  Graph g;
  const auto x = input(g, {Expression(2), Expression(3)});
  // Along axis 1 each row runs on its own, giving 1, 3, 6 and then 4, 9, 15. Along axis 0 the
  // second row adds the first, giving 5, 7, 9.
  EXPECT_EQ(korvane_test::run_graph(g, {{x, {1, 2, 3, 4, 5, 6}}}, x.cumop(1, 0.0f)),
            (std::vector<float>{1, 3, 6, 4, 9, 15}));
  Graph g2;
  const auto y = input(g2, {Expression(2), Expression(3)});
  EXPECT_EQ(korvane_test::run_graph(g2, {{y, {1, 2, 3, 4, 5, 6}}}, y.cumop(0, 0.0f)),
            (std::vector<float>{1, 2, 3, 5, 7, 9}));
}

TEST(FrontendValues, CumulativeSumOfNothingIsEmpty) {
  Graph g;
  const auto x = g.named_tensor("", 0);
  const auto r = x.cumop(0, 0.0f);
  EXPECT_EQ(g.op_graph.node_count(), 1u);  // no padding of -1 elements is built
  EXPECT_EQ(texts(r.shape.dims.span()), (std::vector<std::string>{"0"}));
  // Running the graph yields no elements.
  EXPECT_TRUE(korvane_test::run_graph(g, {{x, {}}}, r).empty());
}

}  // namespace
