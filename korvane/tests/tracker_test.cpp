/*
 * Tests of the shape tracker: row-major strides written as unfolded products of the variable z,
 * the ten-dim limit, the debug text, adding and removing dims and the order of their failure
 * checks, element counts, contiguous copies, size and axis conversions, and the offset expression
 * that flatten_strides builds from dims and strides. Each test compares printed forms or evaluated
 * values, so a case reads as the expression text it expects.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/dtype.hpp"
#include "korvane/shape/tracker.hpp"

namespace {

using korvane::shape::ShapeTracker;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;
using korvane::shape::expression::Tag;
using korvane::shape::expression::Term;
using dorvik_error::Panic;

// Stride texts are written in z, and the symbolic offset test binds z to the flat index.
const Expression z = expr('z');

// Printing each expression lets the cases state expected strides as text such as "(z*3)".
std::vector<std::string> texts(std::span<const Expression> list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.to_string());
  return out;
}

// Numbered dims starting at 2, so none is a zero or one dim; for example, dims_of(3) gives 2, 3,
// 4.
std::vector<Expression> dims_of(std::size_t n) {
  std::vector<Expression> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(i + 2);
  return out;
}

TEST(ShapeTrackerNew, RowMajorStrides) {
  struct Case {
    const char* name;
    ShapeTracker t;
    std::vector<std::string> dims;
    std::vector<std::string> strides;
  };
  const Expression a = expr('a'), b = expr('b'), c = expr('c');
  // A dim of 1 takes the same stride as the dim after it, and the stride in front of a zero dim
  // reads plain 0, as in [3, 0, 2].
  const std::vector<Case> cases = {
      {"empty", ShapeTracker(), {}, {}},
      {"number 5", ShapeTracker(std::size_t{5}), {"5"}, {"z"}},
      {"[2, 3]", ShapeTracker{2, 3}, {"2", "3"}, {"(z*3)", "z"}},
      {"[2, 3, 4]", ShapeTracker{2, 3, 4}, {"2", "3", "4"}, {"((z*4)*3)", "(z*4)", "z"}},
      {"[4, 1, 3]", ShapeTracker{4, 1, 3}, {"4", "1", "3"}, {"(z*3)", "(z*3)", "z"}},
      {"[3, 0, 2]", ShapeTracker{3, 0, 2}, {"3", "0", "2"}, {"0", "(z*2)", "z"}},
      {"[a, b, c]", ShapeTracker{a, b, c}, {"a", "b", "c"}, {"((z*c)*b)", "(z*c)", "z"}},
      {"numbers list", ShapeTracker(std::vector<std::size_t>{6, 7}), {"6", "7"}, {"(z*7)", "z"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(texts(k.t.dims), k.dims) << k.name;
    EXPECT_EQ(texts(k.t.strides), k.strides) << k.name;
    // Every constructor gives the default element width of 32 bits.
    EXPECT_EQ(k.t.element_stride_bits, 32u) << k.name;
  }
  // The first stride of [2, 3, 4] is the unfolded list z*4*3, not z*12.
  const ShapeTracker t{2, 3, 4};
  EXPECT_EQ(t.strides[0], Expression::intern({Term::num(3), Term::num(4), Term::var('z'), Term::op(Tag::TMul),
                                              Term::op(Tag::TMul)}));
  DynMap at1 = {{'z', 1}};
  // With z bound to 1 the strides read as element counts: 3*4 = 12, then 4, then 1.
  EXPECT_EQ(t.strides[0].exec(at1), 12u);
  EXPECT_EQ(t.strides[1].exec(at1), 4u);
  EXPECT_EQ(t.strides[2].exec(at1), 1u);
}

TEST(ShapeTrackerNew, AtMostTenDims) {
  EXPECT_EQ(ShapeTracker(std::span<const Expression>(dims_of(10))).dims.size(), 10u);
  EXPECT_THROW(ShapeTracker(std::span<const Expression>(dims_of(11))), Panic);
}

TEST(ShapeTrackerText, DebugForm) {
  EXPECT_EQ(ShapeTracker({2, 3}).to_string(),
            "ShapeTracker { dims: [2, 3], strides: [(z*3), z], element_stride_bits: 32 }");
  EXPECT_EQ(fmt::format("{}", ShapeTracker()), "ShapeTracker { dims: [], strides: [], element_stride_bits: 32 }");
}

TEST(ShapeTrackerDims, AddAndRemove) {
  ShapeTracker t(std::size_t{3});
  // A dim added at position 0 is a broadcast dim with stride 0, and the strides already there are
  // left unchanged.
  t.add_dim(0, 2);
  EXPECT_EQ(texts(t.dims), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(texts(t.strides), (std::vector<std::string>{"0", "z"}));

  t.add_dim(2, expr('n'));  // index == number of dims appends
  EXPECT_EQ(texts(t.dims), (std::vector<std::string>{"2", "3", "n"}));
  EXPECT_EQ(texts(t.strides), (std::vector<std::string>{"0", "z", "0"}));

  ShapeTracker one(std::size_t{3});
  try {
    // Position 2 is past the one dim there; the message names both the position 2 and the count 1.
    one.add_dim(2, 5);
    ADD_FAILURE() << "no failure";
  } catch (const Panic& p) {
    const std::string what = p.what();
    EXPECT_NE(what.find('2'), std::string::npos) << what;
    EXPECT_NE(what.find('1'), std::string::npos) << what;
  }
  // The failed add leaves the tracker as it was.
  EXPECT_EQ(one.dims.size(), 1u);

  ShapeTracker full(std::span<const Expression>(dims_of(10)));
  EXPECT_THROW(full.add_dim(10, 1), Panic);
  EXPECT_THROW(full.add_dim(11, 1), Panic);  // the position test comes first
  EXPECT_EQ(full.dims.size(), 10u);
  EXPECT_EQ(full.strides.size(), 10u);

  ShapeTracker r{2, 3, 4};
  // The removed dim is returned with its stride, and the remaining strides keep their old values
  // rather than being recomputed, so dim 0 still reads ((z*4)*3).
  EXPECT_EQ(r.remove_dim(1), Expression(3));
  EXPECT_EQ(texts(r.dims), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(texts(r.strides), (std::vector<std::string>{"((z*4)*3)", "z"}));
  // Only two dims remain, so index 2 is out of range.
  EXPECT_THROW(r.remove_dim(2), Panic);
  EXPECT_EQ(r.dims.size(), r.strides.size());
}

TEST(ShapeTrackerDims, ElementCount) {
  EXPECT_EQ(ShapeTracker().n_elements(), Expression(1));
  EXPECT_EQ(ShapeTracker({2, 3, 4}).n_elements(), Expression(24));
  // The count is the product of the dims clamped to at least 1, so [2, 0] gives 1 rather than 0; a
  // symbolic shape keeps that clamp as max(1).
  EXPECT_EQ(ShapeTracker({2, 0}).n_elements(), Expression(1));
  const Expression n = expr('n');
  EXPECT_EQ(ShapeTracker({n, 2}).n_elements(), (n * 2).max(1));
}

TEST(ShapeTrackerDims, ContiguousKeepsBitsAndGivesBroadcastDimsStrides) {
  ShapeTracker t(std::size_t{3});
  t.add_dim(0, 2);
  t.element_stride_bits = korvane::dtype::bit_width(korvane::dtype::DType::F16);
  // The strides are rebuilt row-major, so the broadcast dim's stride 0 becomes (z*3), while the
  // 16-bit width of F16 is kept.
  const ShapeTracker c = t.contiguous();
  EXPECT_EQ(texts(c.dims), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(texts(c.strides), (std::vector<std::string>{"(z*3)", "z"}));
  EXPECT_EQ(c.element_stride_bits, 16u);
}

TEST(ShapeTrackerDims, SimplifiedSingleTermDimsAreUnchanged) {
  const std::uint64_t runs = korvane::shape::expression::detail::simplify_engine_runs();
  const ShapeTracker t{expr('a'), 7, 9};
  const std::vector<Expression> s = t.simplified_dims();
  EXPECT_EQ(s, t.to_shape());
  // Single-term dims never reach the engine, so the run counter is unchanged.
  EXPECT_EQ(korvane::shape::expression::detail::simplify_engine_runs(), runs);
  EXPECT_EQ(korvane::shape::to_shape(t), t.to_shape());
}

TEST(ShapeConversions, ToShapeAndToAxes) {
  const std::vector<std::size_t> big = {4294967295u, 3};
  // The largest 32-bit unsigned size reads back as Expression(-1).
  EXPECT_EQ(korvane::shape::to_shape(big), (std::vector<Expression>{Expression(-1), Expression(3)}));
  EXPECT_EQ(korvane::shape::to_shape(std::size_t{7}), (std::vector<Expression>{Expression(7)}));
  const std::vector<std::size_t> axes = {0, 2};
  EXPECT_EQ(korvane::shape::to_axes(axes), axes);
  EXPECT_EQ(korvane::shape::to_axes(std::size_t{1}), (std::vector<std::size_t>{1}));
}

TEST(FlattenStrides, OffsetsOfRowMajorAndBroadcastViews) {
  // Scratch stack that exec_single_var_stack reuses across all the evaluations below.
  std::vector<std::int64_t> stack;
  {
    const ShapeTracker t{2, 3, 4};
    const Expression off = korvane::shape::flatten_strides(t.dims, t.strides);
    // For a row-major shape the offset equals the flat index.
    for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(off.exec_single_var_stack(k, stack), k);
  }
  {
    // [2, 3] with a broadcast middle dim of 5: offsets skip that dim.
    ShapeTracker t{2, 3};
    t.add_dim(1, 5);
    const Expression off = korvane::shape::flatten_strides(t.dims, t.strides);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 5; ++j) {
        for (std::size_t k = 0; k < 3; ++k) {
          // For example, i=1, j=2, k=1 gives index 22 and offset 4, because the broadcast dim of
          // size 5 adds nothing.
          EXPECT_EQ(off.exec_single_var_stack(i * 15 + j * 3 + k, stack), i * 3 + k);
        }
      }
    }
  }
  {
    // The outermost dim takes no modulo: an index past the end runs on.
    const ShapeTracker t{2, 3};
    const Expression off = korvane::shape::flatten_strides(t.dims, t.strides);
    // Index 7 on [2, 3] splits as 7/3 = 2 on the outer dim and 7%3 = 1 on the inner one, giving
    // offset 2*3 + 1 = 7.
    EXPECT_EQ(off.exec_single_var_stack(7, stack), 7u);
  }
  {
    // A symbolic shape: offsets evaluate once the dims are bound.
    const ShapeTracker t{expr('a'), expr('b')};
    const Expression off = korvane::shape::flatten_strides(t.dims, t.strides);
    for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(off.exec({{'a', 4}, {'b', 3}, {'z', k}}), k);
  }
  // No dims give offset 0.
  EXPECT_EQ(korvane::shape::flatten_strides({}, {}), Expression(0));
  const std::vector<Expression> two = {2, 3};
  const std::vector<Expression> one = {z};
  // Dims and strides of different lengths fail.
  EXPECT_THROW((void)korvane::shape::flatten_strides(two, one), Panic);
}

}  // namespace
