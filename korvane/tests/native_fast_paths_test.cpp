// The kernels' offset walking against the plain per-element evaluation:
// `StridedWalk` against `StridedIterator`, and every kernel against its
// plain counterpart (plain_kernels.hpp), over random shapes, strides and
// buffers of every element variant. Results must agree bit for bit and
// failures must carry the same message.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dorvik_error/panic.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/plain_kernels.hpp"
#include "korvane/hlir/strided_walk.hpp"
#include "test_support.hpp"

namespace {

using korvane::dtype::DType;
using korvane::hlir::AffineStride;
using korvane::hlir::BFloat16;
using korvane::hlir::Half;
using korvane::hlir::NativeData;
using korvane::hlir::NativeOp;
using korvane::hlir::StridedIterator;
using korvane::hlir::StridedWalk;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::Expression;
using korvane::shape::expression::Tag;
using korvane::shape::expression::Term;
namespace h = korvane::hlir;
using namespace korvane_test::terms;
using korvane_test::panic_text;

using Exprs = std::vector<Expression>;

// l OP r, built term by term (no folding).
Expression bin(Tag op, const Expression& l, const Expression& r) {
  std::vector<Term> t(r.terms().begin(), r.terms().end());
  t.insert(t.end(), l.terms().begin(), l.terms().end());
  t.push_back(Term::op(op));
  return Expression::intern(std::span<const Term>(t));
}
Expression num(std::int32_t n) { return L({N(n)}); }
const Expression z = L({V('z')});

// The outcome of `f`: a description of the buffer it returns (variant and
// every element's bits), or the message of its failure.
template <typename F>
std::string outcome(F&& f) {
  try {
    const NativeData d = f();
    std::string s(d.kind_name());
    std::visit(
        [&](const auto& v) {
          for (const auto& e : v) {
            using T = std::decay_t<decltype(e)>;
            s += ' ';
            if constexpr (std::is_same_v<T, float>) {
              s += std::to_string(std::bit_cast<std::uint32_t>(e));
            } else if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, BFloat16>) {
              s += std::to_string(e.bits);
            } else {
              s += std::to_string(static_cast<std::int64_t>(e));
            }
          }
        },
        d.storage());
    return s;
  } catch (const dorvik_error::Panic& p) {
    return std::string("failure: ") + p.what();
  }
}

std::string exprs_text(const Exprs& list) { return h::expr_list_debug(list); }

class Cases {
 public:
  explicit Cases(std::uint32_t seed) : rng_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  // A stride expression in the index variable: affine ones of every sign,
  // broadcasts, products that wrap past 32 bits, non-affine ones, and ones
  // whose evaluation fails at some index.
  Expression stride() {
    switch (pick(0, 15)) {
      case 0:
      case 1: return num(0);
      case 2:
      case 3: return z;
      case 4: return bin(Tag::TMul, z, num(pick(-3, 5)));
      case 5: return bin(Tag::TAdd, bin(Tag::TMul, z, num(pick(-3, 5))), num(pick(-4, 6)));
      case 6: return bin(Tag::TSub, num(pick(0, 8)), z);  // counts down
      case 7: return num(pick(-2, 6));
      case 8:  // z * 2^32 wraps to 0, plus z: a unit stride after wrapping
        return bin(Tag::TAdd, bin(Tag::TMul, bin(Tag::TMul, z, num(65536)), num(65536)), z);
      case 9:  // a step of 2^32 - 1: a unit step down, wrapping
        return bin(Tag::TAdd, bin(Tag::TMul, z, num(-1)), num(pick(0, 6)));
      case 10: return bin(Tag::TDiv, z, num(2));
      case 11: return bin(Tag::TMod, z, num(3));
      case 12: return bin(pick(0, 1) ? Tag::TMin : Tag::TMax, z, num(pick(0, 3)));
      case 13: return bin(Tag::TMul, L({V('y')}), num(2));  // any variable is the index
      case 14:  // divides by zero at index 1
        return bin(Tag::TDiv, z, bin(Tag::TSub, z, num(1)));
      default:
        if (chance(50)) {  // overflows 64 bits from index 1 on
          return bin(Tag::TMul, bin(Tag::TMul, bin(Tag::TMul, z, num(2147483647)), num(2147483647)), num(4));
        }
        return chance(20) ? Expression() : bin(Tag::TMul, z, z);
    }
  }

  // Sizes are small; `long_dims` also gives dimensions longer than a block
  // of BlockEval.
  Exprs shape(int rank, bool long_dims = false) {
    Exprs s;
    for (int d = 0; d < rank; ++d) {
      s.push_back(num(chance(5) ? 0 : long_dims && chance(30) ? pick(200, 700) : pick(1, 5)));
    }
    return s;
  }

  // A random expression tree over the index, numbers of every size and
  // every operator; `depth` bounds its height.
  Expression tree(int depth) {
    if (depth == 0 || chance(25)) {
      switch (pick(0, 3)) {
        case 0: return z;
        case 1: return num(pick(-3, 9));
        case 2: return num(chance(50) ? 2147483647 : -2147483647 - 1);
        default: return L({V('q')});
      }
    }
    static const Tag ops[] = {Tag::TAdd, Tag::TSub, Tag::TMul, Tag::TDiv, Tag::TCeilDiv, Tag::TMod, Tag::TMin,
                              Tag::TMax, Tag::TAnd, Tag::TOr, Tag::TGte, Tag::TLt};
    const Tag op = ops[pick(0, 11)];
    return bin(op, tree(depth - 1), tree(depth - 1));
  }
  Exprs strides(int rank) {
    Exprs s;
    for (int d = 0; d < rank; ++d) s.push_back(stride());
    return s;
  }
  int rank() { return pick(0, 3); }
  // Stride lists are usually as long as the shape, sometimes not.
  int stride_rank(int rank) { return chance(10) ? pick(0, 4) : rank; }

  NativeData buffer(NativeData::Kind kind, std::size_t len) {
    switch (kind) {
      case NativeData::Kind::F32: {
        static const float specials[] = {0.0f, -0.0f, 1.0f, -2.5f, 3.0e9f, -1.0e10f, 0.1f,
                                         std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         -std::numeric_limits<float>::quiet_NaN(), 65520.0f, 1.0e-8f};
        std::vector<float> v;
        for (std::size_t i = 0; i < len; ++i) {
          v.push_back(chance(40) ? specials[pick(0, 11)] : static_cast<float>(pick(-1000, 1000)) / 8.0f);
        }
        return NativeData::f32s(std::move(v));
      }
      case NativeData::Kind::F16: {
        std::vector<Half> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(Half{static_cast<std::uint16_t>(pick(0, 65535))});
        return NativeData::f16s(std::move(v));
      }
      case NativeData::Kind::Bf16: {
        std::vector<BFloat16> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(BFloat16{static_cast<std::uint16_t>(pick(0, 65535))});
        return NativeData::bf16s(std::move(v));
      }
      case NativeData::Kind::Int: {
        static const std::int32_t specials[] = {0, -1, 1, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max(), 16777217};
        std::vector<std::int32_t> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(chance(30) ? specials[pick(0, 5)] : pick(-20, 20));
        return NativeData::ints(std::move(v));
      }
      case NativeData::Kind::Bool: {
        std::vector<std::uint8_t> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(static_cast<std::uint8_t>(chance(5) ? 2 : pick(0, 1)));
        return NativeData::bools(std::move(v));
      }
    }
    return NativeData();
  }
  NativeData::Kind kind() { return static_cast<NativeData::Kind>(pick(0, 4)); }
  // Usually long enough for in-bounds walks, sometimes short or empty.
  std::size_t length() { return chance(15) ? static_cast<std::size_t>(pick(0, 4)) : static_cast<std::size_t>(pick(4, 40)); }

  // Index buffers: mostly Int with values in and around a range.
  NativeData indexes(std::size_t len, int range) {
    if (chance(5)) return buffer(NativeData::Kind::F32, len);
    std::vector<std::int32_t> v;
    for (std::size_t i = 0; i < len; ++i) v.push_back(pick(-1, range + 1));
    return NativeData::ints(std::move(v));
  }

 private:
  std::mt19937 rng_;
};

// How many compared calls returned a buffer and how many failed; each
// family of random cases must reach both.
struct Tally {
  int results = 0;
  int failures = 0;
};
Tally tally;

// Both outcomes of one kernel call, with the case for the failure report.
void expect_same(const NativeOp& op, const std::vector<const NativeData*>& inputs, const std::string& what) {
  const std::string plain = outcome([&] { return h::plain::execute(op, inputs, DynMap{}); });
  const std::string fast = outcome([&] { return op.execute(inputs, DynMap{}); });
  ASSERT_EQ(fast, plain) << op.debug() << "\n" << what;
  ++(plain.starts_with("failure: ") ? tally.failures : tally.results);
}

// Runs `rounds` and checks that its cases both succeeded and failed.
template <typename F>
void reaching_both(F&& rounds) {
  tally = Tally{};
  rounds();
  EXPECT_GT(tally.results, 0);
  EXPECT_GT(tally.failures, 0);
}

constexpr int kRounds = 4000;

TEST(NativeFastPaths, WalkMatchesPerElementIteration) {
  Cases c(1);
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int rank = c.rank();
    const Exprs shape = c.shape(rank, rank <= 2);
    const Exprs strides = c.strides(c.stride_rank(rank));
    // The offsets produced before the end or the failure, and its message.
    const auto run = [&](auto&& it) {
      std::pair<std::vector<std::size_t>, std::string> r;
      try {
        while (const auto o = it.next()) r.first.push_back(*o);
      } catch (const dorvik_error::Panic& p) {
        r.second = p.what();
      }
      return r;
    };
    const auto plain = run(StridedIterator(shape, strides, DynMap{}));
    const auto fast = run(StridedWalk(shape, strides, DynMap{}));
    ASSERT_EQ(fast, plain) << exprs_text(shape) << " " << exprs_text(strides);
    if (plain.second.empty()) {
      ASSERT_EQ(StridedWalk(shape, strides, DynMap{}).collect(), plain.first);
    } else {
      ++failures;
      EXPECT_EQ(panic_text([&] { StridedWalk(shape, strides, DynMap{}).collect(); }), plain.second);
    }
  }
  EXPECT_GT(failures, 0);  // the failing strides were reached
}

template <typename K>
K binary_kind(Exprs shape, Exprs a, Exprs b) {
  K k;
  k.shape = std::move(shape);
  k.a_strides = std::move(a);
  k.b_strides = std::move(b);
  return k;
}

template <typename K>
void binary_rounds(std::uint32_t seed) {
  Cases c(seed);
  for (int round = 0; round < kRounds; ++round) {
    const int rank = c.rank();
    const K k = binary_kind<K>(c.shape(rank), c.strides(c.stride_rank(rank)), c.strides(c.stride_rank(rank)));
    const NativeData a = c.buffer(c.kind(), c.length());
    const NativeData b = c.buffer(c.kind(), c.length());
    expect_same(k, {&a, &b}, std::string(a.kind_name()) + " " + std::string(b.kind_name()));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NativeFastPaths, BinaryKernelsMatchPlainKernels) {
  reaching_both([] { binary_rounds<h::Add>(2); });
  reaching_both([] { binary_rounds<h::Mul>(3); });
  reaching_both([] { binary_rounds<h::Mod>(4); });
  reaching_both([] { binary_rounds<h::LessThan>(5); });
}

// Contiguous and broadcast rows long enough for the vectorised loops, of
// every pair of variants, in bounds and one element short.
TEST(NativeFastPaths, LongRowsOfEveryVariantPair) {
  Cases c(6);
  const Exprs shape = {num(3), num(37)};
  const Exprs contiguous = {bin(Tag::TMul, z, num(37)), z};
  const Exprs broadcast_rows = {num(0), z};
  const Exprs scalar = {num(0), num(0)};
  const Exprs stepped = {z, bin(Tag::TMul, z, num(3))};
  for (int ka = 0; ka < 5; ++ka) {
    for (int kb = 0; kb < 5; ++kb) {
      for (std::size_t short_by : {0, 1}) {
        const NativeData a = c.buffer(static_cast<NativeData::Kind>(ka), 111 - short_by);
        const NativeData b = c.buffer(static_cast<NativeData::Kind>(kb), 111 - short_by);
        for (const Exprs* sa : {&contiguous, &broadcast_rows, &scalar, &stepped}) {
          for (const Exprs* sb : {&contiguous, &broadcast_rows, &scalar, &stepped}) {
            expect_same(binary_kind<h::Add>(shape, *sa, *sb), {&a, &b}, "Add");
            expect_same(binary_kind<h::Mul>(shape, *sa, *sb), {&a, &b}, "Mul");
            expect_same(binary_kind<h::Mod>(shape, *sa, *sb), {&a, &b}, "Mod");
            expect_same(binary_kind<h::LessThan>(shape, *sa, *sb), {&a, &b}, "LessThan");
            if (::testing::Test::HasFatalFailure()) return;
          }
          h::Sqrt sqrt_k;
          sqrt_k.shape = shape;
          sqrt_k.strides = *sa;
          expect_same(sqrt_k, {&a}, "Sqrt");
        }
      }
    }
  }
}

template <typename K>
void unary_rounds(std::uint32_t seed) {
  Cases c(seed);
  for (int round = 0; round < kRounds / 4; ++round) {
    K k;
    const int rank = c.rank();
    k.shape = c.shape(rank);
    k.strides = c.strides(c.stride_rank(rank));
    const NativeData x = c.buffer(c.kind(), c.length());
    expect_same(k, {&x}, std::string(x.kind_name()));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NativeFastPaths, UnaryKernelsMatchPlainKernels) {
  reaching_both([] { unary_rounds<h::Exp2>(7); });
  reaching_both([] { unary_rounds<h::Log2>(8); });
  reaching_both([] { unary_rounds<h::Sin>(9); });
  reaching_both([] { unary_rounds<h::Sqrt>(10); });
  reaching_both([] { unary_rounds<h::Recip>(11); });
}

template <typename K>
void reduce_rounds(std::uint32_t seed) {
  Cases c(seed);
  for (int round = 0; round < kRounds; ++round) {
    K k;
    const int rank = c.rank();
    k.shape = c.shape(rank);
    k.strides = c.strides(c.stride_rank(rank));
    k.iters = c.chance(5) ? L({V('n')}) : num(c.pick(0, 6));  // an unbound variable does not evaluate
    k.iter_stride = c.stride();
    const NativeData x = c.buffer(c.kind(), c.length());
    expect_same(k, {&x}, std::string(x.kind_name()));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(NativeFastPaths, ReductionsMatchPlainKernels) {
  reaching_both([] { reduce_rounds<h::SumReduce>(12); });
  reaching_both([] { reduce_rounds<h::MaxReduce>(13); });
}

TEST(NativeFastPaths, GatherAndScatterMatchPlainKernels) {
  Cases c(14);
  for (int round = 0; round < kRounds; ++round) {
    h::Gather g;
    const int irank = c.rank();
    const int drank = c.rank();
    g.index_shape = c.shape(irank);
    g.index_strides = c.strides(c.stride_rank(irank));
    g.data_shape = c.shape(drank);
    g.data_strides = c.strides(c.stride_rank(drank));
    const NativeData idx = c.indexes(c.length(), 40);
    const NativeData data = c.buffer(c.kind(), c.length());
    expect_same(g, {&idx, &data}, std::string(data.kind_name()));
    if (HasFatalFailure()) return;

    h::Scatter s;
    s.dest_shape = c.shape(drank);
    s.dest_strides = c.strides(c.stride_rank(drank));
    s.index_shape = c.shape(irank);
    s.index_strides = c.strides(c.stride_rank(irank));
    s.src_strides = c.strides(c.stride_rank(irank));
    const NativeData::Kind kind = c.kind();
    const NativeData dest = c.buffer(kind, c.length());
    const NativeData src = c.buffer(c.chance(10) ? c.kind() : kind, c.length());
    const NativeData sidx = c.indexes(c.length(), 12);
    expect_same(s, {&dest, &sidx, &src}, std::string(dest.kind_name()));
    if (HasFatalFailure()) return;
  }
}

TEST(NativeFastPaths, IotaAndCastMatchPlainKernels) {
  Cases c(15);
  for (int round = 0; round < kRounds; ++round) {
    h::Iota iota;
    iota.expr = c.stride();
    iota.expr = c.chance(50) ? iota.expr : c.tree(4);
    iota.range = c.chance(5) ? L({V('n')}) : num(c.chance(20) ? c.pick(200, 700) : c.pick(0, 40));
    expect_same(iota, {}, "Iota");
    if (HasFatalFailure()) return;
  }
  for (DType to : {DType::F32, DType::F16, DType::Bf16, DType::Int, DType::Bool, DType::F64}) {
    for (int kind = 0; kind < 5; ++kind) {
      h::Cast cast;
      cast.dtype = to;
      const NativeData x = c.buffer(static_cast<NativeData::Kind>(kind), 200);
      expect_same(cast, {&x}, std::string(x.kind_name()));
    }
  }
}

// Whole blocks of indices against the evaluator, one index at a time: a
// block either gives every value the evaluator gives or reports that some
// index does not evaluate.
TEST(NativeFastPaths, BlockEvaluationMatchesEvaluator) {
  Cases c(16);
  h::BlockEval block;
  int blocks = 0;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Expression e = c.chance(3) ? Expression() : c.chance(3) ? L({N(1), O(Tag::TAdd)}) : c.tree(5);
    const std::size_t first = c.chance(10) ? 4294967295u - static_cast<std::size_t>(c.pick(0, 300))
                                           : static_cast<std::size_t>(c.pick(0, 1000));
    const std::size_t n = static_cast<std::size_t>(c.pick(1, static_cast<int>(h::BlockEval::kBlock)));
    std::vector<std::uint32_t> got(n);
    const bool ok = block.run(e, first, n, got.data());
    std::vector<std::int64_t> stack;
    bool any_fails = false;
    for (std::size_t k = 0; k < n; ++k) {
      try {
        stack.clear();
        const auto want = static_cast<std::uint32_t>(e.exec_single_var_stack(first + k, stack));
        if (ok) {
          ASSERT_EQ(got[k], want) << e << " at " << first + k;
        }
      } catch (const dorvik_error::Panic&) {
        any_fails = true;
        ASSERT_FALSE(ok) << e << " fails at " << first + k;
      }
    }
    EXPECT_EQ(ok, !any_fails) << e << " from " << first;
    ++(ok ? blocks : refused);
  }
  EXPECT_GT(blocks, 0);
  EXPECT_GT(refused, 0);
}

// Which strides are taken as base + step * i, and over which index ranges.
TEST(NativeFastPaths, AffineRecognition) {
  struct Case {
    Expression e;
    std::size_t count;
    std::optional<AffineStride> want;
  };
  const Expression big = bin(Tag::TMul, bin(Tag::TMul, z, num(2147483647)), num(2147483647));
  const Case cases[] = {
      {num(0), 5, AffineStride{0, 0}},
      {num(-3), 5, AffineStride{static_cast<std::uint32_t>(-3), 0}},
      {z, 5, AffineStride{0, 1}},
      {bin(Tag::TMul, bin(Tag::TMul, z, num(4)), num(3)), 5, AffineStride{0, 12}},
      {bin(Tag::TSub, num(7), bin(Tag::TMul, num(2), z)), 5, AffineStride{7, static_cast<std::uint32_t>(-2)}},
      {bin(Tag::TAdd, bin(Tag::TMul, bin(Tag::TMul, z, num(65536)), num(65536)), z), 5, AffineStride{0, 1}},
      {bin(Tag::TDiv, num(12), num(4)), 5, AffineStride{3, 0}},  // numbers fold as the evaluator folds them
      {bin(Tag::TDiv, num(12), num(0)), 5, std::nullopt},        // the evaluator fails: left to it
      {bin(Tag::TDiv, z, num(2)), 5, std::nullopt},
      {bin(Tag::TMul, z, z), 5, std::nullopt},
      {big, 1, AffineStride{0, static_cast<std::uint32_t>(static_cast<std::int64_t>(2147483647) * 2147483647)}},
      {big, 2, AffineStride{0, static_cast<std::uint32_t>(static_cast<std::int64_t>(2147483647) * 2147483647)}},
      {bin(Tag::TMul, big, num(4)), 2, std::nullopt},        // index 1 overflows 64 bits
      {Expression(), 5, std::nullopt},
      {L({N(1), O(Tag::TAdd)}), 5, std::nullopt},  // malformed
  };
  for (const Case& k : cases) {
    const std::optional<AffineStride> got = h::affine_stride(k.e, k.count);
    ASSERT_EQ(got.has_value(), k.want.has_value()) << k.e << " over " << k.count;
    if (got) {
      EXPECT_EQ(got->base, k.want->base) << k.e;
      EXPECT_EQ(got->step, k.want->step) << k.e;
    }
  }
}

}  // namespace
