#include "korvane/eqsat_utils/serialized.hpp"

#include <deque>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"

namespace korvane::eqsat_utils {

namespace {

[[noreturn]] void missing_key(std::string_view what, std::string_view key) {
  dorvik_error::panic(fmt::format("no entry found for key ({} `{}`)", what, key));
}

}  // namespace

SerializedEGraph SerializedEGraph::from_serialization(const Serialization& serialization) {
  SerializedEGraph g;

  // Members of each class, in node order; node id -> class id.
  IdMap<std::vector<Id>> members;
  IdMap<Id> class_of_node;
  members.reserve(serialization.classes.size());
  class_of_node.reserve(serialization.nodes.size());
  for (const auto& node : serialization.nodes) {
    Id node_id(node.id);
    auto [cls, inserted] = class_of_node.try_emplace(node_id, Id(node.eclass));
    if (!inserted) dorvik_error::panic(fmt::format("serialized node `{}` appears twice", node.id));
    members[cls->second].push_back(node_id);
  }

  // Reuse the class ids interned above so every copy shares one text.
  auto class_id = [&](std::string_view node_id) -> const Id& {
    auto it = class_of_node.find(node_id);
    if (it == class_of_node.end()) missing_key("node", node_id);
    return it->second;
  };

  g.enodes.reserve(serialization.nodes.size());
  for (const auto& node : serialization.nodes) {
    ENodeInfo info;
    info.op = node.op;
    info.children.reserve(node.children.size());
    for (const auto& child : node.children) info.children.push_back(class_id(child));
    g.enodes.emplace(class_of_node.find(node.id)->first, std::move(info));
  }
  g.node_to_class = class_of_node;

  g.eclasses.reserve(serialization.classes.size());
  for (const auto& cls : serialization.classes) {
    if (!cls.sort) dorvik_error::panic(fmt::format("serialized class `{}` has no sort name", cls.id));
    auto it = members.find(cls.id);
    if (it == members.end()) missing_key("class", cls.id);
    g.eclasses.emplace(it->first, EClassInfo{*cls.sort, it->second});
  }
  // Every node must belong to a listed class, or the maps would disagree on
  // which nodes exist.
  for (const auto& [node_id, cls] : g.node_to_class) {
    if (!g.eclasses.contains(cls)) {
      dorvik_error::panic(fmt::format("serialized node `{}` names unknown class `{}`", node_id.view(), cls.view()));
    }
  }

  g.roots.reserve(serialization.roots.size());
  for (const auto& root : serialization.roots) {
    auto it = members.find(root);
    g.roots.push_back(it != members.end() ? it->first : Id(root));
  }

  g.prune();
  return g;
}

void SerializedEGraph::prune() {
  // 1. Nodes the serializer cut short never survive.
  absl::erase_if(enodes, [](const auto& entry) { return entry.second.op == CUT_SHORT_OP; });

  // 2. Largest set of nodes in which every node has a member of each of its
  //    child classes in the set. Worked as a worklist: each class counts its
  //    live members; a class whose count drops to zero kills every node that
  //    needs it, which may empty further classes.
  IdMap<std::size_t> live;
  live.reserve(eclasses.size());
  for (const auto& [cls, info] : eclasses) {
    std::size_t n = 0;
    for (const auto& m : info.nodes) n += enodes.contains(m) ? 1 : 0;
    live.emplace(cls, n);
  }
  IdMap<std::vector<Id>> parents;  // class -> nodes that have it as a child
  for (const auto& [node, info] : enodes) {
    for (const auto& child : info.children) {
      if (!eclasses.contains(child)) missing_key("class", child);
      parents[child].push_back(node);
    }
  }
  std::deque<Id> dead;
  for (const auto& [cls, n] : live) {
    if (n == 0) dead.push_back(cls);
  }
  while (!dead.empty()) {
    const Id cls = std::move(dead.front());
    dead.pop_front();
    auto p = parents.find(cls);
    if (p == parents.end()) continue;
    for (const auto& node : p->second) {
      auto it = enodes.find(node);
      if (it == enodes.end()) continue;  // already gone
      enodes.erase(it);
      auto own = node_to_class.find(node);
      if (own == node_to_class.end()) continue;
      auto count = live.find(own->second);
      if (count != live.end() && count->second > 0 && --count->second == 0) dead.push_back(own->second);
    }
  }

  // 3.-5. Members, emptied classes and node_to_class follow enodes.
  retain_present_members();
  retain_present_node_classes();
}

void SerializedEGraph::retain_present_members() {
  for (auto& [cls, info] : eclasses) {
    std::erase_if(info.nodes, [this](const Id& n) { return !enodes.contains(n); });
  }
  absl::erase_if(eclasses, [](const auto& entry) { return entry.second.nodes.empty(); });
}

void SerializedEGraph::retain_present_node_classes() {
  absl::erase_if(node_to_class, [this](const auto& entry) { return !enodes.contains(entry.first); });
}

const ENodeInfo& SerializedEGraph::enode(std::string_view node_id) const {
  auto it = enodes.find(node_id);
  if (it == enodes.end()) missing_key("node", node_id);
  return it->second;
}

const EClassInfo& SerializedEGraph::eclass(std::string_view class_id) const {
  auto it = eclasses.find(class_id);
  if (it == eclasses.end()) missing_key("class", class_id);
  return it->second;
}

const Id& SerializedEGraph::class_of(std::string_view node_id) const {
  auto it = node_to_class.find(node_id);
  if (it == node_to_class.end()) missing_key("node", node_id);
  return it->second;
}

}  // namespace korvane::eqsat_utils
