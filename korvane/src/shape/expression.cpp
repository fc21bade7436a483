// Interning, identity, text and rule-engine forms of expressions.

#include "korvane/shape/expression.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "dorvik_error/panic.hpp"
#include "term_list.hpp"

namespace korvane::shape::expression {

namespace {

constexpr std::size_t mix(std::size_t h, std::uint64_t v) noexcept {
  // A 64-bit multiply-xorshift step; fast and well spread for short lists.
  std::uint64_t x = (static_cast<std::uint64_t>(h) ^ v) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

// Mixes in the list length, then each term's tag, and the payload only for non-operator terms, so
// operator terms hash by tag alone.
constexpr std::size_t hash_terms(std::span<const Term> terms) noexcept {
  std::size_t h = mix(0x243F6A8885A308D3ull, terms.size());
  for (const Term& t : terms) {
    h = mix(h, static_cast<std::uint64_t>(t.tag));
    if (!t.is_op()) h = mix(h, t.payload);
  }
  return h;
}

// Probe key that lets the table be searched with a span of terms and a precomputed hash, without
// building a Node first.
struct Lookup {
  std::size_t hash;
  std::span<const Term> terms;
};

struct NodeHash {
  using is_transparent = void;
  // The hash stored in the node at interning is reused, so a Lookup probe and the stored node it
  // matches agree.
  std::size_t operator()(const detail::Node* n) const noexcept { return n->hash; }
  std::size_t operator()(const Lookup& l) const noexcept { return l.hash; }
};

bool same_terms(std::span<const Term> a, std::span<const Term> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

struct NodeEq {
  using is_transparent = void;
  // Interned nodes are unique per list, so two stored nodes are equal only when they are the same
  // pointer.
  bool operator()(const detail::Node* a, const detail::Node* b) const noexcept { return a == b; }
  bool operator()(const Lookup& a, const detail::Node* b) const noexcept {
    // The hash is compared first, so most mismatches skip the term-by-term check.
    return a.hash == b->hash && same_terms(a.terms, b->terms);
  }
  bool operator()(const detail::Node* a, const Lookup& b) const noexcept { return (*this)(b, a); }
};

// The process-wide interning table. It only grows; the lists it owns never
// move (deque storage) and are never released.
struct Interner {
  // Shared for lookups, exclusive for inserts; guards both table and owner.
  std::shared_mutex lock;
  // Set once an insertion throws; every later intern call then panics.
  std::atomic<bool> poisoned{false};
  absl::flat_hash_set<const detail::Node*, NodeHash, NodeEq> table;
  // Deque growth at the end never moves existing elements, so the pointers held in table and in
  // handed-out expressions stay valid.
  std::deque<detail::Node> owner;
};

Interner& interner() {
  // Deliberately never destroyed: handles must stay valid during static
  // destruction of other objects too.
  static Interner* instance = new Interner();
  return *instance;
}

void check_poison(const Interner& in) {
  if (in.poisoned.load(std::memory_order_acquire)) {
    dorvik_error::panic("expression interning table lock is poisoned");
  }
}

// Standard UTF-8 encoding by code-point range; for instance U+00E9 becomes the two bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  auto cp = static_cast<std::uint32_t>(c);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string char_text(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Number and variable tags have no symbol and give an empty text.
std::string_view op_symbol(Tag t) {
  switch (t) {
    case Tag::TAdd: return "+";
    case Tag::TSub: return "-";
    case Tag::TMul: return "*";
    case Tag::TDiv: return "/";
    case Tag::TCeilDiv: return "^/";
    case Tag::TMod: return "%";
    case Tag::TMin: return "min";
    case Tag::TMax: return "max";
    case Tag::TAnd: return "&&";
    case Tag::TOr: return "||";
    case Tag::TGte: return ">=";
    case Tag::TLt: return "<";
    case Tag::TNum:
    case Tag::TVar: break;
  }
  return "";
}

// Only the operators the rule engine knows have a name; to_eqsat rejects TAnd and TOr before this
// is reached.
std::string_view constructor_name(Tag t) {
  switch (t) {
    case Tag::TAdd: return "MAdd";
    case Tag::TSub: return "MSub";
    case Tag::TMul: return "MMul";
    case Tag::TDiv: return "MDiv";
    case Tag::TCeilDiv: return "MCeilDiv";
    case Tag::TMod: return "MMod";
    case Tag::TMin: return "MMin";
    case Tag::TMax: return "MMax";
    case Tag::TGte: return "MGte";
    case Tag::TLt: return "MLt";
    default: break;
  }
  return "";
}

std::string_view tag_name(Tag t) {
  // Indexed by the tag's underlying value, so this list must follow the enumerators' order;
  // out-of-range values give T?.
  static constexpr std::string_view names[] = {"TNum", "TVar", "TAdd", "TSub", "TMul", "TDiv", "TCeilDiv",
                                               "TMod", "TMin", "TMax", "TAnd", "TOr",  "TGte", "TLt"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(names) ? names[i] : std::string_view("T?");
}

[[noreturn]] void malformed(std::span<const Term> terms, std::size_t pos) {
  dorvik_error::panic(fmt::format("malformed expression: operator {} at position {} has fewer than two operands",
                                  term_text(terms[pos]), pos));
}

}  // namespace

namespace detail {

// Node for the empty list, hashed at compile time and constant-initialised, so it exists before
// any dynamic initialisation.
constinit const Node kEmptyNode{hash_terms({}), {}};

std::size_t interned_count() {
  Interner& in = interner();
  std::shared_lock guard(in.lock);
  return in.table.size() + 1;  // the empty list lives outside the table
}

bool is_complete(std::span<const Term> terms) noexcept {
  // Simulates the evaluation stack by depth: each operator needs two values and leaves one, and a
  // complete list ends with exactly one. [3, x, +] goes 1, 2, 1 and passes; [x, +] fails at the
  // operator; [3, x] ends at 2.
  std::size_t depth = 0;
  for (const Term& t : terms) {
    if (t.is_op()) {
      if (depth < 2) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return depth == 1;
}

}  // namespace detail

std::string term_text(Term t) {
  switch (t.tag) {
    case Tag::TNum: return fmt::format("{}", t.number());
    case Tag::TVar: return char_text(t.variable());
    default: return std::string(op_symbol(t.tag));
  }
}

std::ostream& operator<<(std::ostream& os, Term t) {
  switch (t.tag) {
    case Tag::TNum: return os << "TNum(" << t.number() << ")";
    case Tag::TVar: return os << "TVar(" << char_text(t.variable()) << ")";
    // A debug form: numbers and variables show their value inside the tag name, operators show
    // only the tag name.
    default: return os << tag_name(t.tag);
  }
}

Expression Expression::intern(std::span<const Term> terms) {
  // An empty span never touches the table or its lock.
  if (terms.empty()) return Expression();
  Interner& in = interner();
  const Lookup key{hash_terms(terms), terms};
  {
    check_poison(in);
    std::shared_lock guard(in.lock);
    // Fast path: a list that is already interned is found under a shared lock, so concurrent
    // readers proceed together.
    if (auto it = in.table.find(key); it != in.table.end()) return Expression(*it);
  }
  check_poison(in);
  std::unique_lock guard(in.lock);
  // Searched again under the exclusive lock, since another thread may have inserted the same list
  // between the two locks; without this the list could be stored twice.
  if (auto it = in.table.find(key); it != in.table.end()) return Expression(*it);
  try {
    // The node is stored in owner first, and only its address goes into the table.
    const detail::Node& node = in.owner.emplace_back(detail::Node{key.hash, std::vector<Term>(terms.begin(), terms.end())});
    in.table.insert(&node);
    return Expression(&node);
  } catch (...) {
    // A failure while the table is being changed leaves it unusable, like a
    // poisoned lock: every later interning fails.
    in.poisoned.store(true, std::memory_order_release);
    throw;
  }
}

Expression Expression::intern_one(Term t) {
  const Term one[1] = {t};
  return intern(std::span<const Term>(one, 1));
}

std::optional<std::int32_t> Expression::as_num() const {
  auto t = terms();
  if (t.empty()) dorvik_error::panic("index out of bounds: the len is 0 but the index is 0");
  // Only a list of exactly one number term is a number; x + 3 gives no value.
  if (t.size() == 1 && t[0].is_num()) return t[0].number();
  return std::nullopt;
}

std::string Expression::to_string() const {
  auto t = terms();
  std::vector<std::string> stack;
  stack.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Term term = t[i];
    if (!term.is_op()) {
      stack.push_back(term_text(term));
      continue;
    }
    // Each operator pops the left operand a from the top, then b: [3, x, +] prints as (x+3), and a
    // min term prints as min(x, 3).
    if (stack.size() < 2) malformed(t, i);
    std::string a = std::move(stack.back());
    stack.pop_back();
    std::string b = std::move(stack.back());
    stack.pop_back();
    if (term.tag == Tag::TMin || term.tag == Tag::TMax) {
      stack.push_back(fmt::format("{}({}, {})", op_symbol(term.tag), a, b));
    } else {
      stack.push_back(fmt::format("({}{}{})", a, op_symbol(term.tag), b));
    }
  }
  // An empty list prints as empty; if values are left over, only the top one is returned.
  return stack.empty() ? std::string() : std::move(stack.back());
}

std::string Expression::to_eqsat() const {
  // Each term's text is appended to one buffer; `starts` holds where the
  // texts of the operands still on the stack begin. An operation wraps the
  // last two texts in place: "(" + name + " " + a + " " + b + ")".
  auto t = terms();
  std::string out;
  std::vector<std::size_t> starts;
  starts.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Term term = t[i];
    switch (term.tag) {
      case Tag::TNum: {
        // The start is recorded before the text is written, so it marks where this operand begins.
        starts.push_back(out.size());
        // 16 bytes hold any 32-bit value, which needs at most 11 characters with the sign.
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, term.number());
        out += "(MNum ";
        out.append(buf, r.ptr);
        out += ')';
        continue;
      }
      case Tag::TVar: {
        char32_t c = term.variable();
        // The engine reads the name as a string literal; a quote or a
        // backslash would change how the rest of the program parses.
        if (c == U'"' || c == U'\\') {
          dorvik_error::panic(fmt::format("variable name {} cannot be written as a rule-engine string", char_text(c)));
        }
        starts.push_back(out.size());
        out += "(MVar \"";
        append_utf8(out, c);
        out += "\")";
        continue;
      }
      case Tag::TAnd:
      case Tag::TOr:
        dorvik_error::panic(fmt::format("eqsat doesn't implement {}", op_symbol(term.tag)));
      default: break;
    }
    if (starts.size() < 2) malformed(t, i);
    // The top of the stack is the left operand a, the one below it b:
    // [b a] becomes [a b], then "(name " goes before and a blank between.
    const std::size_t a_start = starts.back();
    starts.pop_back();
    // b's start is left on the stack: after wrapping it marks where the combined text begins, so
    // the result counts as one operand.
    const std::size_t b_start = starts.back();
    const std::size_t a_size = out.size() - a_start;
    // Trace for [3, x, +]: out is (MNum 3)(MVar "x") with starts [0, 8]; the rotate gives (MVar
    // "x")(MNum 3), and the inserts and closing paren give (MAdd (MVar "x") (MNum 3)).
    std::rotate(out.begin() + static_cast<std::ptrdiff_t>(b_start), out.begin() + static_cast<std::ptrdiff_t>(a_start),
                out.end());
    const std::string_view name = constructor_name(term.tag);
    out.insert(b_start + a_size, 1, ' ');
    out.insert(b_start, 1, '(');
    out.insert(b_start + 1, name);
    out.insert(b_start + 1 + name.size(), 1, ' ');
    out += ')';
  }
  if (starts.empty()) return std::string();
  // Returns the text of the top operand only; for a complete list that is the whole output.
  return out.substr(starts.back());
}

std::ostream& operator<<(std::ostream& os, const Expression& e) { return os << e.to_string(); }

}  // namespace korvane::shape::expression
