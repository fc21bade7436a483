/*
 * Turns program text into a flat tree of s-expressions: nodes in source order, each list pointing
 * at a contiguous run of child ids in `children`, plus the ids of top-level expressions. Atoms are
 * sorted into integers, floats (decimal syntax or special words) and symbols; strings with escapes
 * get an unescaped copy in `strings`. The start offset of each line is recorded up front so errors
 * and `where` can give line and column. `snippet` rescans the source from a node's offset to print
 * it compactly.
 */
#include "sexpr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace eqsat::detail {

namespace {

bool is_delim(char c) {
  // A quote or a semicolon also ends an atom, so `ab;c` reads as the atom `ab` followed by a
  // comment.
  return c == '(' || c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == ';' ||
         c == '\f' || c == '\v';
}

bool all_digits(std::string_view s) {
  // Empty text is not digits, so a lone sign falls through to the later tests and becomes a
  // symbol.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal float syntax: [sign] digits "." digits [exp] | [sign] digits exp,
// where exp is (e|E) [sign] digits.
bool is_float_syntax(std::string_view s) {
  // Examples: "1.5", "-2e3" and "1.0E-2" pass; "1.", ".5", "1e" and "12" fail, the last because it
  // has neither a fraction nor an exponent.
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
  std::size_t d0 = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  if (p == d0) return false;
  bool frac = false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::size_t d1 = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == d1) return false;
    frac = true;
  }
  bool exp = false;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    std::size_t d2 = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == d2) return false;
    exp = true;
  }
  return p == s.size() && (frac || exp);
}

// Special float words; the ".0" forms are what a printer that appends ".0"
// to every text without a point writes for them.
bool special_float(std::string_view s, double& out) {
  // Checked only after the numeric tests, since none of these words has float syntax.
  if (s == "NaN" || s == "NaN.0" || s == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "inf" || s == "inf.0" || s == "+inf" || s == "+inf.0") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-inf" || s == "-inf.0") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// "line L, column C" of a byte offset, from the offsets at which lines begin.
std::string line_and_column(const std::vector<std::uint32_t>& line_starts, std::size_t offset) {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  std::size_t line = static_cast<std::size_t>(it - line_starts.begin());
  return fmt::format("line {}, column {}", line, offset - line_starts[line - 1] + 1);
}

}  // namespace

std::string SExprTree::where(const SExpr& e) const { return line_and_column(line_starts, e.offset); }

// Returns the node's source text with whitespace runs folded into one space and no space after `(`
// or before `)`. Example: "( f   a\n b )" becomes "(f a b)". Text longer than 160 characters is
// cut to 157 plus "...".
std::string SExprTree::snippet(const SExpr& e) const {
  // Scan the node's text: a balanced list, a string or one atom.
  std::size_t p = e.offset;
  const std::size_t n = source.size();
  if (e.kind == SExpr::Kind::List) {
    std::size_t depth = 0;
    while (p < n) {
      char c = source[p];
      if (c == '"') {
        ++p;
        while (p < n && source[p] != '"') p += source[p] == '\\' ? 2 : 1;
      } else if (c == ';') {
        while (p < n && source[p] != '\n') ++p;
        continue;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // Depth starts at 0 and the scan begins on the list's own `(`, so it ends at the matching
        // `)`.
        if (--depth == 0) {
          ++p;
          break;
        }
      }
      ++p;
    }
  } else if (e.kind == SExpr::Kind::String) {
    ++p;
    while (p < n && source[p] != '"') p += source[p] == '\\' ? 2 : 1;
    ++p;
  } else {
    while (p < n && !is_delim(source[p])) ++p;
  }
  // An unterminated string or list can push `p` past the end, so it is clamped before the
  // substring is taken.
  p = std::min(p, n);
  std::string s;
  bool space = false;
  for (char c : source.substr(e.offset, p - e.offset)) {
    bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (ws) {
      space = true;
      continue;
    }
    if (space && !s.empty() && s.back() != '(' && c != ')') s.push_back(' ');
    space = false;
    s.push_back(c);
  }
  if (s.size() > 160) s = s.substr(0, 157) + "...";
  return s;
}

Result<SExprTree> parse_sexprs(std::string_view text) {
  SExprTree tree;
  if (auto r = parse_sexprs_into(text, tree); !r) return std::unexpected(std::move(r.error()));
  return tree;
}

// Clears every part of `tree` but keeps its buffers, then fills it from `text`. On error the tree
// is left partly filled.
Result<void> parse_sexprs_into(std::string_view text, SExprTree& tree) {
  // Terms are evaluated and compiled recursively; a bound on the nesting
  // keeps that within any thread's stack.
  constexpr std::size_t kMaxDepth = 1000;
  tree.source = text;
  tree.nodes.clear();
  tree.children.clear();
  tree.top.clear();
  tree.strings.clear();
  tree.line_starts.clear();
  // Offsets are stored as 32-bit values, so the text must be shorter than that range.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return fail(Error::Kind::Parse, "program text is too long");
  // Line starts are found here, while the tree has one owner: a parsed tree
  // may be read by several threads at once (the fixed schedules are).
  tree.line_starts.push_back(0);
  for (std::size_t from = 0; from < text.size();) {
    const void* nl = std::memchr(text.data() + from, '\n', text.size() - from);
    if (nl == nullptr) break;
    from = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    tree.line_starts.push_back(static_cast<std::uint32_t>(from));
  }

  // Each open list collects its children on this stack until it closes. The
  // two stacks keep their buffers on this thread from one text to the next.
  struct Open {
    std::uint32_t node;
    std::size_t stack_base;
  };
  struct Stacks {
    std::vector<Open> open;
    std::vector<std::uint32_t> pending;
  };
  thread_local Stacks t_stacks;
  Stacks& stacks = t_stacks;  // looked up once
  std::vector<Open>& open = stacks.open;
  std::vector<std::uint32_t>& pending = stacks.pending;
  open.clear();
  pending.clear();
  // Capacity is guessed at about one node per three bytes of text.
  tree.nodes.reserve(text.size() / 3 + 8);
  tree.children.reserve(text.size() / 3 + 8);
  pending.reserve(64);
  open.reserve(16);

  auto err = [&](std::size_t offset, std::string msg) {
    return fail(Error::Kind::Parse, fmt::format("parse error at {}: {}", line_and_column(tree.line_starts, offset), msg));
  };
  // Adds a finished atom or string to the top level, or to the pending children of the innermost
  // open list.
  auto emit = [&](SExpr e) {
    auto id = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back(e);
    if (open.empty())
      tree.top.push_back(id);
    else
      pending.push_back(id);
  };

  std::size_t p = 0;
  const std::size_t n = text.size();
  while (p < n) {
    char c = text[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++p;
      continue;
    }
    if (c == ';') {
      while (p < n && text[p] != '\n') ++p;
      continue;
    }
    // A list node is added as soon as it opens, so node ids follow source order. Its children's
    // ids gather on `pending` from the recorded base onwards.
    if (c == '(') {
      if (open.size() >= kMaxDepth)
        return err(p, fmt::format("expressions are nested deeper than {} levels", kMaxDepth));
      SExpr e;
      e.kind = SExpr::Kind::List;
      e.offset = static_cast<std::uint32_t>(p);
      auto id = static_cast<std::uint32_t>(tree.nodes.size());
      tree.nodes.push_back(e);
      if (open.empty())
        tree.top.push_back(id);
      else
        pending.push_back(id);
      open.push_back(Open{id, pending.size()});
      ++p;
      continue;
    }
    // Moves the closed list's pending ids into `children` as one contiguous run. Example: "(f (g
    // x) y)" writes the inner list's [3, 4] first, then [1, 2, 5] for the outer, giving the inner
    // list first = 0 and the outer list first = 2.
    if (c == ')') {
      if (open.empty()) return err(p, "unexpected `)`");
      Open o = open.back();
      open.pop_back();
      SExpr& e = tree.nodes[o.node];
      e.first = static_cast<std::uint32_t>(tree.children.size());
      e.count = static_cast<std::uint32_t>(pending.size() - o.stack_base);
      tree.children.insert(tree.children.end(), pending.begin() + static_cast<std::ptrdiff_t>(o.stack_base),
                           pending.end());
      pending.resize(o.stack_base);
      ++p;
      continue;
    }
    if (c == '"') {
      std::size_t start = p;
      ++p;
      std::size_t body = p;
      bool escaped = false;
      // A backslash always skips the next character, so `\"` does not end the string. `escaped`
      // decides whether an unescaped copy is needed.
      while (p < n && text[p] != '"') {
        if (text[p] == '\\') {
          escaped = true;
          ++p;
        }
        ++p;
      }
      if (p >= n) return err(start, "unterminated string literal");
      std::string_view raw = text.substr(body, p - body);
      ++p;
      SExpr e;
      e.kind = SExpr::Kind::String;
      e.offset = static_cast<std::uint32_t>(start);
      if (!escaped) {
        // Without escapes the node's text is a slice of the source text.
        e.text = raw;
      } else {
        std::string s;
        s.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
          char ch = raw[i];
          if (ch != '\\' || i + 1 >= raw.size()) {
            s.push_back(ch);
            continue;
          }
          char nx = raw[++i];
          switch (nx) {
            case '"': s.push_back('"'); break;
            case '\\': s.push_back('\\'); break;
            case 't': s.push_back('\t'); break;
            case 'n': s.push_back('\n'); break;
            default:
              // Not an escape of the language: keep both characters.
              s.push_back('\\');
              s.push_back(nx);
              break;
          }
        }
        tree.strings.push_front(std::move(s));
        // The node's text refers to the unescaped copy kept in `tree.strings`.
        e.text = tree.strings.front();
      }
      emit(e);
      continue;
    }
    // An atom: runs to the next delimiter.
    std::size_t start = p;
    while (p < n && !is_delim(text[p])) ++p;
    std::string_view tok = text.substr(start, p - start);
    SExpr e;
    e.offset = static_cast<std::uint32_t>(start);
    // A sign is stripped only for the digit test; "-" alone leaves nothing and is not an integer.
    std::string_view digits = tok;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    double fv = 0.0;
    if (all_digits(digits)) {
      e.kind = SExpr::Kind::Int;
      const char* b = tok.data();
      // `from_chars` takes a leading '-' but not '+', so only '+' is skipped.
      if (*b == '+') ++b;
      auto [ptr, ec] = std::from_chars(b, tok.data() + tok.size(), e.i);
      // Example: 9223372036854775808 does not fit and is reported.
      if (ec != std::errc() || ptr != tok.data() + tok.size())
        return err(start, fmt::format("integer literal `{}` is out of the 64-bit range", tok));
    } else if (is_float_syntax(tok)) {
      e.kind = SExpr::Kind::Float;
      const char* b = tok.data();
      if (*b == '+') ++b;
      auto [ptr, ec] = std::from_chars(b, tok.data() + tok.size(), e.f);
      // Example: "1e400" is out of range for `from_chars`; `strtod` turns it into infinity, and
      // "1e-400" into zero.
      if (ec == std::errc::result_out_of_range) {
        // Overflow to infinity or underflow to zero, as the usual readers do.
        e.f = std::strtod(std::string(tok).c_str(), nullptr);
      } else if (ec != std::errc() || ptr != tok.data() + tok.size()) {
        return err(start, fmt::format("malformed float literal `{}`", tok));
      }
    } else if (special_float(tok, fv)) {
      e.kind = SExpr::Kind::Float;
      e.f = fv;
    } else {
      e.kind = SExpr::Kind::Symbol;
      e.text = tok;
    }
    emit(e);
  }
  // Reports the offset of the innermost list still open.
  if (!open.empty()) return err(tree.nodes[open.back().node].offset, "unclosed `(`");
  return {};
}

}  // namespace eqsat::detail
