#pragma once

// Reader of program text into a flat tree of S-expressions.

#include <cstdint>
#include <forward_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eqsat/error.hpp"

namespace eqsat::detail {

struct SExpr {
  enum class Kind : unsigned char { List, Symbol, Int, Float, String };

  Kind kind = Kind::List;
  std::uint32_t offset = 0;  // byte offset of the first character in the text
  std::uint32_t first = 0;   // List: first child in SExprTree::children
  std::uint32_t count = 0;   // List: number of children
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;     // Symbol: the name; String: the unescaped contents
};

class SExprTree {
 public:
  std::string_view source;
  std::vector<SExpr> nodes;
  std::vector<std::uint32_t> children;
  std::vector<std::uint32_t> top;  // top-level expressions, in order
  std::forward_list<std::string> strings;  // unescaped string contents (stable storage, no allocation when empty)
  std::vector<std::uint32_t> line_starts;  // offsets at which lines begin, the first 0

  const SExpr& at(std::uint32_t i) const { return nodes[i]; }
  std::span<const std::uint32_t> kids(const SExpr& e) const {
    return std::span<const std::uint32_t>(children.data() + e.first, e.count);
  }
  // "line L, column C" of a node.
  std::string where(const SExpr& e) const;
  // Source text of a node, shortened for messages.
  std::string snippet(const SExpr& e) const;
};

Result<SExprTree> parse_sexprs(std::string_view text);
// The same into `tree`, whose buffers are reused (its old content goes).
Result<void> parse_sexprs_into(std::string_view text, SExprTree& tree);

}  // namespace eqsat::detail
