#pragma once

// Symbolic integer index expressions.
//
// An `Expression` is a small copyable handle to an interned, immutable postfix
// list of terms: 32-bit numbers, one-character variables and two-operand
// operators. The list of `l OP r` holds the terms of r, then the terms of l,
// then the operator term, so that l is on top of the stack when the operator
// runs. Equal term lists always give the same handle; interned lists are never
// released, so a handle stays valid until the process ends and may be shared
// between threads freely.

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::shape::expression {

// Term tags, in tag order.
enum class Tag : std::uint32_t {
  TNum = 0,
  TVar = 1,
  TAdd = 2,
  TSub = 3,
  TMul = 4,
  TDiv = 5,
  TCeilDiv = 6,
  TMod = 7,
  TMin = 8,
  TMax = 9,
  TAnd = 10,
  TOr = 11,
  TGte = 12,
  TLt = 13,
};

// One element of a term list: a tag and a 32-bit payload. The payload is the
// number's bits for `TNum`, the Unicode scalar value for `TVar`, and 0 for the
// operators.
struct Term {
  Tag tag = Tag::TNum;
  std::uint32_t payload = 0;

  static constexpr Term num(std::int32_t n) noexcept {
    return Term{Tag::TNum, static_cast<std::uint32_t>(n)};
  }
  static constexpr Term var(char32_t c) noexcept {
    return Term{Tag::TVar, static_cast<std::uint32_t>(c)};
  }
  // An operator term; `t` must be one of the operator tags.
  static constexpr Term op(Tag t) noexcept { return Term{t, 0}; }

  constexpr bool is_num() const noexcept { return tag == Tag::TNum; }
  constexpr bool is_var() const noexcept { return tag == Tag::TVar; }
  constexpr bool is_op() const noexcept { return tag != Tag::TNum && tag != Tag::TVar; }
  constexpr std::int32_t number() const noexcept { return static_cast<std::int32_t>(payload); }
  constexpr char32_t variable() const noexcept { return static_cast<char32_t>(payload); }

  // Same tag and, for numbers and variables, the same payload.
  friend constexpr bool operator==(Term a, Term b) noexcept {
    return a.tag == b.tag && (a.is_op() || a.payload == b.payload);
  }
};

// The printed form of a term: the number in decimal, the character, or the
// operator's symbol ("+", "-", "*", "/", "^/", "%", "min", "max", "&&", "||",
// ">=", "<").
std::string term_text(Term t);
// Debug form of a term for diagnostics, e.g. "TNum(3)", "TVar(z)", "TAdd".
std::ostream& operator<<(std::ostream& os, Term t);

// Values of the variables during evaluation, keyed by the variable character.
// Values are unsigned words of which the low 32 bits count.
using DynMap = absl::flat_hash_map<char32_t, std::size_t>;

// The number that arithmetic treats as an unbounded size.
inline constexpr std::int32_t kMaxSize = 2147483647;

namespace detail {
struct Node;
// The interned list of the empty expression; it never goes through the table
// lock so that default-constructed handles cost nothing.
extern const Node kEmptyNode;
}  // namespace detail

template <typename T>
concept CharLike = std::same_as<std::remove_cv_t<T>, char> ||
                   std::same_as<std::remove_cv_t<T>, char8_t> ||
                   std::same_as<std::remove_cv_t<T>, char16_t> ||
                   std::same_as<std::remove_cv_t<T>, char32_t> ||
                   std::same_as<std::remove_cv_t<T>, wchar_t>;

// The term a plain value converts to: a boolean gives the number 0 or 1, a
// character the variable, any other integer its low 32 bits read as a signed
// number (so 4294967295 becomes -1).
template <std::integral T>
constexpr Term term_of(T v) noexcept {
  if constexpr (std::same_as<std::remove_cv_t<T>, bool>) {
    return Term::num(v ? 1 : 0);
  } else if constexpr (CharLike<T>) {
    return Term::var(static_cast<char32_t>(v));
  } else {
    return Term::num(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }
}

class Expression {
 public:
  // The empty term list: the default expression, which denotes no value.
  constexpr Expression() noexcept;

  // Conversion from a plain value (see `term_of`): a number, a boolean or a
  // variable character.
  template <std::integral T>
  Expression(T v) : Expression(intern_one(term_of(v))) {}  // NOLINT(implicit)

  // Interns a term list: returns the existing handle of an equal list, or
  // stores a copy and returns a new handle.
  static Expression intern(std::span<const Term> terms);
  static Expression intern(std::initializer_list<Term> terms) {
    return intern(std::span<const Term>(terms.begin(), terms.size()));
  }
  // The variable `c`.
  static Expression var(char32_t c) { return intern_one(Term::var(c)); }

  std::span<const Term> terms() const noexcept;
  std::size_t len() const noexcept { return terms().size(); }
  bool empty() const noexcept { return terms().empty(); }
  // Hash of the term list (length, then each tag and number/variable payload).
  std::size_t hash() const noexcept;

  // The number when the list is exactly one `TNum`; no value for any other
  // non-empty list. The empty list is an invariant failure.
  std::optional<std::int32_t> as_num() const;

  // Infix text, e.g. "((z*4)*3)", "min(x, 3)"; the empty expression prints as
  // the empty text. The display and debug forms are this same text.
  std::string to_string() const;
  // Rule-engine term, e.g. "(MAdd (MVar \"x\") (MNum 1))". Logical and/or
  // have no rule-engine form and fail with "eqsat doesn't implement {}".
  std::string to_eqsat() const;

  // Arithmetic with build-time shortcuts; see the operators below.
  Expression ceil_div(const Expression& r) const;
  Expression min(const Expression& r) const;
  Expression max(const Expression& r) const;
  Expression lt(const Expression& r) const;
  Expression gte(const Expression& r) const;
  Expression& operator*=(const Expression& r);

  // Checked 64-bit evaluation. No value when a variable is missing from the
  // map or the list is empty; otherwise the low 32 bits of the result.
  std::optional<std::size_t> exec(const DynMap& dyn_map) const;
  // The same on a caller-supplied stack; values are pushed on top of what it
  // holds and only those are popped.
  std::optional<std::size_t> exec_stack(const DynMap& dyn_map, std::vector<std::int64_t>& stack) const;
  // Evaluation with every variable equal to `value`; never absent.
  std::size_t exec_single_var_stack(std::size_t value, std::vector<std::int64_t>& stack) const;

  // Every variable `v` replaced by the terms of `replacement`; no shortcut or
  // simplification applies.
  Expression substitute(char32_t v, const Expression& replacement) const;
  // Every variable bound in `dyn_map` replaced by its value as a number term.
  Expression resolve_vars(const DynMap& dyn_map) const;

  // An equal expression with as few terms as the base rewrite rules find.
  // Results are cached process-wide; single terms and the form (c*v)+k are
  // returned unchanged without running the rule engine.
  Expression simplify() const;

  friend bool operator==(const Expression& a, const Expression& b) noexcept { return a.node_ == b.node_; }
  // Equality with a plain value: true only when the list is exactly the one
  // term the value converts to.
  template <std::integral T>
  friend bool operator==(const Expression& e, T v) noexcept {
    return e.is_single(term_of(v));
  }

  template <typename H>
  friend H AbslHashValue(H h, const Expression& e) {
    return H::combine(std::move(h), e.hash());
  }

 private:
  explicit constexpr Expression(const detail::Node* node) noexcept : node_(node) {}
  static Expression intern_one(Term t);
  bool is_single(Term t) const noexcept;

  const detail::Node* node_;
};

// The variable `c`.
inline Expression expr(char32_t c) { return Expression::var(c); }

Expression operator+(const Expression& l, const Expression& r);
Expression operator-(const Expression& l, const Expression& r);
Expression operator*(const Expression& l, const Expression& r);
Expression operator/(const Expression& l, const Expression& r);
Expression operator%(const Expression& l, const Expression& r);
// Logical and / or, giving 0 or 1.
Expression operator&(const Expression& l, const Expression& r);
Expression operator|(const Expression& l, const Expression& r);

// The first element times each following one in order (running product on
// the left). The product of an empty list is the number 0.
Expression product(std::span<const Expression> dims);
inline Expression product(std::initializer_list<Expression> dims) {
  return product(std::span<const Expression>(dims.begin(), dims.size()));
}
// The product of the dims whose stride is not the number 0 (broadcast dims
// are skipped); the number 0 when none remains.
Expression stride_filtered_product(std::span<const Expression> dims, std::span<const Expression> strides);

std::ostream& operator<<(std::ostream& os, const Expression& e);

namespace detail {
struct Node {
  std::size_t hash;
  std::vector<Term> terms;
};
// Number of distinct term lists interned so far (the empty list included).
std::size_t interned_count();
// Number of rule-engine runs `Expression::simplify` has made so far.
std::uint64_t simplify_engine_runs();
}  // namespace detail

constexpr Expression::Expression() noexcept : node_(&detail::kEmptyNode) {}
inline std::span<const Term> Expression::terms() const noexcept { return node_->terms; }
inline std::size_t Expression::hash() const noexcept { return node_->hash; }
inline bool Expression::is_single(Term t) const noexcept {
  return node_->terms.size() == 1 && node_->terms[0] == t;
}

}  // namespace korvane::shape::expression

template <>
struct std::hash<korvane::shape::expression::Expression> {
  std::size_t operator()(const korvane::shape::expression::Expression& e) const noexcept { return e.hash(); }
};

template <>
struct fmt::formatter<korvane::shape::expression::Expression> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const korvane::shape::expression::Expression& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
