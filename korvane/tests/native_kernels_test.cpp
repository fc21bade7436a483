// The native kernels of the primitive operator kinds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/hlir/float16.hpp"
#include "korvane/hlir/ops.hpp"
#include "test_support.hpp"

namespace {

using dorvik_error::Panic;
using korvane::dtype::DType;
using korvane::hlir::BFloat16;
using korvane::hlir::Half;
using korvane::hlir::NativeData;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using ::testing::HasSubstr;
namespace h = korvane::hlir;

using korvane_test::panic_text;

// Checks the native interpreter kernels of the primitive operators by building each operator by
// hand, running it on small NativeData buffers and comparing the result, or the text of the panic
// it raises, with exact expected values. Every index and stride is an Expression in the variable
// z, which each kernel evaluates per output position, or per reduction step, to find the buffer
// element it reads. The helpers below fill in an operator's shape and stride fields and then call
// execute, so each test sets only the layout it cares about. Integer wrapping, signed zeros, NaN
// ordering and sixteen-bit rounding are pinned down element by element.
const Expression z = expr('z');
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Exprs = std::vector<Expression>;

// Takes operands as pointers in operand order; the dyn map binds symbolic variables such as 'n'
// and defaults to empty, so an unbound variable panics.
NativeData run(const h::NativeOp& op, std::vector<const NativeData*> inputs, const DynMap& dyn = {}) {
  return op.execute(std::move(inputs), dyn);
}

// Builds a binary kernel whose output has the given shape; a_strides and b_strides map each
// dimension's index to an offset in each operand, and the per-dimension offsets are summed.
template <typename K>
K binary(Exprs shape, Exprs a, Exprs b) {
  K k;
  k.shape = std::move(shape);
  k.a_strides = std::move(a);
  k.b_strides = std::move(b);
  return k;
}

// Copies out the F32 element vector by dereferencing as_f32, so single elements can be checked
// with isnan or signbit where equality cannot express the check.
std::vector<float> f32s(const NativeData& d) { return *d.as_f32(); }

// --- Binary arithmetic ---------------------------------------------------------

TEST(NativeBinary, MixedVariantsReadBInAsType) {
  // A zero stride for b broadcasts its single element: every position reads b[0] = 10, converted
  // to F32 and added to 1, 2 and 3.
  const auto add = binary<h::Add>({3}, {z}, {Expression(0)});
  const NativeData a = NativeData::f32s({1, 2, 3});
  const NativeData b = NativeData::ints({10});
  EXPECT_EQ(run(add, {&a, &b}), NativeData::f32s({11, 12, 13}));

  const auto one = binary<h::Add>({1}, {z}, {z});
  const NativeData i7 = NativeData::ints({7});
  const NativeData f29 = NativeData::f32s({2.9f});
  EXPECT_EQ(run(one, {&i7, &f29}), NativeData::ints({9}));  // b truncated to 2

  const NativeData max = NativeData::ints({2147483647});
  const NativeData i1 = NativeData::ints({1});
  // The Int kernel wraps on overflow: 2147483647 + 1 gives the lowest 32-bit value instead of
  // panicking.
  EXPECT_EQ(run(one, {&max, &i1}), NativeData::ints({-2147483647 - 1}));
  const auto mul = binary<h::Mul>({1}, {z}, {z});
  const NativeData big = NativeData::ints({65536});
  // 65536 * 65536 = 2^32, which wraps to exactly 0 in 32 bits.
  EXPECT_EQ(run(mul, {&big, &big}), NativeData::ints({0}));

  // A Bool second operand reads as 1 or 0.
  const NativeData t = NativeData::bools({true, false, true});
  EXPECT_EQ(run(binary<h::Add>({3}, {z}, {z}), {&a, &t}), NativeData::f32s({2, 2, 4}));
}

// A Bool first operand is rejected for arithmetic, whereas a Bool second operand is accepted.
TEST(NativeBinary, BoolFirstOperandFails) {
  const NativeData t = NativeData::bools({true});
  const NativeData f = NativeData::f32s({1});
  EXPECT_EQ(panic_text([&] { run(binary<h::Add>({1}, {z}, {z}), {&t, &f}); }),
            "Cannot add Bool tensors, cast to F32 first");
  EXPECT_EQ(panic_text([&] { run(binary<h::Mul>({1}, {z}, {z}), {&t, &f}); }),
            "Cannot multiply Bool tensors, cast to F32 first");
  EXPECT_EQ(panic_text([&] { run(binary<h::Mod>({1}, {z}, {z}), {&t, &f}); }), "Cannot mod Bool tensors");
  // Also over an empty shape, before any element is read.
  EXPECT_EQ(panic_text([&] { run(binary<h::Add>({0}, {z}, {z}), {&t, &f}); }),
            "Cannot add Bool tensors, cast to F32 first");
}

TEST(NativeBinary, HalfPrecisionRoundsEachElement) {
  // 1 + 2^-11 is a tie between 1 and the next half: even (1.0) is kept.
  const auto add = binary<h::Add>({2}, {z}, {z});
  // The sums are done with the F32 operand and rounded to the first operand's sixteen-bit type for
  // each element separately, not once over the buffer.
  const NativeData a = NativeData::f16s({Half{0x3C00}, Half{0x3C00}});
  const NativeData b = NativeData::f32s({std::ldexp(1.0f, -11), std::ldexp(3.0f, -11)});
  EXPECT_EQ(run(add, {&a, &b}), NativeData::f16s({Half{0x3C00}, Half{0x3C02}}));
  const auto mul = binary<h::Mul>({1}, {z}, {z});
  const NativeData c = NativeData::bf16s({BFloat16{0x3F81}});  // 1.0078125
  const NativeData d = NativeData::bf16s({BFloat16{0x4000}});  // 2
  // 1.0078125 * 2 = 2.015625, which bfloat16 holds exactly, so this case checks the plain product
  // with no rounding change.
  EXPECT_EQ(run(mul, {&c, &d}), NativeData::bf16s({BFloat16{0x4001}}));
}

// Float remainders take the sign of the dividend, so 5.5 % -2 = 1.5 and -5.5 % 2 = -1.5, and a
// zero divisor gives NaN rather than a panic.
TEST(NativeBinary, Remainders) {
  const auto mod = binary<h::Mod>({1}, {z}, {z});
  struct Case {
    float x, y, want;
  };
  for (const Case& c : {Case{5.5f, -2, 1.5f}, Case{-5.5f, 2, -1.5f}, Case{7, 7, 0}}) {
    const NativeData a = NativeData::f32s({c.x});
    const NativeData b = NativeData::f32s({c.y});
    EXPECT_EQ(f32s(run(mod, {&a, &b}))[0], c.want) << c.x << " % " << c.y;
  }
  const NativeData x = NativeData::f32s({1});
  const NativeData zero = NativeData::f32s({0});
  EXPECT_TRUE(std::isnan(f32s(run(mod, {&x, &zero}))[0]));

  const NativeData m7 = NativeData::ints({-7});
  const NativeData i2 = NativeData::ints({2});
  // Integer remainder truncates toward zero, so -7 % 2 is -1; a zero divisor and lowest % -1 both
  // panic instead of wrapping.
  EXPECT_EQ(run(mod, {&m7, &i2}), NativeData::ints({-1}));
  const NativeData i7 = NativeData::ints({7});
  const NativeData i0 = NativeData::ints({0});
  EXPECT_THAT(panic_text([&] { run(mod, {&i7, &i0}); }), HasSubstr("remainder with a divisor of zero"));
  const NativeData lowest = NativeData::ints({-2147483647 - 1});
  const NativeData m1 = NativeData::ints({-1});
  EXPECT_THAT(panic_text([&] { run(mod, {&lowest, &m1}); }), HasSubstr("remainder with overflow"));
}

TEST(NativeBinary, OffsetsOutsideTheBuffers) {
  const NativeData a = NativeData::f32s({1, 2, 3});
  const NativeData b = NativeData::f32s({1, 2, 3});
  // With stride z*2 over shape [3] the offsets are 0, 2 and 4, and 4 is past a.len = 3; the
  // message lists the failing index, the length, the shape and b's or a's strides.
  EXPECT_EQ(panic_text([&] { run(binary<h::Add>({3}, {z * Expression(2)}, {z}), {&a, &b}); }),
            "bin_fn: a index 4 out of bounds (a.len=3), shape=[3], strides=[(z*2)]");
  const NativeData one = NativeData::ints({1});
  // At position (1, 0), b's strides give 1 + 0 = 1 against a one-element b, while a's strides give
  // 1, which fits; so b is reported.
  EXPECT_EQ(panic_text([&] { run(binary<h::Mul>({2, 1}, {z, Expression(0)}, {z, z}), {&a, &one}); }),
            "bin_fn: b index 1 out of bounds (b.len=1), shape=[2, 1], strides=[z, z]");
  // Too few operands.
  EXPECT_EQ(panic_text([&] { run(binary<h::Add>({1}, {z}, {z}), {&a}); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_text([&] { run(binary<h::Add>({1}, {z}, {z}), {}); }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(NativeBinary, StopsWhenEitherIteratorEnds) {
  // The result has one element per position of the shape.
  const NativeData a = NativeData::f32s({1, 2, 3, 4, 5, 6});
  const NativeData b = NativeData::f32s({10, 20, 30});
  // Position (i, j) reads a[3i + j] and b[j], so b's row is added to each row of a: 1+10, 2+20,
  // 3+30, then 4+10, 5+20, 6+30.
  EXPECT_EQ(run(binary<h::Add>({2, 3}, {z * Expression(3), z}, {Expression(0), z}), {&a, &b}),
            NativeData::f32s({11, 22, 33, 14, 25, 36}));
}

TEST(NativeCompare, LessThan) {
  const auto lt = binary<h::LessThan>({3}, {z}, {z});
  const NativeData a = NativeData::f32s({kNaN, 1, 3});
  const NativeData b = NativeData::f32s({1, kNaN, 3.5f});
  // Any comparison with NaN is false, on either side.
  EXPECT_EQ(run(lt, {&a, &b}), NativeData::bools({false, false, true}));
  const NativeData i = NativeData::ints({3});
  const NativeData f = NativeData::f32s({3.5f});
  // Unlike addition, b is not truncated to Int here: 3 < 3 would be false, but the result is true.
  EXPECT_EQ(run(binary<h::LessThan>({1}, {z}, {z}), {&i, &f}), NativeData::bools({true}));
  const NativeData t = NativeData::bools({false});
  // A Bool first operand is allowed for comparison, reading false as 0, so 0 < 3 holds.
  EXPECT_EQ(run(binary<h::LessThan>({1}, {z}, {z}), {&t, &i}), NativeData::bools({true}));
  // Running past a one-element buffer in a comparison gives the generic index message, not a
  // bin_fn message.
  EXPECT_EQ(panic_text([&] { run(binary<h::LessThan>({2}, {z}, {z}), {&i, &f}); }),
            "index out of bounds: the len is 1 but the index is 1");
}

// --- Unary -----------------------------------------------------------------------

template <typename K>
K unary(Exprs shape, Exprs strides) {
  // Builds a unary kernel with one stride expression per output dimension.
  K k;
  k.shape = std::move(shape);
  k.strides = std::move(strides);
  return k;
}

TEST(NativeUnary, Functions) {
  const NativeData x = NativeData::f32s({4, -0.0f, 0.25f});
  EXPECT_EQ(run(unary<h::Sqrt>({1}, {z}), {&x}), NativeData::f32s({2}));
  // Recip and Log2 of -0.0 both give negative infinity, and Log2 of 0.25 is -2.
  EXPECT_EQ(run(unary<h::Recip>({3}, {z}), {&x}), NativeData::f32s({0.25f, -kInf, 4}));
  EXPECT_EQ(run(unary<h::Log2>({3}, {z}), {&x}), NativeData::f32s({2, -kInf, -2}));
  EXPECT_EQ(run(unary<h::Exp2>({1}, {z}), {&x}), NativeData::f32s({16}));
  // The stride z + 1 shifts the read by one, so this reads x[1] = -0.0, and sin keeps the negative
  // zero.
  EXPECT_EQ(run(unary<h::Sin>({1}, {z + Expression(1)}), {&x}), NativeData::f32s({-0.0f}));
  // Strided reads: every element twice.
  EXPECT_EQ(run(unary<h::Sqrt>({2, 2}, {z, Expression(0)}), {&x}), NativeData::f32s({2, 2, 0, 0}));
  const NativeData neg = NativeData::f32s({-1});
  // The square root and base-two log of a negative number give NaN, not a panic.
  EXPECT_TRUE(std::isnan(f32s(run(unary<h::Sqrt>({1}, {z}), {&neg}))[0]));
  EXPECT_TRUE(std::isnan(f32s(run(unary<h::Log2>({1}, {z}), {&neg}))[0]));
}

TEST(NativeUnary, SixteenBitVariantsRoundBack) {
  const NativeData bf = NativeData::bf16s({BFloat16{0x3F80}});
  // The sixteen-bit kernels widen the value, apply the function and round the result back to the
  // input's type.
  EXPECT_EQ(run(unary<h::Exp2>({1}, {z}), {&bf}), NativeData::bf16s({BFloat16{0x4000}}));
  const NativeData hf = NativeData::f16s({Half{0x4000}});  // 2
  // sqrt(2) = 1.41421356 -> binary16 0x3DA8
  EXPECT_EQ(run(unary<h::Sqrt>({1}, {z}), {&hf}), NativeData::f16s({Half{0x3DA8}}));
}

TEST(NativeUnary, Failures) {
  const NativeData i = NativeData::ints({4});
  const NativeData b = NativeData::bools({true});
  // Only floating types have unary kernels; Int and Bool operands panic with their type named.
  EXPECT_EQ(panic_text([&] { run(unary<h::Sqrt>({1}, {z}), {&i}); }), "not implemented for int");
  EXPECT_EQ(panic_text([&] { run(unary<h::Exp2>({1}, {z}), {&b}); }), "not implemented for bool");
  const NativeData x = NativeData::f32s({1});
  // Two positions with stride z need two elements, so the second read past a one-element buffer
  // panics.
  EXPECT_EQ(panic_text([&] { run(unary<h::Recip>({2}, {z}), {&x}); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_text([&] { run(unary<h::Recip>({1}, {z}), {}); }),
            "index out of bounds: the len is 0 but the index is 0");
}

// --- Reductions --------------------------------------------------------------------

template <typename K>
K reduction(Exprs shape, Exprs strides, Expression iters, Expression iter_stride) {
  // Builds a reduction: shape and strides place each output's first element, iters counts the
  // reduced steps and iter_stride gives the offset of step z from that start.
  K k;
  k.shape = std::move(shape);
  k.strides = std::move(strides);
  k.iters = iters;
  k.iter_stride = iter_stride;
  return k;
}

TEST(NativeReduce, Sums) {
  // An empty output shape yields one output; with iter_stride z it reduces the first n consecutive
  // elements.
  const auto sum_all = [](std::size_t n) { return reduction<h::SumReduce>({}, {}, Expression(n), z); };
  const NativeData x = NativeData::f32s({0.1f, 0.2f, 0.3f});
  // Accumulation is sequential from the first element, so the expected value repeats that exact
  // order of float additions.
  EXPECT_EQ(run(sum_all(3), {&x}), NativeData::f32s({(0.1f + 0.2f) + 0.3f}));
  const auto empty = f32s(run(sum_all(0), {&x}));
  ASSERT_EQ(empty.size(), 1u);
  // Zero iterations give negative zero, which points to a -0.0 starting value; the next check
  // agrees, since -0 + -0 stays -0 only when started there.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(empty[0]), 0x80000000u);  // -0.0
  const NativeData zeros = NativeData::f32s({-0.0f, -0.0f});
  EXPECT_TRUE(std::signbit(f32s(run(sum_all(2), {&zeros}))[0]));
  // Every output position: rows of a 2 x 3 matrix.
  const NativeData m = NativeData::f32s({1, 2, 3, 4, 5, 6});
  // Output i starts at 3i and adds three consecutive elements, giving row sums 1+2+3 = 6 and 4+5+6
  // = 15.
  EXPECT_EQ(run(reduction<h::SumReduce>({2}, {z * Expression(3)}, Expression(3), z), {&m}),
            NativeData::f32s({6, 15}));
  // Output i starts at i and steps by 3 twice, giving column sums 1+4 = 5, 2+5 = 7 and 3+6 = 9.
  EXPECT_EQ(run(reduction<h::SumReduce>({3}, {z}, Expression(2), z * Expression(3)), {&m}),
            NativeData::f32s({5, 7, 9}));
  // Binary16 sums are accumulated in single precision and rounded once.
  const NativeData hf = NativeData::f16s({Half{0x3C00}, Half{0x1000}, Half{0x1000}});
  EXPECT_EQ(run(sum_all(3), {&hf}), NativeData::f16s({Half{0x3C01}}));
  EXPECT_EQ(run(sum_all(0), {&hf}), NativeData::f16s({Half{0x8000}}));
  const NativeData bf = NativeData::bf16s({BFloat16{0x3F80}, BFloat16{0x3F80}});
  EXPECT_EQ(run(sum_all(2), {&bf}), NativeData::bf16s({BFloat16{0x4000}}));
  const NativeData ints = NativeData::ints({2147483647, 2});
  // Int sums wrap like Int addition: 2147483647 + 2 gives -2147483647.
  EXPECT_EQ(run(sum_all(2), {&ints}), NativeData::ints({-2147483647}));
  // An empty Int sum is plain 0.
  EXPECT_EQ(run(sum_all(0), {&ints}), NativeData::ints({0}));
}

// Max uses a total order over floats: positive NaN ranks above every number, negative NaN below
// negative infinity, and +0 above -0.
TEST(NativeReduce, Maxima) {
  const auto max_all = [](std::size_t n) { return reduction<h::MaxReduce>({}, {}, Expression(n), z); };
  const NativeData with_nan = NativeData::f32s({1, kNaN, 3});
  const float m = f32s(run(max_all(3), {&with_nan}))[0];
  EXPECT_TRUE(std::isnan(m));
  EXPECT_FALSE(std::signbit(m));
  const NativeData zeros = NativeData::f32s({-0.0f, 0.0f});
  // The +0 result is checked with both input orders, so the choice does not depend on which zero
  // comes first.
  EXPECT_FALSE(std::signbit(f32s(run(max_all(2), {&zeros}))[0]));
  const NativeData zeros_rev = NativeData::f32s({0.0f, -0.0f});
  EXPECT_FALSE(std::signbit(f32s(run(max_all(2), {&zeros_rev}))[0]));
  const NativeData empty_axis = NativeData::f32s({5});
  const float e = f32s(run(max_all(0), {&empty_axis}))[0];
  // An empty max gives +0.0; nonempty results come from the elements alone, as the all-negative
  // Int case further down shows.
  EXPECT_EQ(e, 0.0f);
  EXPECT_FALSE(std::signbit(e));
  // A negative NaN is the result only when every element is one.
  const float neg_nan = -kNaN;
  const NativeData negs = NativeData::f32s({neg_nan, -kInf});
  // The negative NaN ranks below negative infinity, so infinity wins.
  EXPECT_EQ(f32s(run(max_all(2), {&negs}))[0], -kInf);
  const NativeData all_neg_nan = NativeData::f32s({neg_nan});
  EXPECT_TRUE(std::signbit(f32s(run(max_all(1), {&all_neg_nan}))[0]));
  // Sixteen-bit patterns use the same total order without conversion.
  const NativeData hf = NativeData::f16s({Half{0xBC00}, Half{0x3C00}, Half{0xFE00}});
  // The patterns are compared in that order directly, without widening to F32; the first pattern
  // listed at 273 ranks highest and is returned unchanged.
  EXPECT_EQ(run(max_all(3), {&hf}), NativeData::f16s({Half{0x3C00}}));
  EXPECT_EQ(run(max_all(0), {&hf}), NativeData::f16s({Half{0x0000}}));
  const NativeData bf = NativeData::bf16s({BFloat16{0x7FC0}, BFloat16{0x3F80}});
  EXPECT_EQ(run(max_all(2), {&bf}), NativeData::bf16s({BFloat16{0x7FC0}}));
  const NativeData ints = NativeData::ints({-5, -2, -9});
  // The Int maximum of all-negative values is the largest element, -2.
  EXPECT_EQ(run(max_all(3), {&ints}), NativeData::ints({-2}));
}

TEST(NativeReduce, Failures) {
  const NativeData b = NativeData::bools({true});
  // Both reductions reject Bool operands, with messages that differ by operation.
  EXPECT_EQ(panic_text([&] { run(reduction<h::SumReduce>({}, {}, Expression(1), z), {&b}); }),
            "Cannot sum Bool tensors, cast to F32 first");
  EXPECT_EQ(panic_text([&] { run(reduction<h::MaxReduce>({}, {}, Expression(1), z), {&b}); }),
            "Cannot max-reduce Bool tensors");
  const NativeData x = NativeData::f32s({1});
  // A symbolic iteration count must be bound in the dyn map; binding n to 1 in the next call makes
  // the same reduction succeed.
  EXPECT_THAT(panic_text([&] { run(reduction<h::SumReduce>({}, {}, expr('n'), z), {&x}); }),
              HasSubstr("absent value"));
  EXPECT_EQ(run(reduction<h::SumReduce>({}, {}, expr('n'), z), {&x}, {{'n', 1}}), NativeData::f32s({1}));
  // Two iterations over a one-element buffer fail on the read of step 1.
  EXPECT_EQ(panic_text([&] { run(reduction<h::SumReduce>({}, {}, Expression(2), z), {&x}); }),
            "index out of bounds: the len is 1 but the index is 1");
}

// --- Gather and scatter --------------------------------------------------------------

h::Gather gather_op(Exprs index_shape, Exprs index_strides, Exprs data_shape, Exprs data_strides) {
  // Builds a gather: one output per index position, where each index is a logical element number
  // into data, placed by data_strides.
  h::Gather g;
  g.index_shape = std::move(index_shape);
  g.index_strides = std::move(index_strides);
  g.data_shape = std::move(data_shape);
  g.data_strides = std::move(data_strides);
  return g;
}

TEST(NativeGather, ReadsDataAtIndexes) {
  const auto g = gather_op({2}, {z}, {3}, {z});
  const NativeData idx = NativeData::ints({2, 0});
  const NativeData data = NativeData::f32s({5, 6, 7});
  EXPECT_EQ(run(g, {&idx, &data}), NativeData::f32s({7, 5}));
  // Logical element numbers go through the data's strides (reversed here).
  const auto rev = gather_op({2}, {z}, {3}, {Expression(2) - z});
  // With data strides 2 - z, logical element 2 maps to offset 0 and logical 0 to offset 2, so the
  // indexes {2, 0} read 5 then 7.
  EXPECT_EQ(run(rev, {&idx, &data}), NativeData::f32s({5, 7}));
  const NativeData flags = NativeData::bools({true, false, true});
  // Bool data is gathered too, taking flags[2] and flags[0].
  EXPECT_EQ(run(g, {&idx, &flags}), NativeData::bools({true, true}));
  const NativeData neg = NativeData::ints({-1});
  EXPECT_EQ(panic_text([&] { run(gather_op({1}, {z}, {3}, {z}), {&neg, &data}); }),
            "index out of bounds: the len is 3 but the index is 4294967295");
  const NativeData fidx = NativeData::f32s({0});
  EXPECT_EQ(panic_text([&] { run(gather_op({1}, {z}, {3}, {z}), {&fidx, &data}); }), "indexes must be int!");
}

h::Scatter scatter_op(std::size_t dest, std::size_t n) {
  // Builds a one-dimensional scatter in which destination, index and source all use stride z.
  h::Scatter s;
  s.dest_shape = {Expression(dest)};
  s.dest_strides = {z};
  s.index_shape = {Expression(n)};
  s.index_strides = {z};
  s.src_strides = {z};
  return s;
}

TEST(NativeScatter, WritesSourceAtIndexes) {
  const NativeData dest = NativeData::f32s({0, 0, 0});
  const NativeData src = NativeData::f32s({8, 9});
  const NativeData skip = NativeData::ints({1, 5});
  // Index 5 is outside a three-element destination and is skipped without a panic, so only 8
  // lands, at position 1.
  EXPECT_EQ(run(scatter_op(3, 2), {&dest, &skip, &src}), NativeData::f32s({0, 8, 0}));
  const NativeData twice = NativeData::ints({2, 2});
  // With a duplicate index the later source element wins, so 9 ends up at position 2.
  EXPECT_EQ(run(scatter_op(3, 2), {&dest, &twice, &src}), NativeData::f32s({0, 0, 9}));
  const NativeData neg = NativeData::ints({-1, 0});
  // A negative index is skipped like an out-of-range one, leaving only 9 written, at position 0.
  EXPECT_EQ(run(scatter_op(3, 2), {&dest, &neg, &src}), NativeData::f32s({9, 0, 0}));
  const NativeData fidx = NativeData::f32s({0, 1});
  EXPECT_EQ(panic_text([&] { run(scatter_op(3, 2), {&dest, &fidx, &src}); }), "indexes must be int!");
  const NativeData isrc = NativeData::ints({8, 9});
  // Integer source data into an F32 destination is refused rather than converted.
  EXPECT_EQ(panic_text([&] { run(scatter_op(3, 2), {&dest, &skip, &isrc}); }), "dest and src must have the same dtype!");
}

// --- Cast, Iota, Constant, Input, Output -------------------------------------------

TEST(NativeCast, Conversions) {
  const NativeData x = NativeData::f32s({-1.5f, 1e10f, kNaN});
  // F32 to Int truncates toward zero, saturates 1e10 to the largest Int and maps NaN to 0.
  EXPECT_EQ(run(h::Cast(Expression(99), DType::Int), {&x}), NativeData::ints({-1, 2147483647, 0}));
  const NativeData y = NativeData::f32s({-0.0f, kNaN, 0.5f});
  // Casting to Bool tests for nonzero: -0.0 is false, while NaN and 0.5 are true.
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Bool), {&y}), NativeData::bools({false, true, true}));
  EXPECT_EQ(run(h::Cast(Expression(1), DType::F16), {&y}),
            NativeData::f16s({Half{0x8000}, Half{0x7E00}, Half{0x3800}}));
  const NativeData hf = NativeData::f16s({Half{0x8000}, Half{0x0001}, Half{0x3C00}});
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Bool), {&hf}), NativeData::bools({false, true, true}));
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Bf16), {&hf}),
            NativeData::bf16s({BFloat16{0x8000}, BFloat16{0x3380}, BFloat16{0x3F80}}));
  const NativeData ints = NativeData::ints({0, -3});
  EXPECT_EQ(run(h::Cast(Expression(1), DType::F32), {&ints}), NativeData::f32s({0, -3}));
  // Int to Bool is also a nonzero test, so -3 becomes true.
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Bool), {&ints}), NativeData::bools({false, true}));
  const NativeData flags = NativeData::bools({true, false});
  EXPECT_EQ(run(h::Cast(Expression(1), DType::F16), {&flags}), NativeData::f16s({Half{0x3C00}, Half{0}}));
  // Bool to Int and F16 gives 1 or 0, and Bool to Bool returns the data unchanged.
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Int), {&flags}), NativeData::ints({1, 0}));
  EXPECT_EQ(run(h::Cast(Expression(1), DType::Bool), {&flags}), flags);
  const NativeData bf = NativeData::bf16s({BFloat16{0x7F81}});
  // The widened value is compared by bit pattern, since NaN never compares equal as a float.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f32s(run(h::Cast(Expression(1), DType::F32), {&bf}))[0]), 0x7FC10000u);
}

// The target type is checked before any operand is read: unsupported targets panic with no
// operands given, while F32 gets as far as reading the missing operand.
TEST(NativeCast, UnsupportedTargetFailsBeforeReadingOperands) {
  EXPECT_EQ(panic_text([] { run(h::Cast(Expression(1), DType::F64), {}); }),
            "not implemented: Cast to F64 is not yet supported in native interpreter");
  EXPECT_EQ(panic_text([] { run(h::Cast(Expression(1), DType::I8), {}); }),
            "not implemented: Cast to I8 is not yet supported in native interpreter");
  EXPECT_THAT(panic_text([] { run(h::Cast(Expression(1), DType::F32), {}); }), HasSubstr("index out of bounds"));
}

TEST(NativeIotaConstant, Values) {
  // Iota evaluates its first expression at z = 0 through count - 1, here 0, 2, 4 for z*2 and count
  // 3.
  EXPECT_EQ(run(h::Iota(z * Expression(2), Expression(3)), {}), NativeData::ints({0, 2, 4}));
  EXPECT_EQ(run(h::Iota(z, Expression(0)), {}), NativeData::ints({}));
  // Both the value expression and the count may use dyn variables: count n = 2 and offset k = 10
  // give 10, 11.
  EXPECT_EQ(run(h::Iota(z + expr('k'), expr('n')), {}, {{'n', 2}, {'k', 10}}), NativeData::ints({10, 11}));
  EXPECT_EQ(run(h::Iota(z - Expression(1), Expression(1)), {}), NativeData::ints({-1}));
  EXPECT_THAT(panic_text([] { run(h::Iota(z, expr('n')), {}); }), HasSubstr("absent value"));
  const NativeData ignored = NativeData::ints({1});
  EXPECT_EQ(run(h::Constant(2.5f), {}), NativeData::f32s({2.5f}));
  // Constant ignores any operands and always yields its single F32 value.
  EXPECT_EQ(run(h::Constant(2.5f), {&ignored, &ignored}), NativeData::f32s({2.5f}));
  // Input and Output have no native kernel; executing either panics.
  EXPECT_EQ(panic_text([] { run(h::Input(), {}); }), "not implemented");
  EXPECT_EQ(panic_text([] { run(h::Output(), {}); }), "not implemented");
}

}  // namespace
