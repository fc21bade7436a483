#include "korvane/eqsat_utils/serialized.hpp"

#include <deque>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "eqsat/serialized.hpp"

namespace korvane::eqsat_utils {

namespace {

[[noreturn]] void missing_key(std::string_view what, std::string_view key) {
  dorvik_error::panic(fmt::format("no entry found for key ({} `{}`)", what, key));
}

// The decimal texts of the small ids, made once per process and never
// freed: ids below this bound borrow their text from here.
constexpr std::size_t kSharedIdTexts = 4096;

const std::vector<std::string>& shared_id_texts() {
  static const std::vector<std::string>* texts = [] {
    auto* t = new std::vector<std::string>();
    t->reserve(kSharedIdTexts);
    for (std::size_t i = 0; i < kSharedIdTexts; ++i) t->push_back(std::to_string(i));
    return t;
  }();
  return *texts;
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

SerializedEGraph SerializedEGraph::from_engine(const eqsat::Serialized& s) {
  const std::size_t n_nodes = s.nodes.size();
  const std::size_t n_classes = s.classes.size();
  for (const auto& node : s.nodes) {
    if (node.eclass >= n_classes) {
      dorvik_error::panic(fmt::format("serialized node `{}` names unknown class `{}`", node.id, node.eclass));
    }
    for (auto child : node.children) {
      if (child >= n_nodes) missing_key("node", std::to_string(child));
    }
  }

  // Working lists, kept on the thread for the next call.
  struct Scratch {
    std::vector<std::uint32_t> member_offsets, members, cursor, live, parent_offsets, parents, dead;
    std::vector<std::uint8_t> alive;
    std::vector<Id> node_ids, class_ids;
  };
  thread_local Scratch t_scratch;
  Scratch& scratch = t_scratch;  // looked up once

  // Members of each class in node order: members[member_offsets[c] ..
  // member_offsets[c + 1]).
  std::vector<std::uint32_t>& member_offsets = scratch.member_offsets;
  member_offsets.assign(n_classes + 1, 0);
  for (const auto& node : s.nodes) ++member_offsets[node.eclass + 1];
  for (std::size_t c = 0; c < n_classes; ++c) member_offsets[c + 1] += member_offsets[c];
  std::vector<std::uint32_t>& members = scratch.members;
  members.resize(n_nodes);
  {
    std::vector<std::uint32_t>& cursor = scratch.cursor;
    cursor.assign(member_offsets.begin(), member_offsets.end() - 1);
    for (std::uint32_t k = 0; k < n_nodes; ++k) members[cursor[s.nodes[k].eclass]++] = k;
  }
  for (std::uint32_t c = 0; c < n_classes; ++c) {
    if (member_offsets[c] == member_offsets[c + 1]) missing_key("class", std::to_string(s.classes[c].id));
  }

  // Pruning on the dense ids: cut-short nodes go, then (to the fixed point)
  // every node with a child class that has no member left.
  std::vector<std::uint8_t>& alive = scratch.alive;
  alive.assign(n_nodes, 1);
  std::vector<std::uint32_t>& live = scratch.live;
  live.assign(n_classes, 0);
  for (std::uint32_t k = 0; k < n_nodes; ++k) {
    if (s.nodes[k].op == CUT_SHORT_OP) alive[k] = 0;
    else ++live[s.nodes[k].eclass];
  }
  std::vector<std::uint32_t>& parent_offsets = scratch.parent_offsets;
  parent_offsets.assign(n_classes + 1, 0);
  for (const auto& node : s.nodes)
    for (auto child : node.children) ++parent_offsets[s.nodes[child].eclass + 1];
  for (std::size_t c = 0; c < n_classes; ++c) parent_offsets[c + 1] += parent_offsets[c];
  std::vector<std::uint32_t>& parents = scratch.parents;
  parents.resize(parent_offsets[n_classes]);
  {
    std::vector<std::uint32_t>& cursor = scratch.cursor;
    cursor.assign(parent_offsets.begin(), parent_offsets.end() - 1);
    for (std::uint32_t k = 0; k < n_nodes; ++k)
      for (auto child : s.nodes[k].children) parents[cursor[s.nodes[child].eclass]++] = k;
  }
  std::vector<std::uint32_t>& dead = scratch.dead;
  dead.clear();
  for (std::uint32_t c = 0; c < n_classes; ++c)
    if (live[c] == 0) dead.push_back(c);
  for (std::size_t i = 0; i < dead.size(); ++i) {
    const std::uint32_t c = dead[i];
    for (std::uint32_t p = parent_offsets[c]; p < parent_offsets[c + 1]; ++p) {
      const std::uint32_t k = parents[p];
      if (!alive[k]) continue;
      alive[k] = 0;
      if (--live[s.nodes[k].eclass] == 0) dead.push_back(s.nodes[k].eclass);
    }
  }

  // The id texts: small ids borrow the process-wide decimal texts, larger
  // ones texts owned by one block of this e-graph.
  const std::vector<std::string>& shared = shared_id_texts();
  std::shared_ptr<std::vector<std::string>> block;
  std::size_t n_large = 0;
  for (const auto& node : s.nodes) n_large += node.id >= kSharedIdTexts ? 1 : 0;
  for (const auto& cls : s.classes) n_large += cls.id >= kSharedIdTexts ? 1 : 0;
  if (n_large > 0) {
    block = std::make_shared<std::vector<std::string>>();
    block->reserve(n_large);  // never grows past this: the texts stay in place
  }
  auto id_of = [&](std::uint32_t id) {
    if (id < kSharedIdTexts) return Id::borrowed(shared[id]);
    block->push_back(std::to_string(id));
    return Id::borrowed(block->back());
  };
  // Borrowed ids only: the lists hold no reference once this call ends.
  std::vector<Id>& node_ids = scratch.node_ids;
  std::vector<Id>& class_ids = scratch.class_ids;
  node_ids.clear();
  class_ids.clear();
  node_ids.reserve(n_nodes);
  class_ids.reserve(n_classes);
  for (const auto& node : s.nodes) node_ids.push_back(id_of(node.id));
  for (const auto& cls : s.classes) class_ids.push_back(id_of(cls.id));

  SerializedEGraph g;
  g.id_texts = std::move(block);
  std::size_t n_alive = 0;
  for (auto a : alive) n_alive += a;
  g.enodes.reserve(n_alive);
  g.node_to_class.reserve(n_alive);
  for (std::uint32_t k = 0; k < n_nodes; ++k) {
    if (!alive[k]) continue;
    const auto& node = s.nodes[k];
    ENodeInfo info;
    info.op = node.op;
    info.children.reserve(node.children.size());
    for (auto child : node.children) info.children.push_back(class_ids[s.nodes[child].eclass]);
    g.enodes.emplace(node_ids[k], std::move(info));
    g.node_to_class.emplace(node_ids[k], class_ids[node.eclass]);
  }
  std::size_t n_live_classes = 0;
  for (auto l : live) n_live_classes += l > 0 ? 1 : 0;
  g.eclasses.reserve(n_live_classes);
  for (std::uint32_t c = 0; c < n_classes; ++c) {
    if (live[c] == 0) continue;
    EClassInfo info;
    info.sort = s.classes[c].sort;
    info.nodes.reserve(live[c]);
    for (std::uint32_t m = member_offsets[c]; m < member_offsets[c + 1]; ++m)
      if (alive[members[m]]) info.nodes.push_back(node_ids[members[m]]);
    g.eclasses.emplace(class_ids[c], std::move(info));
  }
  g.roots.reserve(s.roots.size());
  for (auto r : s.roots) g.roots.push_back(r < n_classes ? class_ids[r] : Id(std::to_string(r)));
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
    info.nodes.erase_if([this](const Id& n) { return !enodes.contains(n); });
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
