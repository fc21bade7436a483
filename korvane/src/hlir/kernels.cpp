// Native kernels of the primitive operator kinds. Binary16 and bfloat16
// values are computed in single precision and rounded back (nearest, ties to
// even) after each element's operation, except where a reduction says
// otherwise; 32-bit integer arithmetic wraps.
//
// Offsets come from `StridedWalk`, which evaluates a stride expression once
// per index value (or not at all when it is affine in its index). A row of
// the last dimension whose offsets are all proved inside the buffer runs as a
// plain loop over a contiguous, broadcast or constant-step run; any other row
// goes element by element with the checks in the order the plain kernels of
// kernels_plain.cpp make them, so results and failures are theirs.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "checks.hpp"
#include "float_ops.hpp"
#include "korvane/hlir/float16.hpp"
#include "korvane/hlir/ops.hpp"
#include "korvane/hlir/strided_walk.hpp"

namespace korvane::hlir {

namespace {

using Inputs = std::vector<const NativeData*>;
using Kind = NativeData::Kind;

// Dereferences the n-th input pointer fetched through `checks::at`.
const NativeData& operand(const Inputs& inputs, std::size_t n) { return *checks::at(inputs, n); }

// Formats the sizes as, for example, "[2, 3]" for panic messages.
std::string sizes_text(const std::vector<std::size_t>& sizes) { return fmt::format("[{}]", fmt::join(sizes, ", ")); }

// Room kept for results before the first row: the whole result when it is
// of a sensible size (a walk may fail long before its nominal end).
constexpr std::size_t kReserveCap = std::size_t{1} << 24;

// --- Writing results without zero-filling them first -------------------------

// Appends f(0), ..., f(n - 1) to `out`, in order. The values are made in
// fixed-size chunks by a plain indexed loop (which the compiler vectorises)
// into scratch memory and then copied to the end of `out`, so the result is
// never zero-filled before it is written.
template <typename T, typename F>
void append_n(std::vector<T>& out, std::size_t n, const F& f) {
  constexpr std::size_t kChunk = 1024;
  // Grows to at least double the capacity, so appending row by row stays amortised. For example,
  // size 100, capacity 128 and n 50 reserve max(150, 256) = 256.
  if (out.capacity() - out.size() < n) out.reserve(std::max(out.size() + n, out.capacity() * 2));
  // Scratch storage, left uninitialised (the elements are implicit-lifetime
  // types and each is assigned before it is read).
  alignas(T) unsigned char raw[kChunk * sizeof(T)];
  T* const buf = reinterpret_cast<T*>(raw);
  for (std::size_t done = 0; done < n; done += kChunk) {
    const std::size_t m = std::min(kChunk, n - done);
    // A full chunk has a trip count known at compile time, while the final partial chunk uses `m`.
    if (m == kChunk) {
      for (std::size_t j = 0; j < kChunk; ++j) buf[j] = f(done + j);
    } else {
      for (std::size_t j = 0; j < m; ++j) buf[j] = f(done + j);
    }
    out.insert(out.end(), buf, buf + m);
  }
}

// --- Element conversions, as the accessors of NativeData make them -----------

inline float to_f32(float v) { return v; }
inline float to_f32(Half v) { return f16_to_f32(v.bits); }
inline float to_f32(BFloat16 v) { return bf16_to_f32(v.bits); }
inline float to_f32(std::int32_t v) { return i32_to_f32(v); }
// Any nonzero bool byte converts to one.
inline float to_f32(std::uint8_t v) { return v ? 1.0f : 0.0f; }

// Goes through `f32_to_i32`: NaN gives 0, values out of range saturate, and everything else
// truncates toward zero, so 2.7 gives 2 and -2.7 gives -2.
inline std::int32_t to_i32(float v) { return f32_to_i32(v); }
inline std::int32_t to_i32(Half v) { return f32_to_i32(f16_to_f32(v.bits)); }
inline std::int32_t to_i32(BFloat16 v) { return f32_to_i32(bf16_to_f32(v.bits)); }
inline std::int32_t to_i32(std::int32_t v) { return v; }
inline std::int32_t to_i32(std::uint8_t v) { return v ? 1 : 0; }

inline std::uint16_t to_bf16(float v) { return f32_to_bf16(v); }
inline std::uint16_t to_bf16(Half v) { return f32_to_bf16(f16_to_f32(v.bits)); }
inline std::uint16_t to_bf16(BFloat16 v) { return v.bits; }
inline std::uint16_t to_bf16(std::int32_t v) { return f32_to_bf16(i32_to_f32(v)); }
inline std::uint16_t to_bf16(std::uint8_t v) { return v ? 0x3F80 : 0x0000; }

inline std::uint16_t to_f16(float v) { return f32_to_f16(v); }
inline std::uint16_t to_f16(Half v) { return v.bits; }
inline std::uint16_t to_f16(BFloat16 v) { return f32_to_f16(bf16_to_f32(v.bits)); }
inline std::uint16_t to_f16(std::int32_t v) { return f32_to_f16(i32_to_f32(v)); }
inline std::uint16_t to_f16(std::uint8_t v) { return v ? 0x3C00 : 0x0000; }

// NaN compares unequal to zero and gives 1. Negative zero gives 0.
inline std::uint8_t to_bool(float v) { return v != 0.0f ? 1 : 0; }
// Masking off the sign bit makes both zeros false. Every other pattern, NaNs included, is true.
inline std::uint8_t to_bool(Half v) { return (v.bits & 0x7FFFu) != 0 ? 1 : 0; }
inline std::uint8_t to_bool(BFloat16 v) { return (v.bits & 0x7FFFu) != 0 ? 1 : 0; }
inline std::uint8_t to_bool(std::int32_t v) { return v != 0 ? 1 : 0; }
inline std::uint8_t to_bool(std::uint8_t v) { return v; }

// --- Runs of offsets ----------------------------------------------------------

enum class Mode { Contiguous, Broadcast, Stepped };

// Any step other than 0 or 1, negative steps included, is read as Stepped.
Mode mode_of(const CheckedRun& r) {
  if (r.step == 1) return Mode::Contiguous;
  if (r.step == 0) return Mode::Broadcast;
  return Mode::Stepped;
}

// Reads element i of a run whose offsets were all checked.
template <Mode M, typename T>
struct RunReader {
  const T* p;
  std::int64_t step;
  T value;
  // Reads `elems[start]` once at construction, which a Broadcast run then returns for every i. The
  // read needs `start` to be inside the buffer.
  RunReader(const std::vector<T>& elems, const CheckedRun& r)
      : p(elems.data() + r.start), step(r.step), value(elems[static_cast<std::size_t>(r.start)]) {}
  T operator()(std::size_t i) const {
    if constexpr (M == Mode::Contiguous) {
      return p[i];
    } else if constexpr (M == Mode::Broadcast) {
      return value;
    } else {
      // Multiplies in 64 bits so that negative steps address backward from `start`.
      return p[step * static_cast<std::int64_t>(i)];
    }
  }
};

// Turns a runtime mode into a compile-time constant, so that each mode gets its own loop
// instantiation. Stepped is handled after the switch so that every path returns.
template <typename F>
decltype(auto) with_mode(Mode m, F&& f) {
  switch (m) {
    case Mode::Contiguous: return f(std::integral_constant<Mode, Mode::Contiguous>{});
    case Mode::Broadcast: return f(std::integral_constant<Mode, Mode::Broadcast>{});
    case Mode::Stepped: break;
  }
  return f(std::integral_constant<Mode, Mode::Stepped>{});
}

// The checked run of the current row of `w` over a buffer of `len` elements.
std::optional<CheckedRun> row_run(StridedWalk& w, std::size_t len) {
  // Rows whose innermost stride is not affine get no run and fall back to the per-element path.
  // For affine strides, `checked_run` decides.
  if (!w.inner().is_affine()) return std::nullopt;
  return checked_run(w.row_base(), w.inner().affine(), w.row_len(), len);
}

// --- Binary arithmetic -------------------------------------------------------

struct AddOp {
  static float f(float x, float y) { return float_ops::add(x, y); }
  // Adds as unsigned so that overflow wraps instead of being signed overflow. INT32_MAX + 1 gives
  // INT32_MIN.
  static std::int32_t i(std::int32_t x, std::int32_t y) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
  }
  static constexpr const char* bool_message = "Cannot add Bool tensors, cast to F32 first";
};
struct MulOp {
  static float f(float x, float y) { return float_ops::mul(x, y); }
  static std::int32_t i(std::int32_t x, std::int32_t y) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y));
  }
  static constexpr const char* bool_message = "Cannot multiply Bool tensors, cast to F32 first";
};
struct ModOp {
  // The `std::fmod` result takes x's sign, so fmod(-7, 3) is -1.
  static float f(float x, float y) { return std::fmod(x, y); }
  static std::int32_t i(std::int32_t x, std::int32_t y) {
    // A zero divisor and INT32_MIN % -1 both panic before `%` is evaluated, since both are
    // undefined for the built-in operator.
    if (y == 0) dorvik_error::panic("attempt to calculate the remainder with a divisor of zero");
    if (x == std::numeric_limits<std::int32_t>::min() && y == -1) {
      dorvik_error::panic("attempt to calculate the remainder with overflow");
    }
    return x % y;
  }
  static constexpr const char* bool_message = "Cannot mod Bool tensors";
};

// op(x, y) in x's type, y converted to it first.
template <typename Op, typename TA, typename TB>
TA bin_elem(TA x, TB y) {
  // y is converted to x's type before widening. For a Half x, a float y is first rounded to
  // binary16. For an int x, y is truncated, so 5 + 2.7 gives 7.
  if constexpr (std::is_same_v<TA, float>) {
    return Op::f(x, to_f32(y));
  } else if constexpr (std::is_same_v<TA, Half>) {
    return Half{f32_to_f16(Op::f(f16_to_f32(x.bits), f16_to_f32(to_f16(y))))};
  } else if constexpr (std::is_same_v<TA, BFloat16>) {
    return BFloat16{f32_to_bf16(Op::f(bf16_to_f32(x.bits), bf16_to_f32(to_bf16(y))))};
  } else {
    return Op::i(x, to_i32(y));
  }
}

// Walks both operands in step and appends `elem(a element, b element)` for
// each position. Rows whose offsets are checked up front run as plain loops;
// any other row goes position by position through `slow(offset in a,
// offset in b)`, which checks the offsets itself.
template <typename Out, typename TA, typename TB, typename Elem, typename Slow>
std::vector<Out> walk_pair(const std::vector<TA>& xa, const std::vector<TB>& xb, StridedWalk& wa, StridedWalk& wb,
                           Elem elem, Slow slow) {
  std::vector<Out> out;
  // The reservation is capped because a walk may fail long before it reaches `count()`.
  out.reserve(std::min(wa.count(), kReserveCap));
  while (wa.next_row()) {
    // The result ends with whichever walk runs out of rows first.
    if (!wb.next_row()) break;
    const std::size_t len = wa.row_len();
    const std::optional<CheckedRun> ra = row_run(wa, xa.size());
    // b's run is looked for only when a has one, since a row with one unchecked side goes through
    // `slow` anyway.
    const std::optional<CheckedRun> rb = ra ? row_run(wb, xb.size()) : std::nullopt;
    if (ra && rb) {
      with_mode(mode_of(*ra), [&](auto ma) {
        // Nine loop instantiations cover every pair of the three modes.
        with_mode(mode_of(*rb), [&](auto mb) {
          const RunReader<decltype(ma)::value, TA> read_a(xa, *ra);
          const RunReader<decltype(mb)::value, TB> read_b(xb, *rb);
          append_n(out, len, [&](std::size_t i) -> Out { return elem(read_a(i), read_b(i)); });
        });
      });
      continue;
    }
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t oa = wa.at(i);  // a's offset first, as any failure to evaluate it comes first
      const std::size_t ob = wb.at(i);
      out.push_back(slow(oa, ob));
    }
  }
  return out;
}

// Walks both operands in step, checks both offsets and applies the
// operation in a's type to a's element and b's element converted to it.
template <typename Op, typename TA, typename TB>
NativeData bin_fn(const std::vector<TA>& xa, const std::vector<TB>& xb, StridedWalk& wa, StridedWalk& wb) {
  std::vector<TA> out = walk_pair<TA>(
      xa, xb, wa, wb, [](const TA& va, const TB& vb) { return bin_elem<Op>(va, vb); },
      [&](std::size_t oa, std::size_t ob) {
        // a's offset is checked before b's, so an out-of-bounds a is reported even when b is also
        // out of bounds.
        if (oa >= xa.size()) {
          dorvik_error::panic(fmt::format("bin_fn: a index {} out of bounds (a.len={}), shape={}, strides={}", oa,
                                          xa.size(), sizes_text(wa.sizes()), expr_list_debug(wa.stride_exprs())));
        }
        if (ob >= xb.size()) {
          dorvik_error::panic(fmt::format("bin_fn: b index {} out of bounds (b.len={}), shape={}, strides={}", ob,
                                          xb.size(), sizes_text(wb.sizes()), expr_list_debug(wb.stride_exprs())));
        }
        return bin_elem<Op>(xa[oa], xb[ob]);
      });
  return NativeData(NativeData::Storage(std::move(out)));
}

template <typename Op, typename K>
NativeData binary_execute(const K& k, const Inputs& inputs, const DynMap& dyn_map) {
  const NativeData& a = operand(inputs, 0);
  const NativeData& b = operand(inputs, 1);
  auto [wa, wb] = StridedWalk::pair(k.shape, k.a_strides, k.b_strides, dyn_map);
  // Panics before any visit. The storage-type branch below keeps `bin_fn` from being instantiated
  // for bool elements.
  if (a.kind() == Kind::Bool) dorvik_error::panic(Op::bool_message);
  return std::visit(
      [&](const auto& xa) -> NativeData {
        using TA = typename std::decay_t<decltype(xa)>::value_type;
        if constexpr (std::is_same_v<TA, std::uint8_t>) {
          dorvik_error::panic(Op::bool_message);
        } else {
          // b may hold any storage, Bool included. Its elements are converted to a's type by the
          // `to_*` functions.
          return std::visit([&](const auto& xb) { return bin_fn<Op>(xa, xb, wa, wb); }, b.storage());
        }
      },
      a.storage());
}

// --- Comparison ----------------------------------------------------------------

template <typename TA, typename TB>
NativeData less_than(const NativeData& a, const NativeData& b, const std::vector<TA>& xa,
                     const std::vector<TB>& xb, StridedWalk& wa, StridedWalk& wb) {
  // Both operands are compared in single precision. Any comparison with NaN is false and gives 0,
  // and the result is Bool whatever the operand kinds.
  std::vector<std::uint8_t> out = walk_pair<std::uint8_t>(
      xa, xb, wa, wb,
      [](const TA& va, const TB& vb) -> std::uint8_t { return to_f32(va) < to_f32(vb) ? 1 : 0; },
      [&](std::size_t oa, std::size_t ob) -> std::uint8_t { return a.f32(oa) < b.f32(ob) ? 1 : 0; });
  return NativeData::bools(std::move(out));
}

// --- Unary -------------------------------------------------------------------

// The body shared by the five unary kinds.
template <typename F>
NativeData unary_impl(const NativeData& x, std::span<const Expression> shape, std::span<const Expression> strides,
                      const DynMap& dyn_map, F f) {
  // Int and Bool inputs panic before the visit. The integer branch below exists so that the
  // visiting lambda compiles for every storage type.
  StridedWalk it(shape, strides, dyn_map);
  switch (x.kind()) {
    case Kind::Int: dorvik_error::panic("not implemented for int");
    case Kind::Bool: dorvik_error::panic("not implemented for bool");
    default: break;
  }
  return std::visit(
      [&](const auto& elems) -> NativeData {
        using T = typename std::decay_t<decltype(elems)>::value_type;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint8_t>) {
          return NativeData();
        } else {
          // Half and bfloat16 values are widened, passed to `f` and rounded back element by
          // element. A Half 2.0 under sqrt is computed in single precision and then rounded to
          // nearest binary16.
          const auto apply = [&](T v) -> T {
            if constexpr (std::is_same_v<T, float>) {
              return f(v);
            } else if constexpr (std::is_same_v<T, Half>) {
              return Half{f32_to_f16(f(f16_to_f32(v.bits)))};
            } else {
              return BFloat16{f32_to_bf16(f(bf16_to_f32(v.bits)))};
            }
          };
          std::vector<T> out;
          out.reserve(std::min(it.count(), kReserveCap));
          while (it.next_row()) {
            const std::size_t len = it.row_len();
            if (const std::optional<CheckedRun> r = row_run(it, elems.size())) {
              with_mode(mode_of(*r), [&](auto m) {
                const RunReader<decltype(m)::value, T> read(elems, *r);
                append_n(out, len, [&](std::size_t i) { return apply(read(i)); });
              });
              continue;
            }
            // In the slow path, each offset from `it.at(i)` is checked by `checks::at` before the
            // read.
            for (std::size_t i = 0; i < len; ++i) out.push_back(apply(checks::at(elems, it.at(i))));
          }
          return NativeData(NativeData::Storage(std::move(out)));
        }
      },
      x.storage());
}

float exp2_fn(float v) { return std::exp2(v); }
float log2_fn(float v) { return std::log2(v); }
float sin_fn(float v) { return std::sin(v); }
float sqrt_fn(float v) { return std::sqrt(v); }
// Follows IEEE single division, so 1/0 is +inf and 1/-0 is -inf.
float recip_fn(float v) { return 1.0f / v; }

// --- Reductions --------------------------------------------------------------

// Key of the IEEE total order on a single's pattern (signed comparison).
std::int32_t total_key32(std::uint32_t bits) {
  // For a negative pattern the arithmetic shift gives all ones, and the logical shift by one
  // clears the top bit. The xor then flips only the magnitude bits. For example, -0.0 (0x80000000)
  // becomes 0xFFFFFFFF, which is -1 and sorts below +0.0's key of 0. Non-negative patterns keep
  // their value.
  auto k = static_cast<std::int32_t>(bits);
  return k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1);
}
std::int16_t total_key16(std::uint16_t bits) {
  // The same mapping on 16-bit patterns, used for both Half and bfloat16.
  auto k = static_cast<std::int16_t>(bits);
  return static_cast<std::int16_t>(k ^ static_cast<std::int16_t>(static_cast<std::uint16_t>(k >> 15) >> 1));
}

enum class Reduction { Sum, Max };

// One output position: folds get(0), ..., get(n - 1) in k order. With
// `repeatable` (reading an element has no effect and cannot fail) a sum is
// first made with plain additions and made again with the NaN rule only
// when it ends as a NaN: a NaN, once reached, stays, and without one the two
// give the same sums.
template <typename T, typename Get>
T reduce_axis(Reduction which, std::size_t n, const Get& get, bool repeatable) {
  if (which == Reduction::Sum) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      std::int32_t acc = 0;
      // Integer sums wrap through `AddOp::i`.
      for (std::size_t i = 0; i < n; ++i) acc = AddOp::i(acc, get(i));
      return acc;
    } else {
      const auto wide = [&](std::size_t i) -> float {
        if constexpr (std::is_same_v<T, float>) {
          return get(i);
        } else if constexpr (std::is_same_v<T, Half>) {
          return f16_to_f32(get(i).bits);
        } else {
          return bf16_to_f32(get(i).bits);
        }
      };
      // Starting at negative zero leaves every addend unchanged, since -0 + +0 is +0. An
      // all-negative-zero sum stays -0, and an empty sum returns -0.
      float acc = -0.0f;
      if (repeatable) {
        for (std::size_t i = 0; i < n; ++i) acc += wide(i);
        if (acc != acc) {
          acc = -0.0f;
          for (std::size_t i = 0; i < n; ++i) acc = float_ops::add(acc, wide(i));
        }
      } else {
        // Used when `get` may fail or have effects, so each element is read exactly once.
        for (std::size_t i = 0; i < n; ++i) acc = float_ops::add_in_chain(acc, wide(i));
      }
      // Half and bfloat16 sums accumulate in single precision and round only the final total.
      if constexpr (std::is_same_v<T, float>) {
        return acc;
      } else if constexpr (std::is_same_v<T, Half>) {
        return Half{f32_to_f16(acc)};
      } else {
        return BFloat16{f32_to_bf16(acc)};
      }
    }
  }
  // An empty max reduction returns a value-initialised T.
  if (n == 0) return T{};
  // Ints compare as themselves and floats by total-order key. NaNs with a clear sign bit therefore
  // beat +inf, and -0.0 ranks below +0.0.
  const auto key = [](const T& e) -> std::int64_t {
    if constexpr (std::is_same_v<T, float>) {
      return total_key32(std::bit_cast<std::uint32_t>(e));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return e;
    } else {
      return total_key16(e.bits);
    }
  };
  T best = get(0);
  for (std::size_t i = 1; i < n; ++i) {
    const T e = get(i);
    // Keys are one-to-one on patterns, so equal keys mean equal elements. The maximum of [1.0, a
    // positive-sign NaN, 3.0] is the NaN.
    if (!(key(best) > key(e))) best = e;
  }
  return best;
}

template <typename K>
NativeData reduce_execute(const K& k, const Inputs& inputs, const DynMap& dyn_map, Reduction which) {
  // `base` yields the starting offset of each output position, and `step` gives the offset of the
  // k-th reduced element from that start.
  StridedWalk base(k.shape, k.strides, dyn_map);
  const Expression step_expr = k.iter_stride.resolve_vars(dyn_map);
  std::vector<std::int64_t> stack;
  // The evaluated iteration count is the length of the reduced axis. A failed evaluation ends in
  // `unwrap_none`.
  const std::optional<std::size_t> n_opt = k.iters.exec_stack(dyn_map, stack);
  if (!n_opt) checks::unwrap_none();
  const std::size_t n = *n_opt;
  const NativeData& x = operand(inputs, 0);
  if (x.kind() == Kind::Bool) {
    dorvik_error::panic(which == Reduction::Sum ? "Cannot sum Bool tensors, cast to F32 first"
                                                : "Cannot max-reduce Bool tensors");
  }
  // The step expression is evaluated once per k, on first use.
  StrideFn step = n > 0 ? StrideFn(step_expr, n) : StrideFn();
  return std::visit(
      [&](const auto& elems) -> NativeData {
        using Vec = std::decay_t<decltype(elems)>;
        using T = typename Vec::value_type;
        Vec out;
        if constexpr (!std::is_same_v<T, std::uint8_t>) {
          out.reserve(std::min(base.count(), kReserveCap));
          while (const auto b = base.next()) {
            // Offsets are taken as 32 bits. The slow path adds `step.at(i)` in unsigned 32-bit
            // arithmetic, which wraps modulo 2^32.
            const auto b32 = static_cast<std::uint32_t>(*b);
            std::optional<CheckedRun> run;
            // With an affine step, the whole axis of n elements from `b32` is checked once against
            // the buffer.
            if (n > 0 && step.is_affine()) run = checked_run(b32, step.affine(), n, elems.size());
            if (run) {
              out.push_back(with_mode(mode_of(*run), [&](auto m) {
                const RunReader<decltype(m)::value, T> read(elems, *run);
                // Every offset in a checked run is in bounds, so reads cannot fail and the sum may
                // be made twice.
                return reduce_axis<T>(which, n, read, true);
              }));
            } else {
              out.push_back(reduce_axis<T>(
                  which, n,
                  [&](std::size_t i) -> T { return checks::at(elems, static_cast<std::uint32_t>(b32 + step.at(i))); },
                  false));
            }
          }
        }
        return NativeData(NativeData::Storage(std::move(out)));
      },
      x.storage());
}

}  // namespace

// ---------------------------------------------------------------------------

NativeData Add::execute(Inputs inputs, const DynMap& dyn_map) const {
  return binary_execute<AddOp>(*this, inputs, dyn_map);
}
NativeData Mul::execute(Inputs inputs, const DynMap& dyn_map) const {
  return binary_execute<MulOp>(*this, inputs, dyn_map);
}
NativeData Mod::execute(Inputs inputs, const DynMap& dyn_map) const {
  return binary_execute<ModOp>(*this, inputs, dyn_map);
}

// Unlike Add, Mul and Mod, LessThan accepts Bool operands; they take part as 0 or 1.
NativeData LessThan::execute(Inputs inputs, const DynMap& dyn_map) const {
  const NativeData& a = operand(inputs, 0);
  const NativeData& b = operand(inputs, 1);
  auto [wa, wb] = StridedWalk::pair(shape, a_strides, b_strides, dyn_map);
  return std::visit(
      [&](const auto& xa) {
        return std::visit([&](const auto& xb) { return less_than(a, b, xa, xb, wa, wb); }, b.storage());
      },
      a.storage());
}

NativeData Exp2::execute(Inputs inputs, const DynMap& dyn_map) const {
  return unary_impl(operand(inputs, 0), shape, strides, dyn_map, exp2_fn);
}
NativeData Log2::execute(Inputs inputs, const DynMap& dyn_map) const {
  return unary_impl(operand(inputs, 0), shape, strides, dyn_map, log2_fn);
}
NativeData Sin::execute(Inputs inputs, const DynMap& dyn_map) const {
  return unary_impl(operand(inputs, 0), shape, strides, dyn_map, sin_fn);
}
NativeData Sqrt::execute(Inputs inputs, const DynMap& dyn_map) const {
  return unary_impl(operand(inputs, 0), shape, strides, dyn_map, sqrt_fn);
}
NativeData Recip::execute(Inputs inputs, const DynMap& dyn_map) const {
  return unary_impl(operand(inputs, 0), shape, strides, dyn_map, recip_fn);
}

NativeData SumReduce::execute(Inputs inputs, const DynMap& dyn_map) const {
  return reduce_execute(*this, inputs, dyn_map, Reduction::Sum);
}
NativeData MaxReduce::execute(Inputs inputs, const DynMap& dyn_map) const {
  return reduce_execute(*this, inputs, dyn_map, Reduction::Max);
}

NativeData Gather::execute(Inputs inputs, const DynMap& dyn_map) const {
  const NativeData& indexes = operand(inputs, 0);
  const NativeData& data = operand(inputs, 1);
  StridedWalk index_it(index_shape, index_strides, dyn_map);
  // `positions` holds data's buffer offset for each logical position. An index j selects logical
  // position j, and so the buffer element at `positions[j]`.
  const std::vector<std::size_t> positions = StridedWalk(data_shape, data_strides, dyn_map).collect();
  const auto* idx = indexes.as_int();
  if (idx == nullptr) dorvik_error::panic("indexes must be int!");
  // Positions that are the numbers 0, 1, 2, ... need no table lookup.
  bool identity = true;
  // For example, contiguous data strides give positions [0,1,2,…], and an index is then used as
  // the buffer offset directly.
  for (std::size_t k = 0; k < positions.size() && identity; ++k) identity = positions[k] == k;
  return std::visit(
      [&](const auto& elems) -> NativeData {
        using T = typename std::decay_t<decltype(elems)>::value_type;
        std::vector<T> out;
        out.reserve(std::min(index_it.count(), kReserveCap));
        const std::size_t n_pos = positions.size();
        const auto element = [&](std::int32_t index) -> T {
          // A negative index becomes a large unsigned value and fails the bounds check. For
          // example, -1 becomes 4294967295, which is at least `n_pos`.
          const auto j = static_cast<std::uint32_t>(index);
          const std::size_t p = identity ? (j < n_pos ? j : (checks::index_out_of_bounds(n_pos, j), 0))
                                         : checks::at(positions, j);
          return checks::at(elems, p);
        };
        while (index_it.next_row()) {
          const std::size_t len = index_it.row_len();
          if (const std::optional<CheckedRun> r = row_run(index_it, idx->size())) {
            // `row_run` checked only the index buffer's offsets. Each index value is still checked
            // inside `element`.
            const std::int32_t* src = idx->data() + r->start;
            for (std::size_t i = 0; i < len; ++i) out.push_back(element(src[r->step * static_cast<std::int64_t>(i)]));
            continue;
          }
          for (std::size_t i = 0; i < len; ++i) out.push_back(element(checks::at(*idx, index_it.at(i))));
        }
        return NativeData(NativeData::Storage(std::move(out)));
      },
      data.storage());
}

NativeData Scatter::execute(Inputs inputs, const DynMap& dyn_map) const {
  const NativeData& dest = operand(inputs, 0);
  const NativeData& indexes = operand(inputs, 1);
  const NativeData& src = operand(inputs, 2);
  // dest is gathered into logical order first, so the result is dest laid out contiguously by
  // logical position.
  const std::vector<std::size_t> dest_positions = StridedWalk(dest_shape, dest_strides, dyn_map).collect();
  StridedWalk index_it(index_shape, index_strides, dyn_map);
  // src is walked with the index shape, so the k-th index value pairs with the k-th src element.
  const std::vector<std::size_t> src_positions = StridedWalk(index_shape, src_strides, dyn_map).collect();
  const auto* idx = indexes.as_int();
  if (idx == nullptr) dorvik_error::panic("indexes must be int!");
  if (dest.kind() != src.kind()) dorvik_error::panic("dest and src must have the same dtype!");
  return std::visit(
      [&](const auto& dest_elems) -> NativeData {
        using Vec = std::decay_t<decltype(dest_elems)>;
        // Safe after the kind check above, which makes src hold the same vector type as dest.
        const Vec& src_elems = std::get<Vec>(src.storage());
        Vec out;
        out.reserve(dest_positions.size());
        for (std::size_t p : dest_positions) out.push_back(checks::at(dest_elems, p));
        std::size_t k = 0;
        while (const auto o = index_it.next()) {
          const auto t = static_cast<std::uint32_t>(checks::at(*idx, *o));
          // Targets at or past the end of the result are skipped. With duplicate targets, the
          // later index position wins.
          if (t < out.size()) out[t] = checks::at(src_elems, checks::at(src_positions, k));
          ++k;
        }
        return NativeData(NativeData::Storage(std::move(out)));
      },
      dest.storage());
}

NativeData Cast::execute(Inputs inputs, const DynMap&) const {
  // Any other dtype is rejected before the input is read.
  switch (dtype) {
    case DType::F32:
    case DType::F16:
    case DType::Bf16:
    case DType::Int:
    case DType::Bool:
      break;
    default:
      checks::not_implemented(fmt::format("Cast to {} is not yet supported in native interpreter", dtype::name(dtype)));
  }
  const NativeData& x = operand(inputs, 0);
  return std::visit(
      [&](const auto& elems) -> NativeData {
        const std::size_t n = elems.size();
        const auto convert = [&]<typename T>(auto&& conv) {
          std::vector<T> out;
          // Converts elements in storage order, ignoring any strides, so the result has exactly as
          // many elements as the input.
          append_n(out, n, [&](std::size_t i) { return conv(elems[i]); });
          return NativeData(NativeData::Storage(std::move(out)));
        };
        switch (dtype) {
          case DType::F32: return convert.template operator()<float>([](auto v) { return to_f32(v); });
          case DType::F16: return convert.template operator()<Half>([](auto v) { return Half{to_f16(v)}; });
          case DType::Bf16:
            return convert.template operator()<BFloat16>([](auto v) { return BFloat16{to_bf16(v)}; });
          case DType::Int: return convert.template operator()<std::int32_t>([](auto v) { return to_i32(v); });
          // Only Bool reaches the default, since the first switch lets through just these five
          // dtypes.
          default: return convert.template operator()<std::uint8_t>([](auto v) { return to_bool(v); });
        }
      },
      x.storage());
}

NativeData Iota::execute(Inputs, const DynMap& dyn_map) const {
  std::vector<std::int64_t> stack;
  // The range gives the number of values to produce. A failed evaluation ends in `unwrap_none`.
  const std::optional<std::size_t> n = range.exec_stack(dyn_map, stack);
  if (!n) checks::unwrap_none();
  const Expression e = expr.resolve_vars(dyn_map);
  std::vector<std::int32_t> out;
  if (*n == 0) return NativeData::ints(std::move(out));
  if (const std::optional<AffineStride> a = affine_stride(e, *n)) {
    append_n(out, *n, [&](std::size_t i) {
      // Computed as base + step * i with i as unsigned 32 bits, then cast to int32. For example,
      // base 3 and step 2 give 3, 5, 7.
      return static_cast<std::int32_t>(a->base + a->step * static_cast<std::uint32_t>(i));
    });
    return NativeData::ints(std::move(out));
  }
  // Blocks of indices at once; a block that does not evaluate goes one index
  // at a time, failing where the evaluator fails.
  out.reserve(std::min(*n, kReserveCap));
  BlockEval block;
  std::uint32_t values[BlockEval::kBlock];
  for (std::size_t first = 0; first < *n; first += BlockEval::kBlock) {
    const std::size_t len = std::min(BlockEval::kBlock, *n - first);
    if (block.run(e, first, len, values)) {
      append_n(out, len, [&](std::size_t k) { return static_cast<std::int32_t>(values[k]); });
      continue;
    }
    for (std::size_t i = first; i < first + len; ++i) {
      stack.clear();
      // The stack is cleared for each index. The evaluator's result is truncated to 32 bits before
      // being reinterpreted as signed.
      out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(e.exec_single_var_stack(i, stack))));
    }
  }
  return NativeData::ints(std::move(out));
}

// Always a single F32 element holding `value`.
NativeData Constant::execute(Inputs, const DynMap&) const { return NativeData::f32s({value}); }

// Input and Output are not executed by this interpreter; both report not-implemented.
NativeData Input::execute(Inputs, const DynMap&) const { checks::not_implemented(""); }
NativeData Output::execute(Inputs, const DynMap&) const { checks::not_implemented(""); }

}  // namespace korvane::hlir
