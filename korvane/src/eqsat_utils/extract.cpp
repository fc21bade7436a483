/*
 * Turns nodes of a serialized e-graph into symbolic expressions, expression lists and dtypes, and
 * writes expression lists back out as cons/nil text. For a node, extract_expr takes its class and
 * calls shortest_term, which picks the term with the fewest nodes and lays it out as a pre-order
 * node list. build_expression then reads that list back with a shared position cursor. Expressions
 * and lists are memoized in caller-owned maps under the e-graph's own copy of each node id. List
 * extraction follows ECons chains, taking the first member of each child class.
 */
#include "korvane/eqsat_utils/extract.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <limits>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "dorvik_error/panic.hpp"

namespace korvane::eqsat_utils {

namespace {

// Never returns; it panics with both the length and the index.
[[noreturn]] void out_of_bounds(std::size_t len, std::size_t index) {
  dorvik_error::panic(fmt::format("index out of bounds: the len is {} but the index is {}", len, index));
}

// The e-graph's own copy of a node id (so views of it live as long as the
// e-graph does).
const Id& node_key(const SerializedEGraph& egraph, std::string_view node) {
  auto it = egraph.enodes.find(node);
  if (it == egraph.enodes.end()) {
    dorvik_error::panic(fmt::format("no entry found for key (node `{}`)", node));
  }
  return it->first;
}

// Decodes one UTF-8 scalar at `text[i]`, advancing `i`; malformed bytes are
// taken one by one as their own values.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte sets how many continuation bytes follow: 0xC3 gives 1, 0xE2 gives 2 and 0xF0
  // gives 3. Continuation bytes (0x80–0xBF) and bytes of 0xF8 or more give 0 and are taken alone.
  const std::size_t extra =
      b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : 0;
  // This also catches a sequence cut off by the end of the text. In that case only the lead byte
  // is consumed.
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the payload bits of the lead byte. For the bytes C3 A9, c starts at 0x03 and
  // becomes (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    // A byte that is not of the form 10xxxxxx ends the attempt. Only the lead byte is consumed,
    // and it is returned as is.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += extra + 1;
  return c;
}

std::string remove_all(std::string text, std::string_view what) {
  // The search restarts at `at` because erasing pulls the following text back to that spot.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// A whole text that is an optional sign and one or more digits within the
// 32-bit signed range.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is 2^31, not INT32_MAX, so "-2147483648" can get through. It also stops long digit
    // runs before the int64 overflows. "2147483648" passes here and is then rejected by the range
    // check below.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

Expression literal_expression(std::string_view op) {
  using korvane::shape::expression::expr;
  constexpr std::string_view kBoxed = "Boxed(\"";
  // For `Boxed("a")`, every `Boxed("` and `")` is removed, leaving `a`, which becomes expr(U'a').
  // Only the first scalar is used, and any later ones are dropped.
  if (op.substr(0, kBoxed.size()) == kBoxed) {
    const std::string rest = remove_all(remove_all(std::string(op), kBoxed), "\")");
    if (rest.empty()) dorvik_error::panic(fmt::format("boxed literal '{}' names no variable", op));
    std::size_t i = 0;
    return expr(next_scalar(rest, i));
  }
  // Integers are tried first, on the text as given.
  if (auto n = parse_i32(op)) return Expression(*n);
  const std::string unquoted = remove_all(std::string(op), "\"");
  if (!unquoted.empty()) {
    std::size_t i = 0;
    const char32_t c = next_scalar(unquoted, i);
    // A variable is made only when the unquoted text is exactly one scalar, as in `"x"`. Longer
    // text falls through to the panic.
    if (i == unquoted.size()) return expr(c);
  }
  dorvik_error::panic(fmt::format("unsupported expression op '{}'", op));
}

// An integral float within the 32-bit range reads as that number: the base
// rules put (MFloat -1.0) in one class with (MNum -1), and the two tie.
Expression float_expression(std::string_view literal) {
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars must consume the whole text. "-1.0" gives Expression(-1), while "0.5" and
  // non-finite values panic.
  if (ec == std::errc() && end == literal.data() + literal.size() && std::isfinite(value) &&
      value == std::trunc(value) && value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    return Expression(static_cast<std::int32_t>(value));
  }
  dorvik_error::panic("unsupported expression op 'MFloat'");
}

}  // namespace

namespace extract_expr_detail {

// Picks, for each class, a member whose pre-order node list is shortest. `on_stack` counts the
// nodes on the current path, so members that lead back into the path are skipped. `results` caches
// each node's list, failures included, so a node is expanded at most once per `results` map.
std::optional<NodeList> extract_shortest(const SerializedEGraph& egraph, std::string_view eclass,
                                         OnStack& on_stack, NodeResults& results) {
  const EClassInfo& cls = egraph.eclass(eclass);
  std::optional<NodeList> best;
  for (const Id& member : cls.nodes) {
    const std::string_view n = member.view();
    if (auto s = on_stack.find(n); s != on_stack.end() && s->second > 0) continue;
    const ENodeInfo& node = egraph.enode(n);
    if (node.op == CUT_SHORT_OP) continue;

    std::optional<NodeList> candidate;
    if (auto r = results.find(n); r != results.end()) {
      candidate = r->second;
    } else {
      ++on_stack[n];
      NodeList list{n};
      bool complete = true;
      for (const Id& child : node.children) {
        auto sub = extract_shortest(egraph, child.view(), on_stack, results);
        if (!sub) {
          complete = false;
          break;
        }
        // The candidate list is the node followed by each child's list in order, which is
        // pre-order.
        list.insert(list.end(), sub->begin(), sub->end());
      }
      --on_stack[n];
      if (complete) candidate = std::move(list);
      results.insert_or_assign(n, candidate);
    }
    if (!candidate) continue;
    // The strict comparison keeps the earliest member when sizes tie.
    if (!best || candidate->size() < best->size()) best = std::move(candidate);
  }
  return best;
}

namespace {

// A complete term: its node and the terms chosen for its child classes.
struct Pick {
  // Views into the e-graph's own ids, so a Pick must not outlive the e-graph.
  std::string_view node;
  // Subterms are shared pointers, so a cached subterm is shared by every parent that uses it
  // instead of being copied.
  std::vector<std::shared_ptr<const Pick>> kids;
  std::size_t size = 1;  // nodes in the whole term
};
using PickPtr = std::shared_ptr<const Pick>;

struct PickState {
  absl::flat_hash_map<std::string_view, std::size_t> on_stack;
  absl::flat_hash_map<std::string_view, PickPtr> results;  // null: no complete term
};

// Runs the same search as extract_shortest, but builds shared trees whose sizes add up. Whole
// lists are copied only once, at the end, by lay_out.
PickPtr shortest_pick(const SerializedEGraph& egraph, std::string_view eclass, PickState& state) {
  const EClassInfo& cls = egraph.eclass(eclass);
  PickPtr best;
  for (const Id& member : cls.nodes) {
    const std::string_view n = member.view();
    if (auto s = state.on_stack.find(n); s != state.on_stack.end() && s->second > 0) continue;
    const ENodeInfo& node = egraph.enode(n);
    if (node.op == CUT_SHORT_OP) continue;

    PickPtr candidate;
    if (auto r = state.results.find(n); r != state.results.end()) {
      candidate = r->second;
    } else {
      ++state.on_stack[n];
      auto pick = std::make_shared<Pick>();
      pick->node = n;
      pick->kids.reserve(node.children.size());
      bool complete = true;
      for (const Id& child : node.children) {
        PickPtr sub = shortest_pick(egraph, child.view(), state);
        if (!sub) {
          complete = false;
          break;
        }
        // A node with two single-node child terms gets size 1 + 1 + 1 = 3.
        pick->size += sub->size;
        pick->kids.push_back(std::move(sub));
      }
      --state.on_stack[n];
      // An incomplete pick is dropped. Null is cached for the node so that later lookups skip it.
      if (complete) candidate = std::move(pick);
      state.results.insert_or_assign(n, candidate);
    }
    if (!candidate) continue;
    if (!best || candidate->size < best->size) best = std::move(candidate);
  }
  return best;
}

// Walks the tree in pre-order, the same order extract_shortest concatenates in.
void lay_out(const Pick& pick, NodeList& out) {
  out.push_back(pick.node);
  for (const auto& kid : pick.kids) lay_out(*kid, out);
}

// The term of a class when every class under it has one member, none cut
// short: that member and the terms of its child classes, in pre-order, as
// the search below would lay them out (it has no other choice to make).
// False, with `out` partly filled, for anything else; a cycle runs into the
// depth bound.
bool single_member_term(const SerializedEGraph& egraph, std::string_view eclass, NodeList& out, std::size_t depth) {
  constexpr std::size_t kMaxDepth = 64;
  if (depth > kMaxDepth) return false;
  const EClassInfo& cls = egraph.eclass(eclass);
  if (cls.nodes.size() != 1) return false;
  const std::string_view n = cls.nodes.front().view();
  const ENodeInfo& node = egraph.enode(n);
  if (node.op == CUT_SHORT_OP) return false;
  out.push_back(n);
  for (const Id& child : node.children) {
    if (!single_member_term(egraph, child.view(), out, depth + 1)) return false;
  }
  return true;
}

}  // namespace

// Tries the cheap single-member walk first. If that fails, its partly filled list is thrown away
// with the block and the full search runs.
std::optional<NodeList> shortest_term(const SerializedEGraph& egraph, std::string_view eclass) {
  {
    NodeList out;
    if (single_member_term(egraph, eclass, out, 0)) return out;
  }
  PickState state;
  const PickPtr best = shortest_pick(egraph, eclass, state);
  if (!best) return std::nullopt;
  NodeList out;
  // The chosen tree's size is exactly the number of nodes lay_out will push.
  out.reserve(best->size);
  lay_out(*best, out);
  return out;
}

// On entry, `position` indexes this term's root. On return, it indexes the last node the term
// consumed. For [MAdd, MNum, 3, MVar, x], the left operand ends at 2, the right one starts at 3,
// and the call ends at 4.
Expression build_expression(const SerializedEGraph& egraph, const NodeList& list, std::size_t& position) {
  if (position >= list.size()) out_of_bounds(list.size(), position);
  const std::string& op = egraph.enode(list[position]).op;

  auto operand = [&]() {
    ++position;
    return build_expression(egraph, list, position);
  };

  // MNum and MVar wrap a single child that holds the literal.
  if (op == "MNum" || op == "MVar") return operand();
  if (op == "MIter") return korvane::shape::expression::expr(U'z');
  // The child of MFloat is read as literal text, not built as a subterm.
  if (op == "MFloat") {
    ++position;
    if (position >= list.size()) out_of_bounds(list.size(), position);
    return float_expression(egraph.enode(list[position]).op);
  }
  // Negation is built as multiplication by -1.
  if (op == "MNeg") return operand() * Expression(-1);
  // A reciprocal is built as 1 divided by the operand.
  if (op == "MRecip") return Expression(1) / operand();

  struct Binary {
    std::string_view name;
    Expression (*combine)(const Expression&, const Expression&);
  };
  // MFloorTo is built as (l / r) * r.
  static constexpr Binary kBinary[] = {
      {"MAdd", [](const Expression& l, const Expression& r) { return l + r; }},
      {"MSub", [](const Expression& l, const Expression& r) { return l - r; }},
      {"MMul", [](const Expression& l, const Expression& r) { return l * r; }},
      {"MDiv", [](const Expression& l, const Expression& r) { return l / r; }},
      {"MMod", [](const Expression& l, const Expression& r) { return l % r; }},
      {"MMin", [](const Expression& l, const Expression& r) { return l.min(r); }},
      {"MMax", [](const Expression& l, const Expression& r) { return l.max(r); }},
      {"MAnd", [](const Expression& l, const Expression& r) { return l & r; }},
      {"MOr", [](const Expression& l, const Expression& r) { return l | r; }},
      {"MGte", [](const Expression& l, const Expression& r) { return l.gte(r); }},
      {"MLt", [](const Expression& l, const Expression& r) { return l.lt(r); }},
      {"MCeilDiv", [](const Expression& l, const Expression& r) { return l.ceil_div(r); }},
      {"MFloorTo", [](const Expression& l, const Expression& r) { return (l / r) * r; }},
  };
  for (const auto& b : kBinary) {
    if (op != b.name) continue;
    // The left operand is built in its own statement before the right one. The cursor must cover
    // the left subterm first, and the evaluation order of function arguments is unspecified.
    Expression l = operand();
    Expression r = operand();
    return b.combine(l, r);
  }
  // Any other op is a leaf literal: a boxed variable, an integer, or a single quoted scalar.
  return literal_expression(op);
}

}  // namespace extract_expr_detail

// Only successes are memoized, so a node with no complete term is searched again on each call. The
// memo key is the e-graph's copy of the id, not the caller's view.
std::optional<Expression> extract_expr(const SerializedEGraph& egraph, std::string_view node, ExprMemo& memo) {
  if (auto it = memo.find(node); it != memo.end()) return it->second;
  const Id& cls = egraph.class_of(node);
  auto list = extract_expr_detail::shortest_term(egraph, cls.view());
  if (!list) return std::nullopt;
  std::size_t position = 0;
  Expression e = extract_expr_detail::build_expression(egraph, *list, position);
  memo.insert_or_assign(node_key(egraph, node), e);
  return e;
}

namespace {

// `chain` holds the cons nodes being followed, so that a list class whose
// first member leads back into the chain fails instead of recursing forever.
std::optional<std::vector<Expression>> extract_list_from(const SerializedEGraph& egraph, std::string_view node,
                                                         ListMemo& list_memo, ExprMemo& expr_memo,
                                                         absl::flat_hash_set<std::string_view>& chain) {
  if (auto it = list_memo.find(node); it != list_memo.end()) return it->second;
  const ENodeInfo& info = egraph.enode(node);
  // An empty list is returned directly and is not memoized.
  if (info.op == "ENil") return std::vector<Expression>{};
  const Id& key = node_key(egraph, node);
  // A node that comes back while its own chain is still being followed panics rather than
  // recursing forever.
  if (!chain.insert(key.view()).second) {
    dorvik_error::panic(fmt::format("list node `{}` is its own tail", node));
  }

  // The first member of the child class is taken as is, with no search. A missing child or an
  // empty class panics.
  auto first_member = [&](std::size_t child) -> const Id& {
    if (child >= info.children.size()) out_of_bounds(info.children.size(), child);
    const EClassInfo& cls = egraph.eclass(info.children[child].view());
    if (cls.nodes.empty()) out_of_bounds(0, 0);
    return cls.nodes[0];
  };

  auto head = extract_expr(egraph, first_member(0).view(), expr_memo);
  if (!head) return std::nullopt;

  const Id& tail = first_member(1);
  const std::string& tail_op = egraph.enode(tail.view()).op;
  // A one-element list returns here, before the memo insert, so it is not cached.
  if (tail_op == "ENil") return std::vector<Expression>{*head};
  // Any tail other than ECons or ENil panics.
  if (tail_op != "ECons") {
    dorvik_error::panic(fmt::format("internal error: entered unreachable code: list tail op '{}'", tail_op));
  }
  auto rest = extract_list_from(egraph, tail.view(), list_memo, expr_memo, chain);
  if (!rest) return std::nullopt;
  std::vector<Expression> out;
  out.reserve(rest->size() + 1);
  out.push_back(*head);
  out.insert(out.end(), rest->begin(), rest->end());
  // Stored under the e-graph's own id, so the key outlives the caller's view.
  list_memo.insert_or_assign(key, out);
  return out;
}

}  // namespace

// Each call starts a fresh chain, while both memos carry over between calls.
std::optional<std::vector<Expression>> extract_expr_list(const SerializedEGraph& egraph, std::string_view node,
                                                         ListMemo& list_memo, ExprMemo& expr_memo) {
  absl::flat_hash_set<std::string_view> chain;
  return extract_list_from(egraph, node, list_memo, expr_memo, chain);
}

// Only an exact match on one of the names in the table is accepted. Any other op panics.
DType extract_dtype(const SerializedEGraph& egraph, std::string_view node) {
  const std::string& op = egraph.enode(node).op;
  static constexpr std::pair<std::string_view, DType> kNames[] = {
      {"F32", DType::F32},         {"F16", DType::F16},       {"Bf16", DType::Bf16},
      {"Int", DType::Int},         {"Bool", DType::Bool},     {"F8UE8M0", DType::F8UE8M0},
      {"F8E4M3", DType::F8E4M3},   {"F4E2M1", DType::F4E2M1},
  };
  for (const auto& [name, dtype] : kNames) {
    if (op == name) return dtype;
  }
  dorvik_error::panic(fmt::format("unknown dtype {}", op));
}

// Texts ["a", "b"] with cons C and nil N give "(C a (C b (N)))". An empty span gives "(N)".
std::string list_to_eqsat(std::span<const std::string> texts, std::string_view cons, std::string_view nil) {
  std::string out;
  for (const auto& t : texts) {
    out += '(';
    out += cons;
    out += ' ';
    out += t;
    out += ' ';
  }
  out += '(';
  out += nil;
  out += ')';
  out.append(texts.size(), ')');
  return out;
}

// Each expression is rendered with to_eqsat and then chained with ECons and ENil.
std::string elist_to_eqsat(std::span<const Expression> exprs) {
  std::vector<std::string> texts;
  texts.reserve(exprs.size());
  for (const auto& e : exprs) texts.push_back(e.to_eqsat());
  return list_to_eqsat(texts, "ECons", "ENil");
}

}  // namespace korvane::eqsat_utils
