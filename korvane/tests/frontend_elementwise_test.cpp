// The element-wise front end: which nodes each operation adds, in which
// order and with which fields, what the returned handle holds, how it fails,
// and (run on the native interpreter) what the expansions compute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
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

// Type names of the nodes from index `from` on.
std::vector<std::string> kinds_from(const Graph& g, NodeIndex from) {
  std::vector<std::string> out;
  // Nodes come in index order, so the result reads in the order the front end added them.
  for (NodeIndex n : g.op_graph.node_indices()) {
    if (n >= from) out.emplace_back(g.op_graph[n]->type_name());
  }
  return out;
}

// node_bound is the index the next node receives, because vacant slots are not reused. Comparing
// it before and after a call shows how many nodes the call added.
NodeIndex next_index(const Graph& g) { return static_cast<NodeIndex>(g.op_graph.node_bound()); }

template <typename K>
const K& node(const Graph& g, NodeIndex n) {
  // A node of another kind throws a runtime_error that names its real kind, so the test never
  // dereferences the null that as<K> returns.
  const K* k = g.op_graph[n]->as<K>();
  if (k == nullptr) throw std::runtime_error("unexpected node kind " + std::string(g.op_graph[n]->type_name()));
  return *k;
}

// Renders each expression so that shapes and strides compare as strings such as "(z*2)".
std::vector<std::string> texts(std::span<const Expression> list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.to_string());
  return out;
}

TEST(FrontendCast, SameDtypeAddsNothing) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  const auto n = next_index(g);
  // Casting to the dtype the tensor already has returns an equal handle and adds no node.
  EXPECT_EQ(x.cast(DType::F32), x);
  EXPECT_EQ(next_index(g), n);
}

TEST(FrontendCast, ConstantToF16) {
  Graph g;
  // A bare Constant has no dims, so the Cast built on it converts exactly one element.
  const NodeIndex c = g.add_op(h::Constant(2.0f));
  GraphTensor k;
  k.id = c;
  k.graph_ref = &g;
  const auto r = k.cast(DType::F16);
  EXPECT_THAT(kinds_from(g, 1), ElementsAre("Cast"));
  EXPECT_TRUE(node<h::Cast>(g, r.id).size == 1);
  EXPECT_EQ(node<h::Cast>(g, r.id).dtype, DType::F16);
  EXPECT_EQ(r.shape.element_stride_bits, 16u);
  EXPECT_TRUE(r.shape.dims.empty());
  EXPECT_EQ(r.dtype, DType::F16);
  EXPECT_EQ(g.get_sources(r.id), (std::vector<NodeIndex>{c}));
}

TEST(FrontendCast, BroadcastViewKeepsStridesAndCountsRealDims) {
  Graph g;
  // expand_rhs turns a length-4 input into [4, 3], where the new trailing dim has stride 0.
  const auto x = g.named_tensor("", 4).expand_rhs(std::vector<Expression>{Expression(3)});
  const auto r = x.cast(DType::Int);
  // Only the non-broadcast dim counts toward the elements converted.
  EXPECT_TRUE(node<h::Cast>(g, r.id).size == 4);
  // The cast keeps the view's strides, z for the real dim and 0 for the broadcast one, and does
  // not make the result contiguous. Int elements are 32 bits wide.
  EXPECT_EQ(texts(r.shape.strides.span()), (std::vector<std::string>{"z", "0"}));
  EXPECT_EQ(r.shape.element_stride_bits, 32u);
  // A view made only of broadcast dims converts max(0, 1) = 1 element.
  const NodeIndex c = g.add_op(h::Constant(1.0f));
  GraphTensor k;
  k.id = c;
  k.graph_ref = &g;
  const auto b = k.expand_rhs(std::vector<Expression>{Expression(5)}).cast(DType::Bool);
  EXPECT_EQ(node<h::Cast>(g, b.id).size.to_string(), "1");
  // Bool elements are stored in 8 bits.
  EXPECT_EQ(b.shape.element_stride_bits, 8u);
}

TEST(FrontendUnary, NodesAndFields) {
  Graph g;
  // The operand is a broadcast view: [5] expanded to [5, 2] with strides z and 0.
  const auto x = g.named_tensor("", 5).expand_rhs(std::vector<Expression>{Expression(2)});
  struct Case {
    const char* name;
    // A pointer to a const member function that takes no arguments, so one loop can call every
    // unary op.
    GraphTensor (GraphTensor::*op)() const;
  };
  const Case cases[] = {{"Exp2", &GraphTensor::exp2},
                        {"Log2", &GraphTensor::log2},
                        {"Sqrt", &GraphTensor::sqrt},
                        {"Recip", &GraphTensor::reciprocal}};
  for (const auto& c : cases) {
    const auto from = next_index(g);
    // Each call adds exactly one node of the named kind, at the index that was the bound just
    // before the call.
    const auto r = (x.*c.op)();
    EXPECT_THAT(kinds_from(g, from), ElementsAre(c.name));
    EXPECT_EQ(r.id, from);
    EXPECT_EQ(g.get_sources(r.id), (std::vector<NodeIndex>{x.id}));
    // The result is contiguous: the broadcast dim gets a real stride.
    EXPECT_EQ(texts(r.shape.strides.span()), (std::vector<std::string>{"(z*2)", "z"})) << c.name;
    const std::string d = g.op_graph[r.id]->debug();
    // The debug text shows shape and strides still empty, and the recorded input shape is the
    // operand's broadcast view.
    EXPECT_THAT(d, HasSubstr("shape: [], strides: [], input_shape: " + x.shape.to_string())) << d;
  }
}

// Worked expansion: 3 - x is built as x * -1 and then + 3, hence Constant, Mul, Constant, Add. a /
// b is a times Recip(b).
TEST(FrontendComposite, NodeOrderOfExpansionsOnF32) {
  struct Case {
    const char* name;
    GraphTensor (*build)(const GraphTensor&);
    std::vector<std::string> kinds;
  };
  // ge and le go through LessThan, a Cast, a multiply and an add with constants, and a Cast back.
  // eq combines two LessThan results the same way. ne stops at the Add.
  const std::vector<Case> cases = {
      {"exp", [](const GraphTensor& x) { return x.exp(); }, {"Constant", "Mul", "Exp2"}},
      {"log", [](const GraphTensor& x) { return x.log(); }, {"Log2", "Constant", "Mul"}},
      {"neg", [](const GraphTensor& x) { return x.neg(); }, {"Constant", "Mul"}},
      {"x + v", [](const GraphTensor& x) { return x + 2.0f; }, {"Constant", "Add"}},
      {"x * v", [](const GraphTensor& x) { return x * 2.0f; }, {"Constant", "Mul"}},
      {"v - x", [](const GraphTensor& x) { return 3.0f - x; }, {"Constant", "Mul", "Constant", "Add"}},
      {"a - b", [](const GraphTensor& x) { return x - x; }, {"Constant", "Mul", "Add"}},
      {"a / b", [](const GraphTensor& x) { return x / x; }, {"Recip", "Mul"}},
      {"x / S", [](const GraphTensor& x) { return x / Expression(7); }, {"Iota", "Cast", "Recip", "Mul"}},
      {"lt", [](const GraphTensor& x) { return x.lt(x); }, {"LessThan"}},
      {"gt", [](const GraphTensor& x) { return x.gt(x); }, {"LessThan"}},
      {"ge", [](const GraphTensor& x) { return x.ge(x); },
       {"LessThan", "Cast", "Constant", "Mul", "Constant", "Add", "Cast"}},
      {"le", [](const GraphTensor& x) { return x.le(x); },
       {"LessThan", "Cast", "Constant", "Mul", "Constant", "Add", "Cast"}},
      {"eq", [](const GraphTensor& x) { return x.eq(x); },
       {"LessThan", "Cast", "LessThan", "Cast", "Add", "Constant", "Mul", "Constant", "Add", "Cast"}},
      {"ne", [](const GraphTensor& x) { return x.ne(x); }, {"LessThan", "Cast", "LessThan", "Cast", "Add"}},
  };
  for (const auto& c : cases) {
    Graph g;
    const auto x = g.named_tensor("", 3);
    const auto r = c.build(x);
    EXPECT_EQ(kinds_from(g, 1), c.kinds) << c.name;
    // Each composite returns the handle of the last node it added.
    EXPECT_EQ(r.id, next_index(g) - 1) << c.name;
    EXPECT_EQ(r.graph_ref, &g) << c.name;
  }
}

TEST(FrontendComposite, ResultDtypes) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  // Comparisons yield Bool stored in 8 bits. ne ends at an Add with no cast back, so it stays F32.
  EXPECT_EQ(x.lt(x).dtype, DType::Bool);
  EXPECT_EQ(x.lt(x).shape.element_stride_bits, 8u);
  EXPECT_EQ(x.gt(x).dtype, DType::Bool);
  EXPECT_EQ(x.ge(x).dtype, DType::Bool);
  EXPECT_EQ(x.le(x).dtype, DType::Bool);
  EXPECT_EQ(x.eq(x).dtype, DType::Bool);
  EXPECT_EQ(x.ne(x).dtype, DType::F32);
  EXPECT_EQ((x / Expression(2)).dtype, DType::F32);
}

TEST(FrontendComposite, ConstantValuesAndBits) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  const auto e = x.exp();
  const auto l = x.log();
  (void)e;
  (void)l;
  // Nodes: 0 input, 1 Constant(log2 e), 2 Mul, 3 Exp2, 4 Log2, 5 Constant(ln 2), 6 Mul.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(node<h::Constant>(g, 1).value), 0x3FB8AA3Bu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(node<h::Constant>(g, 5).value), 0x3F317218u);
  const auto n = x.neg();
  // neg adds a Constant and then a Mul, so its constant sits just before the result.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(node<h::Constant>(g, n.id - 1).value), 0xBF800000u);
  const auto s = 4.5f - x;  // Constant(-1), Mul, Constant(4.5), Add
  // 4.5 - x adds four nodes. That makes s.id - 3 the -1 constant and s.id - 1 the 4.5 constant.
  EXPECT_EQ(node<h::Constant>(g, s.id - 3).value, -1.0f);
  EXPECT_EQ(node<h::Constant>(g, s.id - 1).value, 4.5f);
}

TEST(FrontendComposite, BroadcastConstantIsSecondOperand) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  // The float becomes a Constant node that is broadcast to x's dims before the Add.
  const auto r = x + 2.0f;
  const auto& add = node<h::Add>(g, r.id);
  ASSERT_EQ(add.input_shapes.size(), 2u);
  // The first operand keeps x's shape. The second is the constant viewed as dims [3] with stride
  // 0, so one value serves every element.
  EXPECT_EQ(add.input_shapes[0], x.shape);
  EXPECT_EQ(texts(add.input_shapes[1].dims.span()), (std::vector<std::string>{"3"}));
  EXPECT_EQ(texts(add.input_shapes[1].strides.span()), (std::vector<std::string>{"0"}));
  // Sources follow operand order: x first, then the constant made just before the Add.
  EXPECT_EQ(g.get_sources(r.id), (std::vector<NodeIndex>{x.id, r.id - 1}));
  // shape, a_strides and b_strides stay empty on a node the front end has just built.
  EXPECT_TRUE(add.shape.empty());
  EXPECT_TRUE(add.a_strides.empty());
  EXPECT_TRUE(add.b_strides.empty());
}

TEST(FrontendComposite, ConstantForNonF32TensorIsCast) {
  Graph g;
  const auto x = g.named_tensor("", 3).cast(DType::F16);
  const auto from = next_index(g);
  // For an F16 tensor the float constant is cast to F16 before the Mul, so both operands have the
  // same dtype and the result is 16 bits wide.
  const auto r = x * 3.0f;
  EXPECT_THAT(kinds_from(g, from), ElementsAre("Constant", "Cast", "Mul"));
  EXPECT_EQ(node<h::Cast>(g, from + 1).dtype, DType::F16);
  EXPECT_EQ(r.dtype, DType::F16);
  EXPECT_EQ(r.shape.element_stride_bits, 16u);
}

TEST(FrontendComposite, DivisionBySymbolicSize) {
  Graph g;
  const auto x = g.named_tensor("", 3);
  // The divisor is a symbolic size n*2, so it has to be turned into a tensor node first.
  const Expression s = expr('n') * Expression(2);
  const auto r = x / s;
  const auto& iota = node<h::Iota>(g, 1);
  EXPECT_EQ(iota.expr, s);  // not simplified
  // Range 1 makes the Iota a single element that holds s, with no source nodes.
  EXPECT_TRUE(iota.range == 1);
  EXPECT_TRUE(g.get_sources(1).empty());
  EXPECT_EQ(node<h::Cast>(g, 2).dtype, DType::F32);
  // The Cast to F32 converts just that one element.
  EXPECT_TRUE(node<h::Cast>(g, 2).size == 1);
  const auto& recip = node<h::Recip>(g, 3);
  // The reciprocal is read broadcast to x's dims [3] with stride 0. The final Mul takes x and the
  // reciprocal, in that order.
  EXPECT_EQ(texts(recip.input_shape.dims.span()), (std::vector<std::string>{"3"}));
  EXPECT_EQ(texts(recip.input_shape.strides.span()), (std::vector<std::string>{"0"}));
  EXPECT_EQ(g.get_sources(r.id), (std::vector<NodeIndex>{x.id, 3}));
}

TEST(FrontendComposite, DtypeAndDimsChecks) {
  Graph g;
  const auto a = g.named_tensor("", 3);
  const auto b = g.named_tensor("", 4);
  const auto i = a.cast(DType::Int);
  const auto n = next_index(g);
  // Comparisons check dims first and print them in the message. The text says lt even for eq,
  // whose expansion starts with LessThan.
  EXPECT_THAT(panic_text([&] { a.lt(b); }), HasSubstr("Dims must match to lt tensors."));
  EXPECT_THAT(panic_text([&] { a.lt(b); }), HasSubstr("[3]"));
  EXPECT_THAT(panic_text([&] { a.lt(i); }), HasSubstr("Dtypes must match to compare tensors. Got F32 and Int"));
  EXPECT_THAT(panic_text([&] { a.eq(b); }), HasSubstr("Dims must match to lt tensors."));
  // Add and Mul check dtypes and list them in operand order.
  EXPECT_THAT(panic_text([&] { a + i; }), HasSubstr("Dtypes must match to add tensors. Got F32 and Int"));
  EXPECT_THAT(panic_text([&] { i * a; }), HasSubstr("Dtypes must match to multiply tensors. Got Int and F32"));
  EXPECT_EQ(next_index(g), n);  // no node before a check fails
  // Subtraction fails in its Add, after the negation's nodes (Constant,
  // Cast to Int, Mul) have been added.
  EXPECT_THAT(panic_text([&] { a - i; }), HasSubstr("Dtypes must match to add tensors. Got F32 and Int"));
  EXPECT_THAT(kinds_from(g, n), ElementsAre("Constant", "Cast", "Mul"));
  // Addition does not compare dims; the result takes the first operand's.
  const auto s = a + b;
  EXPECT_EQ(texts(s.shape.dims.span()), (std::vector<std::string>{"3"}));
}

TEST(FrontendMovement, ExpandRhs) {
  Graph g;
  const auto x = g.named_tensor("", 2);
  const auto from = next_index(g);
  // expand_rhs only changes the handle. No node is added, the new dims 3 and k get stride 0, and
  // the id stays x's.
  const auto e = x.expand_rhs(ShapeTracker{Expression(3), expr('k')});
  EXPECT_EQ(next_index(g), from);
  EXPECT_EQ(texts(e.shape.dims.span()), (std::vector<std::string>{"2", "3", "k"}));
  EXPECT_EQ(texts(e.shape.strides.span()), (std::vector<std::string>{"z", "0", "0"}));
  EXPECT_EQ(e.id, x.id);
  const std::vector<Expression> nine(9, Expression(1));
  // One dim plus nine makes ten, which is accepted.
  EXPECT_EQ(x.expand_rhs(nine).shape.dims.size(), 10u);
  const std::vector<Expression> ten(10, Expression(1));
  // Eleven dims exceed the shape's capacity and panic.
  EXPECT_THAT(panic_text([&] { x.expand_rhs(ten); }), HasSubstr("capacity"));
}

TEST(FrontendIota, GraphIota) {
  Graph g;
  // With dims 2 and 3 the Iota's range is 6, and the tensor's dtype is Int.
  const auto t = g.iota(expr('z') * Expression(2), {Expression(2), Expression(3)});
  const auto& iota = node<h::Iota>(g, t.id);
  EXPECT_EQ(iota.range.to_string(), "6");
  EXPECT_EQ(t.dtype, DType::Int);
  EXPECT_EQ(texts(t.shape.dims.span()), (std::vector<std::string>{"2", "3"}));
  // With no dims the range is 0 and the shape has no dims.
  const auto empty = g.iota(expr('z'), std::span<const Expression>{});
  EXPECT_TRUE(node<h::Iota>(g, empty.id).range == 0);
  EXPECT_TRUE(empty.shape.dims.empty());
}

// --- What the expansions compute (run on the native interpreter) ------------

TEST(FrontendValues, ArithmeticExpansions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // build receives both inputs. Cases that need only one operand ignore the second.
    GraphTensor (*build)(const GraphTensor&, const GraphTensor&);
    std::vector<float> a, b, want;
  };
  // With a = NaN and b = 1 every LessThan is false. So lt and gt read 0, while ge and le, built by
  // negating a LessThan, read 1.
  const std::vector<Case> cases = {
      {"a + b", [](const GraphTensor& a, const GraphTensor& b) { return a + b; }, {1, 2}, {10, 20}, {11, 22}},
      {"a - b", [](const GraphTensor& a, const GraphTensor& b) { return a - b; }, {1, 2}, {10, 20}, {-9, -18}},
      {"a * b", [](const GraphTensor& a, const GraphTensor& b) { return a * b; }, {3, 2}, {10, 20}, {30, 40}},
      {"a / b", [](const GraphTensor& a, const GraphTensor& b) { return a / b; }, {3, 1}, {2, 4}, {1.5f, 0.25f}},
      {"a + 2", [](const GraphTensor& a, const GraphTensor&) { return a + 2.0f; }, {1, -2}, {0, 0}, {3, 0}},
      {"5 - a", [](const GraphTensor& a, const GraphTensor&) { return 5.0f - a; }, {1, -2}, {0, 0}, {4, 7}},
      {"neg", [](const GraphTensor& a, const GraphTensor&) { return a.neg(); }, {1, -0.5f}, {0, 0}, {-1, 0.5f}},
      {"exp2", [](const GraphTensor& a, const GraphTensor&) { return a.exp2(); }, {3, -1}, {0, 0}, {8, 0.5f}},
      {"sqrt", [](const GraphTensor& a, const GraphTensor&) { return a.sqrt(); }, {9, 2.25f}, {0, 0}, {3, 1.5f}},
      {"lt", [](const GraphTensor& a, const GraphTensor& b) { return a.lt(b).cast(DType::F32); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {1, 0, 0, 0}},
      {"gt", [](const GraphTensor& a, const GraphTensor& b) { return a.gt(b).cast(DType::F32); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {0, 0, 1, 0}},
      {"ge", [](const GraphTensor& a, const GraphTensor& b) { return a.ge(b).cast(DType::F32); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {0, 1, 1, 1}},
      {"le", [](const GraphTensor& a, const GraphTensor& b) { return a.le(b).cast(DType::F32); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {1, 1, 0, 1}},
      // Neither value is less than the other with a NaN: eq is true, ne 0.
      {"eq", [](const GraphTensor& a, const GraphTensor& b) { return a.eq(b).cast(DType::F32); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {0, 1, 0, 1}},
      {"ne", [](const GraphTensor& a, const GraphTensor& b) { return a.ne(b); },
       {1, 2, 3, nan}, {2, 2, 2, 1}, {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    Graph g;
    // Each input is one-dimensional, with as many elements as its data vector.
    const auto a = g.named_tensor("", c.a.size());
    const auto b = g.named_tensor("", c.b.size());
    const auto r = c.build(a, b);
    // run_graph feeds each input its values and returns the elements of r as floats.
    EXPECT_EQ(korvane_test::run_graph(g, {{a, c.a}, {b, c.b}}, r), c.want) << c.name;
  }
}

TEST(FrontendValues, ExpLogAndSymbolicDivision) {
  Graph g;
  const auto x = g.named_tensor("", 2);
  const auto r = x.exp();
  // exp is expanded through Exp2 with a multiplied constant, so e^1 is only checked within 1e-5.
  const auto got = korvane_test::run_graph(g, {{x, {0.0f, 1.0f}}}, r);
  EXPECT_FLOAT_EQ(got[0], 1.0f);
  EXPECT_NEAR(got[1], 2.7182817f, 1e-5);

  Graph g2;
  const auto y = g2.named_tensor("", 2);
  // log is Log2 times a constant. ln 8 is checked within 1e-5 and ln 1 exactly.
  const auto l = korvane_test::run_graph(g2, {{y, {1.0f, 8.0f}}}, y.log());
  EXPECT_FLOAT_EQ(l[0], 0.0f);
  EXPECT_NEAR(l[1], 2.0794415f, 1e-5);

  Graph g3;
  const auto w = g3.named_tensor("", 2);
  // x / 3 is x * (1/3) rounded twice.
  const auto d = korvane_test::run_graph(g3, {{w, {3.0f, 6.0f}}}, w / Expression(3));
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(d, (std::vector<float>{3.0f * third, 6.0f * third}));
}

}  // namespace
