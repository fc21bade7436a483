/*
 * Turns stride expressions, postfix terms in one index variable, into 32-bit element offsets for
 * walking a strided shape. affine_stride proves when an expression equals base + step * i over its
 * whole index range, and StrideFn then uses those two numbers. Otherwise StrideFn caches values
 * that BlockEval computes a block at a time, evaluating singly where a block fails. StridedWalk
 * resolves sizes against the DynMap, builds one StrideFn per dimension, and plan drops or merges
 * affine dimensions before next_row or collect reads rows. pair plans two walks together;
 * checked_run bounds-checks one affine row.
 */
#include "korvane/hlir/strided_walk.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <limits>

#include "checks.hpp"

namespace korvane::hlir {

namespace {

using shape::expression::Tag;
using shape::expression::Term;
using i128 = __int128;

constexpr i128 kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr i128 kMax64 = std::numeric_limits<std::int64_t>::max();
// Coefficients beyond this are not followed (products stay far inside 128 bits).
constexpr i128 kCoefLimit = static_cast<i128>(1) << 62;

// a * i + b over the index i.
struct Lin {
  i128 a = 0;
  i128 b = 0;
};

// An operator on two numbers, with the evaluator's results; no value where
// the evaluator would fail.
std::optional<i128> fold_numbers(Tag op, i128 a, i128 b) {
  switch (op) {
    case Tag::TDiv:
    case Tag::TMod:
    case Tag::TCeilDiv: {
      // Division by zero and INT64_MIN / -1 give no value even though 128 bits could hold the
      // quotient, because BlockEval's 64-bit arithmetic fails on both.
      if (b == 0 || (a == kMin64 && b == -1)) return std::nullopt;
      const i128 q = a / b;
      if (op == Tag::TDiv) return q;
      if (op == Tag::TMod) return a % b;
      // Ceiling adds one whenever the truncated division leaves a remainder: 7 and 2 give 3 rem 1,
      // so 4; -7 and 2 give -3 rem -1, so -2.
      return a % b != 0 ? q + 1 : q;
    }
    case Tag::TMin: return a < b ? a : b;
    case Tag::TMax: return a > b ? a : b;
    case Tag::TAnd: return (a != 0 && b != 0) ? 1 : 0;
    case Tag::TOr: return (a != 0 || b != 0) ? 1 : 0;
    case Tag::TGte: return a >= b ? 1 : 0;
    case Tag::TLt: return a < b ? 1 : 0;
    // Add, Sub and Mul never reach here from affine_stride, which handles them as linear forms.
    default: return std::nullopt;
  }
}

i128 magnitude(i128 v) { return v < 0 ? -v : v; }

}  // namespace

std::optional<AffineStride> affine_stride(const Expression& e, std::size_t count) {
  // Every variable takes the index's low 32 bits, so only indices below
  // 2^32 keep the function affine.
  if (count == 0 || count - 1 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const i128 last = static_cast<i128>(count - 1);
  // Each intermediate value is affine in i, so it stays inside 64 bits over
  // the whole range exactly when it does at both ends.
  const auto fits = [&](const Lin& v) {
    const i128 hi = v.a * last + v.b;
    return v.b >= kMin64 && v.b <= kMax64 && hi >= kMin64 && hi <= kMax64;
  };
  // The postfix terms are evaluated on a stack of linear forms instead of numbers: a number pushes
  // 0*i+n and the variable pushes 1*i+0.
  absl::InlinedVector<Lin, 16> stack;
  for (const Term& t : e.terms()) {
    if (t.tag == Tag::TNum) {
      stack.push_back(Lin{0, t.number()});
      continue;
    }
    if (t.tag == Tag::TVar) {
      stack.push_back(Lin{1, 0});
      continue;
    }
    // An operator with fewer than two operands below it is a malformed expression and is reported
    // as not affine.
    if (stack.size() < 2) return std::nullopt;
    const Lin x = stack.back();  // the left operand
    stack.pop_back();
    const Lin y = stack.back();
    stack.pop_back();
    Lin r;
    switch (t.tag) {
      case Tag::TAdd: r = Lin{x.a + y.a, x.b + y.b}; break;
      case Tag::TSub: r = Lin{x.a - y.a, x.b - y.b}; break;
      case Tag::TMul:
        // A product stays linear only when one side is constant: 3 * (2i + 1) gives 6i + 3, while
        // i * i is rejected.
        if (x.a == 0) {
          r = Lin{x.b * y.a, x.b * y.b};
        } else if (y.a == 0) {
          r = Lin{x.a * y.b, x.b * y.b};
        } else {
          return std::nullopt;
        }
        break;
      default: {
        // Every other operator counts as linear only when both sides are constants, and is then
        // folded to one number.
        if (x.a != 0 || y.a != 0) return std::nullopt;
        const std::optional<i128> v = fold_numbers(t.tag, x.b, y.b);
        if (!v) return std::nullopt;
        r = Lin{0, *v};
        break;
      }
    }
    // Checked after every step, so each intermediate value, and not only the final one, stays
    // inside int64 over all indices, as 64-bit evaluation needs.
    if (magnitude(r.a) > kCoefLimit || magnitude(r.b) > kCoefLimit || !fits(r)) return std::nullopt;
    stack.push_back(r);
  }
  if (stack.empty()) return std::nullopt;
  // When more than one value is left, only the top one is used.
  const Lin& top = stack.back();
  // Both coefficients fit int64 here and are cut to their low 32 bits, so a step of -1 becomes
  // 0xFFFFFFFF and offsets wrap modulo 2^32.
  return AffineStride{static_cast<std::uint32_t>(static_cast<std::uint64_t>(top.b)),
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(top.a))};
}

// r[k] = f(a[k], b[k]) over n lanes, where either operand may be one number
// for every lane; f returns true on overflow. True when any lane overflowed.
template <typename F>
bool over_lanes(const std::int64_t* xa, std::int64_t xv, const std::int64_t* ya, std::int64_t yv, std::int64_t* r,
                std::size_t n, F f) {
  // At least one of xa and ya must be non-null, since the last branch reads ya. r may alias either
  // array because lane k is read before it is written.
  bool bad = false;
  if (xa != nullptr && ya != nullptr) {
    for (std::size_t k = 0; k < n; ++k) bad |= f(xa[k], ya[k], r[k]);
  } else if (xa != nullptr) {
    for (std::size_t k = 0; k < n; ++k) bad |= f(xa[k], yv, r[k]);
  } else {
    for (std::size_t k = 0; k < n; ++k) bad |= f(xv, ya[k], r[k]);
  }
  return bad;
}

// Evaluates e for indices first to first + n - 1 and writes each value's low 32 bits to out.
// Returns false as soon as any lane overflows int64, divides by zero, divides INT64_MIN by -1,
// meets an unknown tag or underflows the stack. n must not exceed kBlock, the length of one lane
// array. lanes_ is reused across calls.
bool BlockEval::run(const Expression& e, std::size_t first, std::size_t n, std::uint32_t* out) {
  // A stack slot is a number shared by every lane or kBlock lane values.
  struct Slot {
    bool scalar;
    std::int64_t value;
    std::size_t lanes;  // offset into lanes_ when not scalar
  };
  absl::InlinedVector<Slot, 16> stack;
  std::size_t used = 0;  // lane arrays in use, a stack discipline
  // Grows lanes_ before handing out the next array; pointers into lanes_ are formed only after
  // this call, so the resize leaves none of them dangling.
  const auto take_lanes = [&]() {
    if (lanes_.size() < (used + 1) * kBlock) lanes_.resize((used + 1) * kBlock);
    return (used++) * kBlock;
  };
  for (const Term& t : e.terms()) {
    if (t.tag == Tag::TNum) {
      stack.push_back(Slot{true, t.number(), 0});
      continue;
    }
    if (t.tag == Tag::TVar) {
      const std::size_t at = take_lanes();
      std::int64_t* v = lanes_.data() + at;
      // Variables take the index's low 32 bits, widened with zeros.
      for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::uint32_t>(first + k);
      stack.push_back(Slot{false, 0, at});
      continue;
    }
    if (stack.size() < 2) return false;
    const Slot x = stack.back();  // the left operand
    stack.pop_back();
    const Slot y = stack.back();
    stack.pop_back();
    if (x.scalar && y.scalar) {
      // Two numbers: folded with the evaluator's rules.
      std::int64_t r = 0;
      bool ok = true;
      const std::int64_t a = x.value;
      const std::int64_t b = y.value;
      switch (t.tag) {
        case Tag::TAdd: ok = !__builtin_add_overflow(a, b, &r); break;
        case Tag::TSub: ok = !__builtin_sub_overflow(a, b, &r); break;
        case Tag::TMul: ok = !__builtin_mul_overflow(a, b, &r); break;
        case Tag::TDiv:
        case Tag::TMod:
        case Tag::TCeilDiv:
          ok = b != 0 && !(a == std::numeric_limits<std::int64_t>::min() && b == -1);
          if (ok) r = t.tag == Tag::TDiv ? a / b : t.tag == Tag::TMod ? a % b : (a % b != 0 ? a / b + 1 : a / b);
          break;
        case Tag::TMin: r = a < b ? a : b; break;
        case Tag::TMax: r = a > b ? a : b; break;
        case Tag::TAnd: r = (a != 0 && b != 0) ? 1 : 0; break;
        case Tag::TOr: r = (a != 0 || b != 0) ? 1 : 0; break;
        case Tag::TGte: r = a >= b ? 1 : 0; break;
        case Tag::TLt: r = a < b ? 1 : 0; break;
        default: ok = false; break;
      }
      if (!ok) return false;
      stack.push_back(Slot{true, r, 0});
      continue;
    }
    // At least one operand has lanes; the result goes to the lanes of the
    // lower slot (or new ones), keeping lane arrays in stack order.
    std::size_t at;
    if (!y.scalar) {
      at = y.lanes;
    } else {
      at = x.lanes;
    }
    const std::int64_t* xa = x.scalar ? nullptr : lanes_.data() + x.lanes;
    const std::int64_t* ya = y.scalar ? nullptr : lanes_.data() + y.lanes;
    std::int64_t* r = lanes_.data() + at;
    // Reads lane k of an array operand, or the shared number of a scalar one.
    const auto lane = [&](const std::int64_t* p, const Slot& s, std::size_t k) { return p ? p[k] : s.value; };
    const auto flag = [](bool v, std::int64_t& out) {
      out = v ? 1 : 0;
      return false;
    };
    bool bad = false;
    switch (t.tag) {
      case Tag::TAdd:
        bad = over_lanes(xa, x.value, ya, y.value, r, n,
                         [](std::int64_t a, std::int64_t b, std::int64_t& o) { return __builtin_add_overflow(a, b, &o); });
        break;
      case Tag::TSub:
        bad = over_lanes(xa, x.value, ya, y.value, r, n,
                         [](std::int64_t a, std::int64_t b, std::int64_t& o) { return __builtin_sub_overflow(a, b, &o); });
        break;
      case Tag::TMul:
        bad = over_lanes(xa, x.value, ya, y.value, r, n,
                         [](std::int64_t a, std::int64_t b, std::int64_t& o) { return __builtin_mul_overflow(a, b, &o); });
        break;
      case Tag::TDiv:
      case Tag::TMod:
      case Tag::TCeilDiv: {
        constexpr std::int64_t kLimit = std::int64_t{1} << 32;
        // The fast path needs lanes on the left and a number on the right; any other mix, or a
        // dividend found outside ±2^32 below, falls through to the general loop.
        if (xa != nullptr && ya == nullptr && y.value != 0 && y.value > -kLimit && y.value < kLimit) {
          // A number divisor and dividends below 2^32 in magnitude: the
          // quotient of the magnitudes is the high word of the dividend times
          // floor((2^64 - 1) / d) + 1, exactly, for every 32-bit dividend
          // and divisor d >= 2.
          std::int64_t lo = 0;
          std::int64_t hi = 0;
          // Scans the dividends' range; lo and hi start at 0, which is inside the limit, so they
          // only widen it.
          for (std::size_t k = 0; k < n; ++k) {
            lo = std::min(lo, xa[k]);
            hi = std::max(hi, xa[k]);
          }
          if (lo > -kLimit && hi < kLimit) {
            const std::int64_t b = y.value;
            const std::uint64_t d = static_cast<std::uint64_t>(b < 0 ? -b : b);
            // Example with d = 3: m = (2^64 - 1) / 3 + 1, and for a = 7 the high word of m * 7 is
            // 2. For d = 1, m is unused because its value would not fit 64 bits.
            const std::uint64_t m = d == 1 ? 0 : std::numeric_limits<std::uint64_t>::max() / d + 1;
            const bool negative_divisor = b < 0;
            const auto each = [&](auto result) {
              for (std::size_t k = 0; k < n; ++k) {
                const std::int64_t a = xa[k];
                const std::uint64_t ua = static_cast<std::uint64_t>(a < 0 ? -a : a);
                const std::uint64_t uq =
                    d == 1 ? ua : static_cast<std::uint64_t>((static_cast<unsigned __int128>(m) * ua) >> 64);
                // The quotient truncates toward zero and is negative when the signs differ, and a
                // - q * b keeps the dividend's sign, as C++ / and % do: -7 by 2 gives q = -3,
                // remainder -1 and ceiling -2.
                const std::int64_t q = ((a < 0) != negative_divisor) ? -static_cast<std::int64_t>(uq)
                                                                     : static_cast<std::int64_t>(uq);
                r[k] = result(q, a - q * b);
              }
            };
            if (t.tag == Tag::TDiv) {
              each([](std::int64_t q, std::int64_t) { return q; });
            } else if (t.tag == Tag::TMod) {
              each([](std::int64_t, std::int64_t rem) { return rem; });
            } else {
              each([](std::int64_t q, std::int64_t rem) { return rem != 0 ? q + 1 : q; });
            }
            break;
          }
        }
        // General path, also used for lane divisors: one lane with divisor 0, or INT64_MIN over
        // -1, fails the whole block.
        for (std::size_t k = 0; k < n; ++k) {
          const std::int64_t a = lane(xa, x, k);
          const std::int64_t b = lane(ya, y, k);
          if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return false;
          const std::int64_t q = a / b;
          const std::int64_t m = a % b;
          r[k] = t.tag == Tag::TDiv ? q : t.tag == Tag::TMod ? m : (m != 0 ? q + 1 : q);
        }
        break;
      }
      case Tag::TMin:
        // Min, max and the flag operators cannot overflow, so over_lanes' result is ignored for
        // them.
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [](std::int64_t a, std::int64_t b, std::int64_t& o) { o = a < b ? a : b; return false; });
        break;
      case Tag::TMax:
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [](std::int64_t a, std::int64_t b, std::int64_t& o) { o = a > b ? a : b; return false; });
        break;
      case Tag::TAnd:
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [&](std::int64_t a, std::int64_t b, std::int64_t& o) { return flag(a != 0 && b != 0, o); });
        break;
      case Tag::TOr:
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [&](std::int64_t a, std::int64_t b, std::int64_t& o) { return flag(a != 0 || b != 0, o); });
        break;
      case Tag::TGte:
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [&](std::int64_t a, std::int64_t b, std::int64_t& o) { return flag(a >= b, o); });
        break;
      case Tag::TLt:
        over_lanes(xa, x.value, ya, y.value, r, n,
                   [&](std::int64_t a, std::int64_t b, std::int64_t& o) { return flag(a < b, o); });
        break;
      default: return false;
    }
    if (bad) return false;
    // Both operands had lanes: the upper array is free again.
    if (!x.scalar && !y.scalar) --used;
    // Example: with arrays at 0 and kBlock in use, adding the two writes into offset 0 and used
    // drops back to 1.
    stack.push_back(Slot{false, 0, at});
  }
  if (stack.empty()) return false;
  const Slot& top = stack.back();
  if (top.scalar) {
    // A constant expression fills every lane with the same low 32 bits.
    std::fill(out, out + n, static_cast<std::uint32_t>(top.value));
  } else {
    const std::int64_t* v = lanes_.data() + top.lanes;
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint32_t>(v[k]);
  }
  return true;
}

// The affine form is searched once, over count indices; expr_ and count_ serve the evaluated path
// when there is no affine form.
StrideFn::StrideFn(Expression e, std::size_t count) : affine_(affine_stride(e, count)), expr_(e), count_(count) {}

// Values are cached in table_ in index order. When i is the next uncached index and lies outside a
// block that already failed, the whole block from i is computed at once. If BlockEval fails, the
// table is trimmed back and single_until_ marks the block's end: those indices are then evaluated
// one by one, and the next block starts after it.
std::uint32_t StrideFn::evaluate(std::size_t i) {
  if (i == table_.size() && i >= single_until_ && i < count_) {
    // Values are pure: a whole block is evaluated ahead when none of it fails.
    const std::size_t n = std::min(BlockEval::kBlock, count_ - i);
    table_.resize(i + n);
    if (block_.run(expr_, i, n, table_.data() + i)) return table_[i];
    table_.resize(i);
    single_until_ = i + n;
  }
  stack_.clear();
  const auto v = static_cast<std::uint32_t>(expr_.exec_single_var_stack(i, stack_));
  // Only the next index in order is appended, so table_ always holds a prefix of the values.
  if (i == table_.size()) table_.push_back(v);
  return v;
}

// Every size must evaluate under dyn_map, or unwrap_none is reached. Dimensions with no stride
// expression get a default StrideFn. With plan_alone false, planning is left to pair.
StridedWalk::StridedWalk(std::span<const Expression> shape, std::span<const Expression> strides,
                         const DynMap& dyn_map, bool plan_alone) {
  std::vector<std::int64_t> stack;
  sizes_.reserve(shape.size());
  for (const Expression& dim : shape) {
    stack.clear();
    const std::optional<std::size_t> v = dim.exec_stack(dyn_map, stack);
    if (!v) checks::unwrap_none();
    sizes_.push_back(*v);
  }
  stride_exprs_.reserve(strides.size());
  for (const Expression& s : strides) stride_exprs_.push_back(s.resolve_vars(dyn_map));
  // A zero size means there are no elements: the walk is finished at once, no StrideFns are built
  // and plan is not run.
  finished_ = std::find(sizes_.begin(), sizes_.end(), std::size_t{0}) != sizes_.end();
  if (finished_) {
    pos_ = row_len_ = 0;
    return;
  }
  const std::size_t with_stride = std::min(sizes_.size(), stride_exprs_.size());
  for (std::size_t d = 0; d < sizes_.size(); ++d) {
    raw_.push_back(d < with_stride ? StrideFn(stride_exprs_[d], sizes_[d]) : StrideFn());
  }
  if (plan_alone) plan(nullptr);
}

std::pair<StridedWalk, StridedWalk> StridedWalk::pair(std::span<const Expression> shape,
                                                      std::span<const Expression> a_strides,
                                                      std::span<const Expression> b_strides, const DynMap& dyn_map) {
  StridedWalk a(shape, a_strides, dyn_map, false);
  StridedWalk b(shape, b_strides, dyn_map, false);
  // Both walks share the shape, so either both are finished or neither is; a.plan then plans b as
  // its partner and also empties b's raw_.
  if (!a.finished_) a.plan(&b);
  return {std::move(a), std::move(b)};
}

// Affine strides never evaluate, so their dimensions may be rearranged
// freely: a dimension of size 1 only adds its value at 0, and two neighbours
// whose outer step is the inner step times the inner size walk as one
// dimension (offsets wrap modulo 2^32 either way). With a partner (a walk
// over the same sizes) a dimension is dropped or merged only where both
// walks can, so that their rows line up.
void StridedWalk::plan(StridedWalk* partner) {
  struct Dim {
    std::size_t size;
    StrideFn fn;
    StrideFn partner_fn;
  };
  std::vector<Dim> dims;
  // Sum of the partner's bases from dropped size-1 dimensions, installed as the partner's fixed_
  // at the end.
  std::uint32_t partner_fixed = 0;
  const auto mergeable = [](const StrideFn& outer, const StrideFn& inner, std::size_t inner_size) {
    return outer.is_affine() && inner.is_affine() &&
           outer.affine().step == inner.affine().step * static_cast<std::uint32_t>(inner_size);
  };
  const auto merged = [](const StrideFn& outer, const StrideFn& inner) {
    return StrideFn(AffineStride{outer.affine().base + inner.affine().base, inner.affine().step});
  };
  for (std::size_t d = 0; d < sizes_.size(); ++d) {
    StrideFn& fn = raw_[d];
    StrideFn* pfn = partner ? &partner->raw_[d] : nullptr;
    const std::size_t size = sizes_[d];
    // A size-1 dimension only uses index 0, so an affine one adds its base and disappears. A
    // non-affine one is kept, since its value has to be evaluated.
    if (size == 1 && fn.is_affine() && (!pfn || pfn->is_affine())) {
      fixed_ += fn.affine().base;
      if (pfn) partner_fixed += pfn->affine().base;
      continue;
    }
    // The size cap keeps merged sizes at most 2^62. Example: sizes [2, 3] with steps 3 and 1 merge
    // into size 6 with step 1 and the sum of both bases.
    if (!dims.empty() && dims.back().size <= (std::size_t{1} << 62) / size &&
        mergeable(dims.back().fn, fn, size) && (!pfn || mergeable(dims.back().partner_fn, *pfn, size))) {
      Dim& last = dims.back();
      last.size *= size;
      last.fn = merged(last.fn, fn);
      if (pfn) last.partner_fn = merged(last.partner_fn, *pfn);
      continue;
    }
    // The function and the partner's function are moved out of raw_, which is cleared right after.
    dims.push_back(Dim{size, std::move(fn), pfn ? std::move(*pfn) : StrideFn()});
  }
  raw_.clear();
  // The last kept dimension becomes the row read through inner_, and the rest become outer
  // dimensions stepped by counters_. StrideFns are copied out of dims, so each walk holds its own
  // caches.
  const auto install = [&](StridedWalk& w, bool own, std::uint32_t fixed) {
    w.fixed_ = fixed;
    if (!dims.empty()) {
      w.row_len_ = dims.back().size;
      w.inner_ = own ? dims.back().fn : dims.back().partner_fn;
    }
    for (std::size_t k = 0; k + 1 < dims.size(); ++k) {
      w.outer_sizes_.push_back(dims[k].size);
      w.outer_.push_back(own ? dims[k].fn : dims[k].partner_fn);
    }
    w.counters_.assign(w.outer_.size(), 0);
    w.pos_ = w.row_len_;
  };
  // The partner is installed first, with its fixed_ replaced by the bases of the size-1 dimensions
  // dropped on its side.
  if (partner) {
    partner->raw_.clear();
    install(*partner, false, partner_fixed);
  }
  install(*this, true, fixed_);
}

// Counts elements over the unmerged sizes: 0 if any size is 0, and saturating at the largest
// size_t instead of overflowing.
std::size_t StridedWalk::count() const noexcept {
  std::size_t total = 1;
  for (std::size_t s : sizes_) {
    if (s == 0) return 0;
    if (total > std::numeric_limits<std::size_t>::max() / s) return std::numeric_limits<std::size_t>::max();
    total *= s;
  }
  return total;
}

// Sets row_base_ to fixed_ plus each outer dimension's offset at its counter, wrapping in uint32,
// then advances the counters. finished_ is set once every counter wraps back to 0, so the last row
// is still returned and only the following call gives false. With no outer dimensions, exactly one
// row is returned.
bool StridedWalk::next_row() {
  if (finished_) return false;
  std::uint32_t base = fixed_;
  for (std::size_t d = 0; d < outer_.size(); ++d) base += outer_[d].at(counters_[d]);
  row_base_ = base;
  (void)inner_.at(0);
  // Advance the outer indices like an odometer, the innermost fastest.
  finished_ = true;
  for (std::size_t d = counters_.size(); d-- > 0;) {
    if (++counters_[d] < outer_sizes_[d]) {
      finished_ = false;
      break;
    }
    counters_[d] = 0;
  }
  return true;
}

// Reads every remaining row into flat offsets. The reserve is capped at 2^24 entries because count
// may saturate.
std::vector<std::size_t> StridedWalk::collect() {
  std::vector<std::size_t> out;
  out.reserve(std::min<std::size_t>(count(), std::size_t{1} << 24));
  while (next_row()) {
    const StrideFn& in = inner_;
    if (in.is_affine()) {
      // An affine row is an arithmetic progression from row_base_ + base, added with uint32 wrap.
      const std::uint32_t start = row_base_ + in.affine().base;
      const std::uint32_t step = in.affine().step;
      std::uint32_t o = start;
      for (std::size_t i = 0; i < row_len_; ++i, o += step) out.push_back(o);
    } else {
      for (std::size_t i = 0; i < row_len_; ++i) out.push_back(at(i));
    }
  }
  pos_ = row_len_;
  return out;
}

// Widens one affine row to signed 64 bits: start is the row's first offset modulo 2^32, and step
// is read as a signed 32-bit value, so 0xFFFFFFFE steps back by 2. Because the run is affine,
// checking start and end against min(limit, 2^32) covers every element. Example: row_base 10, base
// 0, step -2, len 4 and limit 100 give end 4 and the run {10, -2}.
std::optional<CheckedRun> checked_run(std::uint32_t row_base, const AffineStride& s, std::size_t len,
                                      std::size_t limit) {
  const auto start = static_cast<std::int64_t>(static_cast<std::uint32_t>(row_base + s.base));
  const auto step = static_cast<std::int64_t>(static_cast<std::int32_t>(s.step));
  const i128 end = static_cast<i128>(start) + static_cast<i128>(step) * static_cast<i128>(len - 1);
  const i128 bound = std::min<i128>(static_cast<i128>(limit), static_cast<i128>(1) << 32);
  if (end < 0 || end >= bound || start >= bound) return std::nullopt;
  return CheckedRun{start, step};
}

}  // namespace korvane::hlir
