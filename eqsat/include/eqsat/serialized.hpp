#pragma once

// The part of a solved e-graph that chosen root values reach, as plain data.
//
// Node ids and class ids are dense: nodes[k].id == k and classes[k].id == k.
// The members of a class are contiguous in `nodes`, listed in constructor
// declaration order and then in insertion order. A child is given as a node
// id: the first member of the child's class. Primitive values appear as one
// literal node in a class of their own (op text "42", "1.5", "\"z\"").
// Function rows and deleted rows are left out; subsumed rows stay (they are
// only hidden from rule matching). A class that has no member left gets one
// node whose op is "[...]" and which has no child.

#include <cstdint>
#include <string>
#include <vector>

namespace eqsat {

struct SerializedNode {
  std::uint32_t id = 0;
  std::string op;
  std::vector<std::uint32_t> children;  // node ids, in argument order
  std::uint32_t eclass = 0;             // class id
};

struct SerializedClass {
  std::uint32_t id = 0;
  std::string sort;               // sort name: "Expression", "i64", ...
  std::uint32_t first_node = 0;   // members are nodes[first_node, first_node + node_count)
  std::uint32_t node_count = 0;
};

struct Serialized {
  std::vector<SerializedNode> nodes;
  std::vector<SerializedClass> classes;
  std::vector<std::uint32_t> roots;  // class ids, one per root value given
};

}  // namespace eqsat
