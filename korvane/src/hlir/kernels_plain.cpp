// The plain per-element kernels: each offset is produced by `StridedIterator`
// one element at a time. Results and failures are the reference for the
// kernels of kernels.cpp. Binary16 and bfloat16 values are computed in single
// precision and rounded back (nearest, ties to even) after each element's
// operation, except where a reduction says otherwise; 32-bit integer
// arithmetic wraps.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "checks.hpp"
#include "float_ops.hpp"
#include "korvane/hlir/float16.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/plain_kernels.hpp"

namespace korvane::hlir::plain {

namespace {

using Inputs = std::vector<const NativeData*>;
using Kind = NativeData::Kind;

// Returns the n-th input by reference; the pointer is fetched through `checks::at`, so the index
// is not read unchecked.
const NativeData& operand(const Inputs& inputs, std::size_t n) { return *checks::at(inputs, n); }

// Renders sizes for panic messages, for example {2, 3} becomes "[2, 3]".
std::string sizes_text(const std::vector<std::size_t>& sizes) { return fmt::format("[{}]", fmt::join(sizes, ", ")); }

// --- Binary arithmetic -------------------------------------------------------

struct BinaryFns {
  // Operation used for F32 elements, and for F16 and Bf16 elements after they are widened to
  // single precision.
  float (*f)(float, float);
  // Operation used for Int elements; the instances below pass wrapping or checked helpers here.
  std::int32_t (*i)(std::int32_t, std::int32_t);
  // Panic text used when the first operand is Bool.
  const char* bool_message;
};

// The per-element body shared by Add, Mul and Mod: walks both iterators in
// step, checks both offsets, reads b converted to a's type and applies the
// operation in a's type.
NativeData bin_fn(const NativeData& a, const NativeData& b, StridedIterator& ia, StridedIterator& ib,
                  const BinaryFns& fns) {
  // Only the vector that matches a's kind is filled; the final switch picks that one.
  std::vector<float> out_f32;
  std::vector<Half> out_f16;
  std::vector<BFloat16> out_bf16;
  std::vector<std::int32_t> out_int;
  const Kind kind = a.kind();
  // The loop ends as soon as either iterator is exhausted, so the output length is the shorter of
  // the two walks over the shared shape.
  while (true) {
    const std::optional<std::size_t> oa = ia.next();
    if (!oa) break;
    const std::optional<std::size_t> ob = ib.next();
    if (!ob) break;
    // Offsets are checked against both buffers before any element is read, and the message
    // includes the shape and strides that produced the offset.
    if (*oa >= a.len()) {
      dorvik_error::panic(fmt::format("bin_fn: a index {} out of bounds (a.len={}), shape={}, strides={}", *oa,
                                      a.len(), sizes_text(ia.sizes()), expr_list_debug(ia.stride_exprs())));
    }
    if (*ob >= b.len()) {
      dorvik_error::panic(fmt::format("bin_fn: b index {} out of bounds (b.len={}), shape={}, strides={}", *ob,
                                      b.len(), sizes_text(ib.sizes()), expr_list_debug(ib.stride_exprs())));
    }
    // The output kind always follows a; b is read through its converting accessors, so a
    // mixed-kind pair such as F16 + F32 yields F16.
    switch (kind) {
      case Kind::F32:
        out_f32.push_back(fns.f((*a.as_f32())[*oa], b.f32(*ob)));
        break;
      case Kind::F16: {
        // Both values are widened to single precision, combined once, and then rounded back per
        // element, so no intermediate binary16 rounding occurs.
        const float x = f16_to_f32((*a.as_f16())[*oa].bits);
        const float y = f16_to_f32(b.f16(*ob));
        out_f16.push_back(Half{f32_to_f16(fns.f(x, y))});
        break;
      }
      case Kind::Bf16: {
        const float x = bf16_to_f32((*a.as_bf16())[*oa].bits);
        const float y = bf16_to_f32(b.bf16(*ob));
        out_bf16.push_back(BFloat16{f32_to_bf16(fns.f(x, y))});
        break;
      }
      case Kind::Int:
        out_int.push_back(fns.i((*a.as_int())[*oa], b.i32(*ob)));
        break;
      // Not reached through `binary_execute`, which rejects a Bool a before the walk, but keeps
      // the switch total.
      case Kind::Bool:
        dorvik_error::panic(fns.bool_message);
    }
  }
  switch (kind) {
    case Kind::F16: return NativeData::f16s(std::move(out_f16));
    case Kind::Bf16: return NativeData::bf16s(std::move(out_bf16));
    case Kind::Int: return NativeData::ints(std::move(out_int));
    // F32 and the unreachable Bool case both fall through to the f32 result.
    default: return NativeData::f32s(std::move(out_f32));
  }
}

// K supplies `shape`, `a_strides` and `b_strides`; both iterators share one shape, so elements
// pair up position by position.
template <typename K>
NativeData binary_execute(const K& k, const Inputs& inputs, const DynMap& dyn_map, const BinaryFns& fns) {
  const NativeData& a = operand(inputs, 0);
  const NativeData& b = operand(inputs, 1);
  StridedIterator ia(k.shape, k.a_strides, dyn_map);
  StridedIterator ib(k.shape, k.b_strides, dyn_map);
  // Checked before the walk, so a Bool a panics even when the shape has no elements.
  if (a.kind() == Kind::Bool) dorvik_error::panic(fns.bool_message);
  return bin_fn(a, b, ia, ib, fns);
}

// The addition is done on uint32 so overflow wraps instead of being undefined in C++; for example
// INT32_MAX + 1 gives INT32_MIN.
std::int32_t wrap_add(std::int32_t x, std::int32_t y) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
}
// The multiplication wraps the same way; for example 65536 * 65536 gives 0.
std::int32_t wrap_mul(std::int32_t x, std::int32_t y) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y));
}
// `x % y` is undefined in C++ for a zero divisor and for INT32_MIN % -1, so both cases panic
// first. Otherwise the result takes the dividend's sign: -7 % 3 is -1.
std::int32_t int_rem(std::int32_t x, std::int32_t y) {
  if (y == 0) dorvik_error::panic("attempt to calculate the remainder with a divisor of zero");
  if (x == std::numeric_limits<std::int32_t>::min() && y == -1) {
    dorvik_error::panic("attempt to calculate the remainder with overflow");
  }
  return x % y;
}

const BinaryFns kAdd{float_ops::add, wrap_add, "Cannot add Bool tensors, cast to F32 first"};
const BinaryFns kMul{float_ops::mul, wrap_mul,
                     "Cannot multiply Bool tensors, cast to F32 first"};
// The float path uses `fmod`, which also keeps the dividend's sign: fmod(-7, 3) is -1.
const BinaryFns kMod{[](float x, float y) { return std::fmod(x, y); }, int_rem, "Cannot mod Bool tensors"};

// --- Unary -------------------------------------------------------------------

// The body shared by the five unary kinds.
NativeData unary_impl(const NativeData& x, std::span<const Expression> shape, std::span<const Expression> strides,
                      const DynMap& dyn_map, float (*f)(float)) {
  // The iterator yields physical offsets into x in logical order, so the output is dense even when
  // x is strided or broadcast.
  StridedIterator it(shape, strides, dyn_map);
  switch (x.kind()) {
    // Int and Bool inputs are rejected, so only the three float kinds produce output.
    case Kind::Int: dorvik_error::panic("not implemented for int");
    case Kind::Bool: dorvik_error::panic("not implemented for bool");
    case Kind::F32: {
      std::vector<float> out;
      while (const auto o = it.next()) out.push_back(f(checks::at(*x.as_f32(), *o)));
      return NativeData::f32s(std::move(out));
    }
    case Kind::F16: {
      std::vector<Half> out;
      while (const auto o = it.next()) out.push_back(Half{f32_to_f16(f(f16_to_f32(checks::at(*x.as_f16(), *o).bits)))});
      return NativeData::f16s(std::move(out));
    }
    case Kind::Bf16: {
      std::vector<BFloat16> out;
      while (const auto o = it.next()) {
        out.push_back(BFloat16{f32_to_bf16(f(bf16_to_f32(checks::at(*x.as_bf16(), *o).bits)))});
      }
      return NativeData::bf16s(std::move(out));
    }
  }
  // Follows a switch whose cases all return or panic; it only gives the function a value at its
  // end.
  return NativeData();
}

float exp2_fn(float v) { return std::exp2(v); }
float log2_fn(float v) { return std::log2(v); }
float sin_fn(float v) { return std::sin(v); }
float sqrt_fn(float v) { return std::sqrt(v); }
// Division in IEEE arithmetic, so 0 gives +inf and -0 gives -inf, with no panic.
float recip_fn(float v) { return 1.0f / v; }

// --- Reductions --------------------------------------------------------------

// Key of the IEEE total order on a single's pattern (signed comparison).
std::int32_t total_key32(std::uint32_t bits) {
  // For a negative pattern, `k >> 31` is all ones, and the logical shift turns it into 0x7FFFFFFF,
  // which flips every bit but the sign. Positive patterns are unchanged. Thus +0.0 keys to 0 and
  // -0.0 (0x80000000) to -1, so -0 orders below +0 and larger negatives order lower.
  auto k = static_cast<std::int32_t>(bits);
  return k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1);
}
std::int16_t total_key16(std::uint16_t bits) {
  // The same mapping on 16 bits, used for both binary16 and bfloat16 patterns, since both keep the
  // sign in the top bit.
  auto k = static_cast<std::int16_t>(bits);
  return static_cast<std::int16_t>(k ^ static_cast<std::int16_t>(static_cast<std::uint16_t>(k >> 15) >> 1));
}

enum class Reduction { Sum, Max };

template <typename K>
NativeData reduce_execute(const K& k, const Inputs& inputs, const DynMap& dyn_map, Reduction which) {
  // `base` yields the starting offset of each output element, and `step` maps a reduction index i
  // to an offset added to that base.
  StridedIterator base(k.shape, k.strides, dyn_map);
  const Expression step = k.iter_stride.resolve_vars(dyn_map);
  std::vector<std::int64_t> stack;
  // `exec_stack` evaluates the reduction length; a missing value goes to `unwrap_none`.
  const std::optional<std::size_t> n_opt = k.iters.exec_stack(dyn_map, stack);
  if (!n_opt) checks::unwrap_none();
  const std::size_t n = *n_opt;
  const NativeData& x = operand(inputs, 0);
  // Bool is rejected before any work, which is why the Bool storage branch below produces nothing.
  if (x.kind() == Kind::Bool) {
    dorvik_error::panic(which == Reduction::Sum ? "Cannot sum Bool tensors, cast to F32 first"
                                                : "Cannot max-reduce Bool tensors");
  }
  // The stack is reused by every evaluation and must be emptied first. The sum of base and step is
  // truncated to 32 bits, so for base 8 with step evaluating to 3 at i = 2, the element read is at
  // offset 11.
  const auto offset = [&](std::size_t b, std::size_t i) -> std::size_t {
    stack.clear();
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(b) +
                                      static_cast<std::uint32_t>(step.exec_single_var_stack(i, stack)));
  };
  // Dispatches on the storage alternative, so T is the element type and the output keeps x's kind.
  return std::visit(
      [&](const auto& elems) -> NativeData {
        using Vec = std::decay_t<decltype(elems)>;
        using T = typename Vec::value_type;
        Vec out;
        // Each base offset produces exactly one output element, except in the Bool case, which is
        // rejected earlier.
        while (const auto b = base.next()) {
          if (which == Reduction::Sum) {
            if constexpr (std::is_same_v<T, std::int32_t>) {
              std::int32_t acc = 0;
              for (std::size_t i = 0; i < n; ++i) acc = wrap_add(acc, checks::at(elems, offset(*b, i)));
              out.push_back(acc);
            } else if constexpr (std::is_same_v<T, float>) {
              // Starting from -0.0 keeps an all-negative-zero sum at -0.0, because -0 + +0 would
              // give +0. An empty reduction (n == 0) therefore yields -0.0.
              float acc = -0.0f;
              for (std::size_t i = 0; i < n; ++i) acc = float_ops::add(acc, checks::at(elems, offset(*b, i)));
              out.push_back(acc);
            } else if constexpr (std::is_same_v<T, Half>) {
              float acc = -0.0f;
              // Binary16 terms accumulate in single precision and are rounded once at the end, not
              // after each addition.
              for (std::size_t i = 0; i < n; ++i) acc = float_ops::add(acc, f16_to_f32(checks::at(elems, offset(*b, i)).bits));
              out.push_back(Half{f32_to_f16(acc)});
            } else if constexpr (std::is_same_v<T, BFloat16>) {
              float acc = -0.0f;
              for (std::size_t i = 0; i < n; ++i) acc = float_ops::add(acc, bf16_to_f32(checks::at(elems, offset(*b, i)).bits));
              out.push_back(BFloat16{f32_to_bf16(acc)});
            }
          } else {
            // Excludes the Bool storage so the key lambda below compiles only for orderable types.
            if constexpr (!std::is_same_v<T, std::uint8_t>) {
              if (n == 0) {
                // An empty max reduction yields a value-initialised T, which is zero, rather than
                // panicking.
                out.push_back(T{});
                continue;
              }
              // Floats are compared by their total-order key rather than by `<`, so NaNs take part
              // in the ordering: a positive-signed NaN beats +inf, and +0 beats -0.
              const auto key = [](const T& e) {
                if constexpr (std::is_same_v<T, float>) return static_cast<std::int64_t>(total_key32(std::bit_cast<std::uint32_t>(e)));
                else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<std::int64_t>(e);
                else return static_cast<std::int64_t>(total_key16(e.bits));
              };
              T best = checks::at(elems, offset(*b, 0));
              for (std::size_t i = 1; i < n; ++i) {
                const T e = checks::at(elems, offset(*b, i));
                // Replaces best unless it is strictly greater, so on equal keys the later element
                // wins.
                if (!(key(best) > key(e))) best = e;
              }
              out.push_back(best);
            }
          }
        }
        // Wraps the vector back into storage of the same alternative it came from.
        return NativeData(NativeData::Storage(std::move(out)));
      },
      x.storage());
}


// --- Entry points --------------------------------------------------------------

NativeData run_add(const Add& self, Inputs inputs, const DynMap& dyn_map) {
  return binary_execute(self, inputs, dyn_map, kAdd);
}
NativeData run_mul(const Mul& self, Inputs inputs, const DynMap& dyn_map) {
  return binary_execute(self, inputs, dyn_map, kMul);
}
NativeData run_mod(const Mod& self, Inputs inputs, const DynMap& dyn_map) {
  return binary_execute(self, inputs, dyn_map, kMod);
}

// Both operands are read through the f32 accessor whatever their kinds, and the result is Bool.
NativeData run_lessthan(const LessThan& self, Inputs inputs, const DynMap& dyn_map) {
  const NativeData& a = operand(inputs, 0);
  const NativeData& b = operand(inputs, 1);
  StridedIterator ia(self.shape, self.a_strides, dyn_map);
  StridedIterator ib(self.shape, self.b_strides, dyn_map);
  std::vector<std::uint8_t> out;
  while (true) {
    const std::optional<std::size_t> oa = ia.next();
    if (!oa) break;
    const std::optional<std::size_t> ob = ib.next();
    if (!ob) break;
    // A comparison involving NaN is false, so it stores 0.
    out.push_back(a.f32(*oa) < b.f32(*ob) ? 1 : 0);
  }
  return NativeData::bools(std::move(out));
}

NativeData run_exp2(const Exp2& self, Inputs inputs, const DynMap& dyn_map) {
  return unary_impl(operand(inputs, 0), self.shape, self.strides, dyn_map, exp2_fn);
}
NativeData run_log2(const Log2& self, Inputs inputs, const DynMap& dyn_map) {
  return unary_impl(operand(inputs, 0), self.shape, self.strides, dyn_map, log2_fn);
}
NativeData run_sin(const Sin& self, Inputs inputs, const DynMap& dyn_map) {
  return unary_impl(operand(inputs, 0), self.shape, self.strides, dyn_map, sin_fn);
}
NativeData run_sqrt(const Sqrt& self, Inputs inputs, const DynMap& dyn_map) {
  return unary_impl(operand(inputs, 0), self.shape, self.strides, dyn_map, sqrt_fn);
}
NativeData run_recip(const Recip& self, Inputs inputs, const DynMap& dyn_map) {
  return unary_impl(operand(inputs, 0), self.shape, self.strides, dyn_map, recip_fn);
}

// Sum and max share the same walk and differ only in the per-element body chosen by `which`.
NativeData run_sumreduce(const SumReduce& self, Inputs inputs, const DynMap& dyn_map) {
  return reduce_execute(self, inputs, dyn_map, Reduction::Sum);
}
NativeData run_maxreduce(const MaxReduce& self, Inputs inputs, const DynMap& dyn_map) {
  return reduce_execute(self, inputs, dyn_map, Reduction::Max);
}

NativeData run_gather(const Gather& self, Inputs inputs, const DynMap& dyn_map) {
  const NativeData& indexes = operand(inputs, 0);
  const NativeData& data = operand(inputs, 1);
  // Walks the index tensor; each index value selects a logical position in data.
  StridedIterator index_it(self.index_shape, self.index_strides, dyn_map);
  std::vector<std::size_t> positions;
  {
    // Precomputes the physical offset of every logical data position, so an index j refers to the
    // j-th element in data's logical order.
    StridedIterator data_it(self.data_shape, self.data_strides, dyn_map);
    while (const auto o = data_it.next()) positions.push_back(*o);
  }
  const auto* idx = indexes.as_int();
  if (idx == nullptr) dorvik_error::panic("indexes must be int!");
  return std::visit(
      [&](const auto& elems) -> NativeData {
        std::decay_t<decltype(elems)> out;
        while (const auto o = index_it.next()) {
          // The index is reinterpreted as uint32 before lookup, so a negative index becomes a
          // large position and is looked up through `checks::at`.
          const auto j = static_cast<std::uint32_t>(checks::at(*idx, *o));
          const std::size_t p = checks::at(positions, j);
          out.push_back(checks::at(elems, p));
        }
        // The result has the index tensor's element count and data's element kind.
        return NativeData(NativeData::Storage(std::move(out)));
      },
      data.storage());
}

// Copies dest into a dense result, then overwrites the targets named by the indexes with the
// matching src elements.
NativeData run_scatter(const Scatter& self, Inputs inputs, const DynMap& dyn_map) {
  const NativeData& dest = operand(inputs, 0);
  const NativeData& indexes = operand(inputs, 1);
  const NativeData& src = operand(inputs, 2);
  std::vector<std::size_t> dest_positions;
  {
    StridedIterator it(self.dest_shape, self.dest_strides, dyn_map);
    while (const auto o = it.next()) dest_positions.push_back(*o);
  }
  StridedIterator index_it(self.index_shape, self.index_strides, dyn_map);
  std::vector<std::size_t> src_positions;
  {
    // src is walked over the index shape with its own strides, so the k-th index element pairs
    // with the k-th src element.
    StridedIterator it(self.index_shape, self.src_strides, dyn_map);
    while (const auto o = it.next()) src_positions.push_back(*o);
  }
  const auto* idx = indexes.as_int();
  if (idx == nullptr) dorvik_error::panic("indexes must be int!");
  // This check guarantees that `std::get<Vec>` on src below finds the same alternative as dest.
  if (dest.kind() != src.kind()) dorvik_error::panic("dest and src must have the same dtype!");
  return std::visit(
      [&](const auto& dest_elems) -> NativeData {
        using Vec = std::decay_t<decltype(dest_elems)>;
        const Vec& src_elems = std::get<Vec>(src.storage());
        Vec out;
        out.reserve(dest_positions.size());
        // The output starts as dest in logical order, so untouched positions keep dest's values.
        for (std::size_t p : dest_positions) out.push_back(checks::at(dest_elems, p));
        std::size_t k = 0;
        while (const auto o = index_it.next()) {
          const auto t = static_cast<std::uint32_t>(checks::at(*idx, *o));
          // Targets at or beyond the output size are skipped, while k still advances. When targets
          // repeat, the later write wins.
          if (t < out.size()) out[t] = checks::at(src_elems, checks::at(src_positions, k));
          ++k;
        }
        return NativeData(NativeData::Storage(std::move(out)));
      },
      dest.storage());
}

NativeData run_cast(const Cast& self, Inputs inputs) {
  // The first switch only filters out unsupported target types before any input is read.
  switch (self.dtype) {
    case DType::F32:
    case DType::F16:
    case DType::Bf16:
    case DType::Int:
    case DType::Bool:
      break;
    default:
      checks::not_implemented(fmt::format("Cast to {} is not yet supported in native interpreter", dtype::name(self.dtype)));
  }
  const NativeData& x = operand(inputs, 0);
  // Conversion runs over the raw buffer indices 0..n-1 with no strides, so the output has x's
  // length.
  const std::size_t n = x.len();
  switch (self.dtype) {
    case DType::F32: {
      std::vector<float> out(n);
      // The converting accessors do the per-kind conversion, so each numeric target needs only a
      // single loop.
      for (std::size_t i = 0; i < n; ++i) out[i] = x.f32(i);
      return NativeData::f32s(std::move(out));
    }
    case DType::F16: {
      std::vector<Half> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = Half{x.f16(i)};
      return NativeData::f16s(std::move(out));
    }
    case DType::Bf16: {
      std::vector<BFloat16> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = BFloat16{x.bf16(i)};
      return NativeData::bf16s(std::move(out));
    }
    case DType::Int: {
      std::vector<std::int32_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = x.i32(i);
      return NativeData::ints(std::move(out));
    }
    default: {
      // Bool results use 1 for true and 0 for false.
      std::vector<std::uint8_t> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        switch (x.kind()) {
          // NaN compares unequal to zero, so NaN becomes 1.
          case Kind::F32: out[i] = (*x.as_f32())[i] != 0.0f ? 1 : 0; break;
          // Masking off the sign bit makes -0 become 0 while NaN and every nonzero value become 1.
          case Kind::F16: out[i] = ((*x.as_f16())[i].bits & 0x7FFFu) != 0 ? 1 : 0; break;
          case Kind::Bf16: out[i] = ((*x.as_bf16())[i].bits & 0x7FFFu) != 0 ? 1 : 0; break;
          case Kind::Int: out[i] = (*x.as_int())[i] != 0 ? 1 : 0; break;
          // Bool input is copied byte for byte.
          case Kind::Bool: out[i] = (*x.as_bool())[i]; break;
        }
      }
      return NativeData::bools(std::move(out));
    }
  }
}

// Produces an Int tensor whose i-th element is `expr` evaluated at i, for i from 0 up to the
// evaluated range.
NativeData run_iota(const Iota& self, const DynMap& dyn_map) {
  std::vector<std::int64_t> stack;
  const std::optional<std::size_t> n = self.range.exec_stack(dyn_map, stack);
  if (!n) checks::unwrap_none();
  // Dynamic variables are substituted once, so the loop evaluates only the single index variable.
  const Expression e = self.expr.resolve_vars(dyn_map);
  std::vector<std::int32_t> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    stack.clear();
    // Each value is truncated to 32 bits, so 2^32 + 5 becomes 5 and 2^31 becomes INT32_MIN.
    out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(e.exec_single_var_stack(i, stack))));
  }
  return NativeData::ints(std::move(out));
}

// A constant is always a one-element F32 tensor.
NativeData run_constant(const Constant& self) { return NativeData::f32s({self.value}); }

}  // namespace

// Tries each kernel type in turn, and the first match runs its per-element kernel here. Any other
// op runs its own `execute`.
NativeData execute(const NativeOp& op, std::vector<const NativeData*> inputs, const DynMap& dyn_map) {
  if (const auto* k = op.as<Add>()) return run_add(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Mul>()) return run_mul(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Mod>()) return run_mod(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<LessThan>()) return run_lessthan(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Exp2>()) return run_exp2(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Log2>()) return run_log2(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Sin>()) return run_sin(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Sqrt>()) return run_sqrt(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Recip>()) return run_recip(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<SumReduce>()) return run_sumreduce(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<MaxReduce>()) return run_maxreduce(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Gather>()) return run_gather(*k, std::move(inputs), dyn_map);
  if (const auto* k = op.as<Scatter>()) return run_scatter(*k, std::move(inputs), dyn_map);
  // Cast and Constant ignore dyn_map, and Iota and Constant take no inputs.
  if (const auto* k = op.as<Cast>()) return run_cast(*k, std::move(inputs));
  if (const auto* k = op.as<Iota>()) return run_iota(*k, dyn_map);
  if (const auto* k = op.as<Constant>()) return run_constant(*k);
  return op.execute(std::move(inputs), dyn_map);
}

}  // namespace korvane::hlir::plain
