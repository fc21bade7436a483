// Expression arithmetic. Each operator first tries its shortcut rules, in a
// fixed order, and otherwise builds the general form: the right operand's
// terms, the left operand's terms, then the operator term.

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <limits>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"
#include "term_list.hpp"

namespace korvane::shape::expression {

namespace {

using TermBuffer = absl::InlinedVector<Term, 32>;

// Builds the postfix list with the right operand's terms first and the left's last, so evaluation
// pops the left value first: x + 3 becomes [3, x, +]. The result is interned, so equal lists share
// one node.
Expression general(const Expression& l, const Expression& r, Tag op) {
  TermBuffer buf;
  auto lt = l.terms();
  auto rt = r.terms();
  buf.reserve(lt.size() + rt.size() + 1);
  buf.insert(buf.end(), rt.begin(), rt.end());
  buf.insert(buf.end(), lt.begin(), lt.end());
  buf.push_back(Term::op(op));
  return Expression::intern(std::span<const Term>(buf.data(), buf.size()));
}

// Keeps only the low 32 bits; every caller here passes a value that already fits, after wrap,
// fits_i32, min or max.
Expression number(std::int64_t n) { return Expression(static_cast<std::int32_t>(n)); }

// Both operands as numbers, when both are exactly one number term. Either
// operand being empty is an invariant failure (through `as_num`).
struct Nums {
  std::optional<std::int32_t> a;
  std::optional<std::int32_t> b;
  bool both() const { return a.has_value() && b.has_value(); }
};
Nums nums(const Expression& l, const Expression& r) { return Nums{l.as_num(), r.as_num()}; }

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Two's-complement wrap to 32 bits: 2147483647 + 1 = 2147483648 becomes -2147483648.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Division and remainder of two numbers share the remainder's checks.
void check_remainder(std::int32_t a, std::int32_t b) {
  if (b == 0) dorvik_error::panic("attempt to calculate the remainder with a divisor of zero");
  if (a == std::numeric_limits<std::int32_t>::min() && b == -1) {
    dorvik_error::panic("attempt to calculate the remainder with overflow");
  }
}

// The list is [TNum k, <one complete expression>, op]: an `op` whose right
// operand is exactly the number k. Gives k.
std::optional<std::int32_t> right_number_of(std::span<const Term> t, Tag op) {
  // Example: [3, x, +] for x + 3 gives 3; [3, +] fails the size check, and [3, x, y, +] fails
  // completeness because its middle leaves two values.
  if (t.size() < 3 || !t.front().is_num() || t.back().tag != op) return std::nullopt;
  if (!detail::is_complete(t.subspan(1, t.size() - 2))) return std::nullopt;
  return t.front().number();
}

}  // namespace

Expression operator+(const Expression& l, const Expression& r) {
  if (r == 0) return l;
  if (l == 0) return r;
  // l + l is rewritten as l * 2, which then goes through multiplication's own rules.
  if (l == r) return l * Expression(2);
  const Nums n = nums(l, r);
  // Two numbers add with 32-bit wraparound instead of falling back to the general form.
  if (n.both()) return number(wrap(static_cast<std::int64_t>(*n.a) + *n.b));
  if (n.b) {
    // (X + f) + n  ->  X + (f + n), when f + n fits.
    auto lt = l.terms();
    // Example: (x + 3) + 4 reads f = 3 from [3, x, +], merges to 7 and rewrites only the first
    // term, giving [7, x, +].
    if (auto f = right_number_of(lt, Tag::TAdd)) {
      const std::int64_t merged = static_cast<std::int64_t>(*f) + *n.b;
      if (fits_i32(merged)) {
        TermBuffer buf(lt.begin(), lt.end());
        buf[0] = Term::num(static_cast<std::int32_t>(merged));
        return Expression::intern(std::span<const Term>(buf.data(), buf.size()));
      }
    }
  }
  return general(l, r, Tag::TAdd);
}

Expression operator-(const Expression& l, const Expression& r) {
  if (r == 0) return l;
  // x - x folds to 0 before the number case; there is no l == 0 rule because 0 - x is not x.
  if (l == r) return number(0);
  const Nums n = nums(l, r);
  if (n.both()) return number(wrap(static_cast<std::int64_t>(*n.a) - *n.b));
  return general(l, r, Tag::TSub);
}

Expression operator*(const Expression& l, const Expression& r) {
  if (r == 1) return l;
  if (l == 1) return r;
  if (r == 0 || l == 0) return number(0);
  const Nums n = nums(l, r);
  if (n.both()) {
    const std::int64_t p = static_cast<std::int64_t>(*n.a) * *n.b;
    // A product beyond 32 bits is kept as the general form rather than wrapped: 65536 * 65536
    // stays unevaluated.
    if (fits_i32(p)) return number(p);
  }
  return general(l, r, Tag::TMul);
}

Expression& Expression::operator*=(const Expression& r) {
  *this = *this * r;
  return *this;
}

Expression operator/(const Expression& l, const Expression& r) {
  if (r == 1) return l;
  if (l == r) return number(1);
  if (l == 0) return number(0);
  const Nums n = nums(l, r);
  if (n.both()) {
    check_remainder(*n.a, *n.b);
    // Only exact quotients fold: 6 / 3 gives 2, while 7 / 2 stays a division term.
    if (*n.a % *n.b == 0) return number(*n.a / *n.b);
  }
  return general(l, r, Tag::TDiv);
}

Expression operator%(const Expression& l, const Expression& r) {
  // x % 1 and x % x fold to 0 without looking at the operands' values.
  if (r == 1 || r == l) return number(0);
  const Nums n = nums(l, r);
  if (n.both()) {
    check_remainder(*n.a, *n.b);
    // The C++ remainder keeps the dividend's sign: -7 % 3 gives -1.
    return number(*n.a % *n.b);
  }
  return general(l, r, Tag::TMod);
}

// Always the general form; no operands are folded.
Expression Expression::ceil_div(const Expression& r) const { return general(*this, r, Tag::TCeilDiv); }

Expression Expression::min(const Expression& r) const {
  // kMaxSize on the right returns the left operand; kMaxSize on the left is not shortcut here.
  if (r == *this || r == kMaxSize) return *this;
  const Nums n = nums(*this, r);
  if (n.both()) return number(std::min(*n.a, *n.b));
  return general(*this, r, Tag::TMin);
}

Expression Expression::max(const Expression& r) const {
  // Either operand equal to kMaxSize makes the result kMaxSize.
  if (r == *this || *this == kMaxSize) return *this;
  if (r == kMaxSize) return r;
  const Nums n = nums(*this, r);
  if (n.both()) return number(std::max(*n.a, *n.b));
  return general(*this, r, Tag::TMax);
}

Expression Expression::lt(const Expression& r) const {
  if (r == *this) return number(0);
  // x % k < k is always 1. The right operand's first term is read before the
  // left's, so an empty operand fails here.
  auto rt = r.terms();
  if (rt.empty()) dorvik_error::panic("index out of bounds: the len is 0 but the index is 0");
  if (rt[0].is_num()) {
    auto lt_terms = terms();
    if (lt_terms.empty()) dorvik_error::panic("index out of bounds: the len is 0 but the index is 0");
    if (rt.size() == 1) {
      // Example: (x % 8).lt(8) finds k = 8 in [8, x, %] and gives 1.
      if (auto k = right_number_of(lt_terms, Tag::TMod); k && *k == rt[0].number()) return number(1);
    }
  }
  const Nums n = nums(*this, r);
  if (n.both()) return number(*n.a < *n.b ? 1 : 0);
  return general(*this, r, Tag::TLt);
}

Expression Expression::gte(const Expression& r) const {
  // Equality is tested first, so kMaxSize.gte(kMaxSize) gives 1; any other left operand against
  // kMaxSize gives 0.
  if (r == *this) return number(1);
  if (r == kMaxSize) return number(0);
  const Nums n = nums(*this, r);
  if (n.both()) return number(*n.a >= *n.b ? 1 : 0);
  return general(*this, r, Tag::TGte);
}

Expression operator&(const Expression& l, const Expression& r) {
  if (r == 0 || l == 0) return number(0);
  if (r == 1) return l;
  if (l == 1) return r;
  const Nums n = nums(l, r);
  // Numbers act as truth values: any nonzero one counts as true, and the result is 0 or 1.
  if (n.both()) return number((*n.a != 0 && *n.b != 0) ? 1 : 0);
  return general(l, r, Tag::TAnd);
}

Expression operator|(const Expression& l, const Expression& r) {
  if (r == 1 || l == 1) return number(1);
  const Nums n = nums(l, r);
  if (n.both()) return number((*n.a != 0 || *n.b != 0) ? 1 : 0);
  return general(l, r, Tag::TOr);
}

Expression product(std::span<const Expression> dims) {
  // An empty list gives 0; otherwise the dims are multiplied left to right through operator*, so
  // its shortcut rules apply at each step.
  if (dims.empty()) return number(0);
  Expression acc = dims[0];
  for (std::size_t i = 1; i < dims.size(); ++i) acc = acc * dims[i];
  return acc;
}

// Pairs dims with strides up to the shorter list and leaves out each dim whose stride is 0: dims
// [a, b, c] with strides [4, 0, 1] give a * c, and all-zero strides give 0.
Expression stride_filtered_product(std::span<const Expression> dims, std::span<const Expression> strides) {
  std::optional<Expression> acc;
  const std::size_t n = std::min(dims.size(), strides.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (strides[i] == 0) continue;
    acc = acc ? *acc * dims[i] : dims[i];
  }
  return acc ? *acc : number(0);
}

}  // namespace korvane::shape::expression
