#pragma once

// The result of an `extract` command: the chosen term as a DAG whose nodes
// are numbered so that every child comes before its parents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eqsat/literal.hpp"

namespace eqsat {

struct TermNode {
  enum class Kind : unsigned char { Lit, App };

  Kind kind = Kind::App;
  std::string head;                  // constructor name (App)
  std::vector<std::uint32_t> children;  // node numbers, each smaller than this node's
  Literal lit;                       // value (Lit)

  bool operator==(const TermNode& other) const = default;
};

class TermDag {
 public:
  std::size_t size() const { return nodes_.size(); }
  const TermNode& node(std::uint32_t i) const { return nodes_.at(i); }
  const std::vector<TermNode>& nodes() const { return nodes_; }

  // Number of an equal node, if the DAG holds one.
  std::optional<std::uint32_t> lookup(const TermNode& node) const;

  // Appends a node (its children must already be present) and returns its
  // number.
  std::uint32_t add(TermNode node);

  // Room for `n` nodes without moving the ones already added.
  void reserve(std::size_t n) { nodes_.reserve(n); }

  // The whole term rooted at node i as program text.
  std::string to_string(std::uint32_t i) const;

 private:
  std::vector<TermNode> nodes_;
};

struct Extraction {
  TermDag dag;
  std::uint32_t root = 0;  // node number of the chosen term
  std::uint64_t cost = 0;  // its number of nodes (literals count one)
};

}  // namespace eqsat
