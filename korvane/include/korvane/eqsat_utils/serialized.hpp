#pragma once

// The solved e-graph as the tensor compiler reads it back from the rule engine.
//
// The engine side hands in a `Serialization`: the plain answer of its
// serializer for a list of root values (no limit on functions, no limit on
// calls per function, temporary functions excluded). `SerializedEGraph` turns
// that answer into four id-keyed maps and prunes every e-node that can never
// be part of a complete term.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

namespace eqsat {
struct Serialized;
}  // namespace eqsat

namespace korvane::eqsat_utils {

// ---------------------------------------------------------------------------
// What the engine's serializer reports (the input of `SerializedEGraph`).
// ---------------------------------------------------------------------------

// The op text the serializer gives a node that it cut short.
inline constexpr std::string_view CUT_SHORT_OP = "[...]";

// One serialized e-node.
struct SerializationNode {
  std::string id;                     // node id, unique among nodes
  std::string op;                     // constructor/function name, or the literal's text
                                      // (i64 digits, f64 decimal text, String in double quotes)
  std::vector<std::string> children;  // child NODE ids, in argument order
  std::string eclass;                 // id of the class this node belongs to
};

// One serialized e-class.
struct SerializationClass {
  std::string id;                   // class id, unique among classes
  std::optional<std::string> sort;  // sort name; absent is an invariant failure
};

// The whole answer of one serializer call. `nodes` and `classes` are in the
// serializer's fixed order; the node order decides the member order of every
// class (and with it the ties of extraction).
struct Serialization {
  std::vector<SerializationNode> nodes;
  std::vector<SerializationClass> classes;
  std::vector<std::string> roots;  // root class ids, one per root value given
};

// ---------------------------------------------------------------------------
// Shared id texts.
// ---------------------------------------------------------------------------

// A node or class id: an immutable text. An id made from a text owns it
// (shared): copies are cheap and the text stays at one address for as long
// as any copy lives. A borrowed id (`borrowed`) points to a text that its
// e-graph owns: it and its copies are valid while that e-graph (or a copy
// of it) lives, and copying them costs no reference count.
class Id {
 public:
  Id() = default;
  explicit Id(std::string text) : owner_(std::make_shared<const std::string>(std::move(text))) { text_ = owner_.get(); }
  explicit Id(std::string_view text) : Id(std::string(text)) {}
  explicit Id(const char* text) : Id(std::string(text)) {}
  // An id whose text is owned by `text` (possibly sharing ownership with other
  // ids through an aliasing pointer).
  explicit Id(std::shared_ptr<const std::string> text) : text_(text.get()), owner_(std::move(text)) {}

  // An id of `text`, which the caller keeps alive and in place for as long
  // as the id and its copies are used.
  static Id borrowed(const std::string& text) noexcept {
    Id id;
    id.text_ = &text;
    return id;
  }

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Id& a, const Id& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Id& a, std::string_view b) noexcept { return a.view() == b; }

  template <typename H>
  friend H AbslHashValue(H h, const Id& id) {
    return H::combine(std::move(h), id.view());
  }

 private:
  const std::string* text_ = nullptr;
  std::shared_ptr<const std::string> owner_;  // empty for a borrowed id
};

// Hash and equality that also accept plain string views, so maps keyed by
// `Id` can be searched with any text.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return absl::Hash<std::string_view>{}(s); }
  std::size_t operator()(const Id& id) const noexcept { return (*this)(id.view()); }
};
struct IdEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <typename V>
using IdMap = absl::flat_hash_map<Id, V, IdHash, IdEq>;

// ---------------------------------------------------------------------------
// The pruned e-graph.
// ---------------------------------------------------------------------------

// The ids of a node's children or of a class's members: a short list kept in
// place (most nodes have at most three children, most classes one member),
// read like a vector of ids.
class IdList {
 public:
  using Storage = absl::InlinedVector<Id, 3>;
  using value_type = Id;
  using size_type = std::size_t;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;
  using reference = Id&;
  using const_reference = const Id&;

  IdList() = default;
  IdList(std::initializer_list<Id> ids) : ids_(ids) {}
  IdList(const std::vector<Id>& ids) : ids_(ids.begin(), ids.end()) {}  // NOLINT(google-explicit-constructor)

  std::size_t size() const noexcept { return ids_.size(); }
  bool empty() const noexcept { return ids_.empty(); }
  const Id& operator[](std::size_t i) const noexcept { return ids_[i]; }
  Id& operator[](std::size_t i) noexcept { return ids_[i]; }
  const Id& front() const noexcept { return ids_.front(); }
  const Id& back() const noexcept { return ids_.back(); }
  const_iterator begin() const noexcept { return ids_.begin(); }
  const_iterator end() const noexcept { return ids_.end(); }
  iterator begin() noexcept { return ids_.begin(); }
  iterator end() noexcept { return ids_.end(); }
  const Id* data() const noexcept { return ids_.data(); }

  void reserve(std::size_t n) {
    if (n > ids_.capacity()) ids_.reserve(n);  // short lists fit in place already
  }
  void push_back(const Id& id) { ids_.push_back(id); }
  void push_back(Id&& id) { ids_.push_back(std::move(id)); }
  void clear() noexcept { ids_.clear(); }
  // Removes the ids `pred` holds for, keeping the order of the others.
  template <typename Pred>
  void erase_if(Pred pred) {
    ids_.erase(std::remove_if(ids_.begin(), ids_.end(), pred), ids_.end());
  }

  operator std::vector<Id>() const { return std::vector<Id>(ids_.begin(), ids_.end()); }  // NOLINT

  friend bool operator==(const IdList& a, const IdList& b) noexcept { return std::ranges::equal(a, b); }
  friend bool operator==(const IdList& a, const std::vector<Id>& b) noexcept { return std::ranges::equal(a, b); }

 private:
  Storage ids_;
};

struct ENodeInfo {
  std::string op;   // constructor/function name or literal text
  IdList children;  // child CLASS ids, in argument order
};

struct EClassInfo {
  std::string sort;  // sort name
  IdList nodes;      // member node ids, in the serializer's node order
};

struct SerializedEGraph {
  std::vector<Id> roots;       // the serializer's root class ids, unchanged (may name pruned classes)
  IdMap<ENodeInfo> enodes;     // node id -> (op, child class ids)
  IdMap<EClassInfo> eclasses;  // class id -> (sort, member node ids)
  IdMap<Id> node_to_class;     // node id -> class id
  // The texts of the borrowed ids in the maps (`from_engine` makes them),
  // shared by copies of this e-graph.
  std::shared_ptr<const void> id_texts;

  // Builds the maps from a serializer answer and prunes them (`prune`).
  // Invariant failures: a child node id the serialization does not hold; a
  // class without a sort name; a listed class without any node; a node whose
  // class is not listed.
  static SerializedEGraph from_serialization(const Serialization& serialization);

  // The same maps as `from_serialization(to_serialization(serialized))`
  // (ids are the decimal numbers of the engine's dense ids), pruned the same
  // way, built without the intermediate texts.
  static SerializedEGraph from_engine(const eqsat::Serialized& serialized);

  // The whole pruning: drops cut-short nodes, then every node that has a
  // child class without a surviving member (to the fixed point), then the
  // emptied classes and the `node_to_class` entries of removed nodes. A child
  // class that is not a key of `eclasses` is an invariant failure.
  void prune();

  // The two last pruning steps on their own; neither can fail.
  void retain_present_members();      // members not in `enodes` leave their class (order kept); emptied classes go
  void retain_present_node_classes();  // `node_to_class` keeps only nodes still in `enodes`

  // Lookups that raise the invariant failure "no entry found for key" when
  // the id is not held.
  const ENodeInfo& enode(std::string_view node_id) const;
  const EClassInfo& eclass(std::string_view class_id) const;
  const Id& class_of(std::string_view node_id) const;
};

}  // namespace korvane::eqsat_utils
