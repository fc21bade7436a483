// Checked 64-bit evaluation, substitution and variable resolution.

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <limits>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"

namespace korvane::shape::expression {

namespace {

constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// Panics for an arithmetic result that has no 64-bit value, naming the operands in left-to-right
// order.
[[noreturn]] void no_result(Tag op, std::int64_t a, std::int64_t b) {
  dorvik_error::panic(fmt::format("expression evaluation has no result for {} {} {}", a,
                                  term_text(Term::op(op)), b));
}

// a OP b, with a the left operand. Failures are invariant failures.
std::int64_t apply(Tag op, std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  switch (op) {
    case Tag::TAdd:
      // Overflow of the 64-bit result is a panic, not a wrap, unlike the 32-bit folding done when
      // expressions are built.
      if (__builtin_add_overflow(a, b, &out)) no_result(op, a, b);
      return out;
    case Tag::TSub:
      if (__builtin_sub_overflow(a, b, &out)) no_result(op, a, b);
      return out;
    case Tag::TMul:
      if (__builtin_mul_overflow(a, b, &out)) no_result(op, a, b);
      return out;
    case Tag::TDiv:
      if (b == 0 || (a == kMin64 && b == -1)) no_result(op, a, b);
      return a / b;
    // Rounds the quotient up when a remainder is left: 7 ceil-div 2 gives q = 3 with remainder 1,
    // so 4.
    case Tag::TCeilDiv: {
      if (b == 0) dorvik_error::panic("attempt to calculate the remainder with a divisor of zero");
      if (a == kMin64 && b == -1) dorvik_error::panic("attempt to calculate the remainder with overflow");
      const std::int64_t q = a / b;
      return a % b != 0 ? q + 1 : q;
    }
    case Tag::TMod:
      if (b == 0 || (a == kMin64 && b == -1)) no_result(op, a, b);
      return a % b;
    case Tag::TMin: return a < b ? a : b;
    case Tag::TMax: return a > b ? a : b;
    case Tag::TAnd: return (a != 0 && b != 0) ? 1 : 0;
    case Tag::TOr: return (a != 0 || b != 0) ? 1 : 0;
    case Tag::TGte: return a >= b ? 1 : 0;
    case Tag::TLt: return a < b ? 1 : 0;
    case Tag::TNum:
    case Tag::TVar: break;
  }
  // Number and variable tags, and any value outside the enumerators, end here.
  dorvik_error::panic("expression evaluation reached a non-operator term as an operator");
}

// floor is the stack size when this evaluation began; popping at or below it would take a value
// pushed by an enclosing evaluation that shares the stack, so that case is treated as a malformed
// list instead.
std::int64_t pop(std::vector<std::int64_t>& stack, std::size_t floor, Tag op) {
  if (stack.size() <= floor) {
    dorvik_error::panic(fmt::format("malformed expression: operator {} has fewer than two operands",
                                    term_text(Term::op(op))));
  }
  const std::int64_t v = stack.back();
  stack.pop_back();
  return v;
}

void run_operator(Tag op, std::vector<std::int64_t>& stack, std::size_t floor) {
  // The first pop is the left operand because its terms come last in the list: [3, x, -] with x =
  // 5 pushes 3 and 5, pops a = 5 and b = 3, and pushes 2.
  const std::int64_t a = pop(stack, floor, op);
  const std::int64_t b = pop(stack, floor, op);
  stack.push_back(apply(op, a, b));
}

// Variable values are unsigned 32-bit words, widened with zeros.
std::int64_t var_value(std::size_t v) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(v)); }

// Results are returned as their low 32 bits read as unsigned, so -1 comes back as 4294967295.
std::size_t low_bits(std::int64_t v) { return static_cast<std::size_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

std::optional<std::size_t> Expression::exec(const DynMap& dyn_map) const {
  std::vector<std::int64_t> stack;
  return exec_stack(dyn_map, stack);
}

// A variable missing from dyn_map ends the run with no value, as does a list that leaves nothing
// above floor; only the top value is taken.
std::optional<std::size_t> Expression::exec_stack(const DynMap& dyn_map, std::vector<std::int64_t>& stack) const {
  // Operators only pop values this evaluation pushed.
  const std::size_t floor = stack.size();
  for (const Term& t : terms()) {
    switch (t.tag) {
      case Tag::TNum: stack.push_back(t.number()); break;
      case Tag::TVar: {
        auto it = dyn_map.find(t.variable());
        if (it == dyn_map.end()) return std::nullopt;
        stack.push_back(var_value(it->second));
        break;
      }
      default: run_operator(t.tag, stack, floor); break;
    }
  }
  if (stack.size() <= floor) return std::nullopt;
  const std::int64_t v = stack.back();
  stack.pop_back();
  return low_bits(v);
}

// Every variable term takes the same value, whatever its name, and an empty list is a panic rather
// than an empty result.
std::size_t Expression::exec_single_var_stack(std::size_t value, std::vector<std::int64_t>& stack) const {
  const std::size_t floor = stack.size();
  const std::int64_t v = var_value(value);
  for (const Term& t : terms()) {
    switch (t.tag) {
      case Tag::TNum: stack.push_back(t.number()); break;
      case Tag::TVar: stack.push_back(v); break;
      default: run_operator(t.tag, stack, floor); break;
    }
  }
  if (stack.size() <= floor) dorvik_error::panic("evaluation of an empty expression has no value");
  const std::int64_t out = stack.back();
  stack.pop_back();
  return low_bits(out);
}

// Splices all replacement terms at each matching variable; because lists are postfix, a complete
// replacement keeps the list well formed: x in [3, x, +] replaced by [2, y, *] gives [3, 2, y, *,
// +].
Expression Expression::substitute(char32_t v, const Expression& replacement) const {
  absl::InlinedVector<Term, 32> buf;
  auto rep = replacement.terms();
  for (const Term& t : terms()) {
    if (t.is_var() && t.variable() == v) {
      buf.insert(buf.end(), rep.begin(), rep.end());
    } else {
      buf.push_back(t);
    }
  }
  return intern(std::span<const Term>(buf.data(), buf.size()));
}

// Known variables become number terms holding the low 32 bits of their value; unknown ones stay,
// and no operator is folded.
Expression Expression::resolve_vars(const DynMap& dyn_map) const {
  absl::InlinedVector<Term, 32> buf;
  for (const Term& t : terms()) {
    if (t.is_var()) {
      if (auto it = dyn_map.find(t.variable()); it != dyn_map.end()) {
        buf.push_back(Term::num(static_cast<std::int32_t>(static_cast<std::uint32_t>(it->second))));
        continue;
      }
    }
    buf.push_back(t);
  }
  return intern(std::span<const Term>(buf.data(), buf.size()));
}

}  // namespace korvane::shape::expression
