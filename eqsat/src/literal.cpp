/*
 * Turns literals and term DAGs into text and compares literals. format_f64 prints doubles in
 * positional notation, quote_string escapes strings, and Literal::display chooses between them by
 * kind. TermDag stores nodes in a vector, and a node's index is the id that other nodes use to
 * refer to it as a child. to_string prints a node as an s-expression, walking its children with an
 * explicit stack.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "eqsat/literal.hpp"
#include "eqsat/term_dag.hpp"

namespace eqsat {

// Renders a double in positional rather than exponent form, with NaN and the infinities spelled
// out. If to_chars reports an error, it falls back to fmt's default formatting.
std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as `v`, in scientific form
  // ("[-]d[.ddd]e[+-]xx"), then laid out positionally.
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
  std::string out;
  // The sign moves to out first, so the digit and exponent parsing below sees only unsigned text.
  // -0.0 keeps its sign and prints as "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the point.
  const long whole = 1L + exponent;
  const long n = static_cast<long>(digits.size());
  // There are three layouts, chosen by the count of integer digits. 0.00123 gives digits "123" and
  // exponent -3, so whole is -2 and the result is "0.00123". 1e20 gives "1", twenty zeros and
  // ".0". 1234.5 gives digits "12345" with whole 4, split as "1234.5". Whole numbers therefore
  // always end in ".0".
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(whole), std::string::npos);
  }
  return out;
}

// Wraps s in double quotes and escapes only quote, backslash, tab and newline. Every other byte,
// including other control characters, is copied unchanged.
std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c); break;
    }
  }
  out.push_back('"');
  return out;
}

std::string Literal::display() const {
  switch (kind) {
    case Kind::I64: return fmt::format("{}", i);
    case Kind::F64: return format_f64(f);
    case Kind::String: return quote_string(s);
    case Kind::Bool: return b ? "true" : "false";
    case Kind::Unit: return "()";
  }
  return "()";
}

bool Literal::operator==(const Literal& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::I64: return i == other.i;
    // Floats compare by bit pattern, so 0.0 and -0.0 are unequal, while any two NaNs compare equal
    // whatever their payloads.
    case Kind::F64: return std::memcmp(&f, &other.f, sizeof f) == 0 || (std::isnan(f) && std::isnan(other.f));
    case Kind::String: return s == other.s;
    case Kind::Bool: return b == other.b;
    case Kind::Unit: return true;
  }
  return false;
}

// Linear scan for a structurally equal node. add does not call it, so a caller that wants sharing
// must look up before adding.
std::optional<std::uint32_t> TermDag::lookup(const TermNode& node) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i] == node) return static_cast<std::uint32_t>(i);
  return std::nullopt;
}

// Appends without deduplication. The returned index is the node's position in nodes_.
std::uint32_t TermDag::add(TermNode node) {
  nodes_.push_back(std::move(node));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::string TermDag::to_string(std::uint32_t i) const {
  // Iterative, so that deep terms cannot exhaust the stack.
  std::string out;
  struct Frame {
    std::uint32_t node;
    std::size_t next_child;
  };
  std::vector<Frame> stack{{i, 0}};
  (void)nodes_.at(i);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const TermNode& n = nodes_[f.node];
    if (n.kind == TermNode::Kind::Lit) {
      out += n.lit.display();
      stack.pop_back();
      continue;
    }
    // A frame opens its parenthesis only on its first visit, while next_child is still 0. A
    // childless node prints as "(head)", and each child is preceded by a space, as in "(Add 1 2)".
    if (f.next_child == 0) out += "(" + n.head;
    if (f.next_child == n.children.size()) {
      out.push_back(')');
      stack.pop_back();
      continue;
    }
    out.push_back(' ');
    // next_child is advanced before push_back, because pushing may reallocate the stack and leave
    // f dangling. Shared DAG nodes are printed in full at every reference.
    std::uint32_t c = n.children[f.next_child++];
    stack.push_back(Frame{c, 0});
  }
  return out;
}

}  // namespace eqsat
