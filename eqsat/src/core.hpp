#pragma once

// Internal state of an e-graph: the catalog of declarations and compiled
// rules (shared between copies, copied on write), the tables of rows, the
// union-find over e-class ids and the scratch buffers of a run.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "eqsat/egraph.hpp"

namespace eqsat::detail {

using Value = std::uint64_t;
using FuncId = std::uint32_t;

// Transparent string hashing, so that maps keyed by std::string can be
// searched with a std::string_view.
struct StrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};
struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using StrMap = absl::flat_hash_map<std::string, V, StrHash, StrEq>;
template <class V>
using ViewMap = absl::flat_hash_map<std::string_view, V, StrHash, StrEq>;

// When the rules of one ruleset were last searched: the first `n` of its
// `size` known rules at `stamp` (kNever before the first search), the rules
// from `n` up never. An iteration searches all the rules it knows and stamps
// them at once, so one stamp serves every rule searched.
struct SearchedStamp {
  std::uint64_t stamp = ~0ull;
  std::size_t n = 0;
  std::size_t size = 0;
  std::uint64_t of(std::size_t rule) const { return rule < n ? stamp : ~0ull; }
  void stamp_all(std::uint64_t at) {
    stamp = at;
    n = size;
  }
};

// A StrMap whose copy assignment from an empty map clears it in place,
// keeping its buffer (the map's own assignment frees it), for e-graphs that
// are reset to an empty state again and again.
template <class V>
struct KeptStrMap : StrMap<V> {
  using StrMap<V>::StrMap;
  KeptStrMap() = default;
  KeptStrMap(const KeptStrMap&) = default;
  KeptStrMap(KeptStrMap&&) noexcept = default;
  KeptStrMap& operator=(KeptStrMap&&) noexcept = default;
  KeptStrMap& operator=(const KeptStrMap& o) {
    if (this == &o) return *this;
    if (o.empty()) {
      this->clear();
    } else {
      StrMap<V>::operator=(o);
    }
    return *this;
  }
};

enum class SortKind : unsigned char { I64, F64, String, Bool, Unit, Datatype };

inline constexpr SortId kI64 = 0;
inline constexpr SortId kF64 = 1;
inline constexpr SortId kString = 2;
inline constexpr SortId kBool = 3;
inline constexpr SortId kUnit = 4;
inline constexpr SortId kNoSort = 0xFFFFFFFFu;

struct SortInfo {
  std::string name;
  SortKind kind = SortKind::Datatype;
  bool is_datatype() const { return kind == SortKind::Datatype; }
};

// What happens when a function gets a second value for the same arguments.
enum class Merge : unsigned char {
  Union,   // datatype output without a merge expression: the values are unioned
  New,     // ":merge new": the later value replaces the earlier one
  Strict,  // primitive output without a merge expression: a conflict is an error
};

struct FuncDecl {
  std::string name;
  std::vector<SortId> inputs;
  SortId output = kNoSort;
  bool constructor = false;
  Merge merge = Merge::Union;
  std::vector<std::uint32_t> eq_inputs;  // input columns of datatype sorts
  bool eq_output = false;                // the output is of a datatype sort
};

enum class Prim : unsigned char { Add, Sub, Mul, Div, Mod, And, Max, Min, Lt, Ge };

// ---------------------------------------------------------------------------
// Compiled rules

struct VarInfo {
  std::string name;
  SortId sort = kNoSort;
  bool is_const = false;
  Value value = 0;
};

// A table atom of a query: the row (args..., output) of function `func`
// matches the variables slots[first .. first + width).
struct TableAtom {
  FuncId func = 0;
  std::uint32_t first = 0;
  std::uint32_t width = 0;  // number of inputs + 1
};

// A primitive computed from bound variables: out = op(a, b). For the
// comparisons `out` is a bool variable (constant true for a check).
struct PrimAtom {
  Prim op = Prim::Add;
  std::uint32_t a = 0, b = 0, out = 0;
};

struct NeqAtom {
  std::uint32_t a = 0, b = 0;
};

// One step of an action program: registers[dst] = ...
struct Instr {
  enum class Op : unsigned char { Const, Ctor, Func, Prim };
  Op op = Op::Const;
  std::uint32_t id = 0;  // FuncId or Prim
  std::uint32_t dst = 0;
  std::uint32_t first_arg = 0;  // into Rule::args
  std::uint32_t n_args = 0;
  Value value = 0;  // Const
};

struct Action {
  enum class Kind : unsigned char { Union, Set, Subsume, Delete, Eval };
  Kind kind = Kind::Eval;
  std::uint32_t instr_begin = 0, instr_end = 0;  // instructions to run first
  std::uint32_t a = 0, b = 0;                    // Union: registers; Set: b is the value register
  FuncId func = 0;                               // Set, Subsume, Delete
  std::uint32_t first_arg = 0, n_args = 0;       // Set, Subsume, Delete: argument registers
};

// Straight-line code over registers; shared by rule actions and top-level
// expressions (let, extract).
struct ActionProgram {
  std::vector<Instr> instrs;
  std::vector<std::uint32_t> args;
  std::vector<Action> actions;
  std::uint32_t n_regs = 0;
};

struct PlanPos {
  std::uint32_t col;
  std::uint32_t slot;
  bool check;
};

struct PlanStep {
  enum class Access : unsigned char { Lookup, ByColumn, Scan };
  std::uint32_t atom = 0;
  Access access = Access::Scan;
  std::uint32_t column = 0;
  std::uint32_t pos_begin = 0, pos_end = 0;
  std::uint32_t check_begin = 0, check_end = 0;
};

struct PlanCheck {
  bool prim;  // prim or neq
  std::uint32_t index;
  bool binds;  // prim whose output is not yet bound
};

// A join order for a rule's query, starting with a given atom.
struct Plan {
  std::vector<PlanStep> steps;
  std::vector<PlanPos> positions;
  std::vector<PlanCheck> checks;  // [0, pre_check_end) run before the first step
  std::uint32_t pre_check_end = 0;
};

struct Rule {
  std::string label;  // name or text, for messages
  std::vector<VarInfo> vars;
  std::vector<TableAtom> atoms;
  std::vector<std::uint32_t> slots;
  std::vector<PrimAtom> prims;
  std::vector<NeqAtom> neqs;
  bool never = false;  // two different constants were equated
  ActionProgram program;  // registers [0, vars.size()) hold the match
  // plans[a] starts with atom a (one plan for a query without atoms);
  // first_score[a] ranks atom a as a first step (3 lookup, 2 index, 1 scan).
  std::vector<Plan> plans;
  std::vector<std::uint8_t> first_score;
};

struct Ruleset {
  std::string name;
  std::vector<std::shared_ptr<const Rule>> rules;
  // Tables each rule depends on (read by its query, looked up or deleted
  // from by its actions): rule_tables[table_offsets[i] .. table_offsets[i + 1]) for
  // rule i, and all of them once in tables_used.
  std::vector<std::uint32_t> table_offsets{0};
  std::vector<FuncId> rule_tables;
  std::vector<FuncId> tables_used;
  // Per rule, bit k set when the rule depends on tables_used[k]; only kept
  // while tables_used has at most 64 entries (masks_valid).
  std::vector<std::uint64_t> rule_masks;
  // Per rule, the bits of the tables its query atoms read (a subset of its
  // rule mask), and whether the rule can never match; kept with rule_masks.
  std::vector<std::uint64_t> atom_masks;
  std::vector<std::uint8_t> never;
  bool masks_valid = true;
  // The same relations turned around, while the ruleset also has at most 64
  // rules (bits_valid): per tables_used[k], bit i set when rule i depends on
  // that table (table_rule_bits) or reads it in its query (table_atom_bits);
  // never_bits has bit i set when rule i can never match.
  std::vector<std::uint64_t> table_rule_bits;
  std::vector<std::uint64_t> table_atom_bits;
  std::uint64_t never_bits = 0;
  bool bits_valid = true;

  void add(std::shared_ptr<const Rule> rule);
};

struct Catalog {
  std::vector<SortInfo> sorts;
  std::vector<FuncDecl> funcs;
  std::vector<Ruleset> rulesets;  // [0] is the default ruleset ""
  StrMap<SortId> sort_names;
  StrMap<FuncId> func_names;
  StrMap<std::uint32_t> ruleset_names;

  Catalog();
};

// ---------------------------------------------------------------------------
// Tables

// Open-addressing hash index (linear probing) from a row's inputs to the
// row. It holds only row numbers and the high half of each key's hash; keys
// are read from the table's cells, so copying the index is a plain copy.
class RowIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  void clear() {
    slots_.clear();
    size_ = 0;
  }
  std::uint32_t size() const { return size_; }

  template <class Eq>
  std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return kNone;
    std::size_t mask = slots_.size() - 1;
    auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      std::uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if (static_cast<std::uint32_t>(s >> 32) == tag) {
        auto row = static_cast<std::uint32_t>(s) - 1;
        if (eq(row)) return row;
      }
    }
  }

  // Inserts a row whose key is absent.
  void insert(std::uint64_t hash, std::uint32_t row) {
    if ((static_cast<std::size_t>(size_) + 1) * 4 > slots_.size() * 3) grow();
    place(entry(hash, row));
    ++size_;
  }

  // Removes the entry of `row`, which must be present under `hash`.
  void erase(std::uint64_t hash, std::uint32_t row) {
    std::size_t mask = slots_.size() - 1;
    std::uint64_t e = entry(hash, row);
    std::size_t i = (hash >> 32) & mask;
    while (slots_[i] != e) i = (i + 1) & mask;
    // Backward-shift deletion: move later entries of the cluster into the
    // hole unless that would put them before their home slot.
    for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      std::uint64_t s = slots_[j];
      if (s == 0) break;
      std::size_t home = (s >> 32) & mask;
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = s;
      i = j;
    }
    slots_[i] = 0;
    --size_;
  }

  // Makes the entry of `from` point to `to` (a row with the same key).
  void replace(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
    std::size_t mask = slots_.size() - 1;
    std::uint64_t e = entry(hash, from);
    std::size_t i = (hash >> 32) & mask;
    while (slots_[i] != e) i = (i + 1) & mask;
    slots_[i] = entry(hash, to);
  }

 private:
  static std::uint64_t entry(std::uint64_t hash, std::uint32_t row) {
    return (hash & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(row) + 1);
  }
  void place(std::uint64_t e) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (e >> 32) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = e;
        return;
      }
    }
  }
  void grow() {
    const std::size_t n = slots_.empty() ? 16 : slots_.size() * 2;
    if (size_ == 0) {
      // Nothing to move: the buffer kept from an earlier, larger index (a
      // table reset by assignment keeps its capacity) serves again.
      slots_.assign(n, 0);
      return;
    }
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    slots_.assign(n, 0);
    for (std::uint64_t s : old)
      if (s != 0) place(s);
  }

  std::vector<std::uint64_t> slots_;
  std::uint32_t size_ = 0;
};

inline constexpr std::uint8_t kLive = 1;
inline constexpr std::uint8_t kSubsumed = 2;

struct Table {
  std::uint32_t arity = 0;  // number of inputs
  std::uint32_t width = 1;  // arity + 1 (the output is the last column)
  std::vector<Value> cells;
  std::vector<std::uint8_t> flags;
  std::vector<std::uint64_t> stamps;  // time of the last insertion or set
  RowIndex index;
  std::uint32_t live = 0;
  bool eq_output = false;      // the output is of a datatype sort
  std::uint64_t changed_at = 0;  // value of EGraph::Impl::changes when a row last appeared or changed

  std::uint32_t num_rows() const { return static_cast<std::uint32_t>(flags.size()); }
  const Value* row(std::uint32_t r) const { return cells.data() + static_cast<std::size_t>(r) * width; }
  Value* row(std::uint32_t r) { return cells.data() + static_cast<std::size_t>(r) * width; }
  bool visible(std::uint32_t r) const { return flags[r] == kLive; }
};

// A number no other table set has had in this process: a per-thread block
// of numbers taken from a process-wide counter, so that threads never share.
std::uint64_t fresh_table_set_id();

// The tables of one e-graph, with what assigning them from another set needs
// to copy only what differs. A set copied or assigned from `other` remembers
// `other`'s id; `other` gets a new id as soon as it changes after lending it.
// So while `base_id_` equals the source's id, the two sets differ only in the
// tables listed in `touched_`, and assigning from that source copies those
// alone. Every write to a table goes through `mut` (or `touch` after a write
// through `unmarked`), which keeps the list complete.
class TableSet {
 public:
  TableSet() : id_(fresh_table_set_id()) {}
  TableSet(const TableSet& o) : tables_(o.tables_), touched_bit_(o.tables_.size(), 0), id_(fresh_table_set_id()) {
    base_id_ = o.lend();
  }
  TableSet(TableSet&& o) noexcept
      : tables_(std::move(o.tables_)),
        touched_(std::move(o.touched_)),
        touched_bit_(std::move(o.touched_bit_)),
        id_(o.id_),
        base_id_(o.base_id_) {
    lent_.store(o.lent_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.reset_identity();
  }
  TableSet& operator=(const TableSet& o) {
    if (this == &o) return *this;
    const std::uint64_t source = o.lend();
    if (base_id_ == source && tables_.size() == o.tables_.size()) {
      for (FuncId f : touched_) {
        tables_[f] = o.tables_[f];
        touched_bit_[f] = 0;
      }
    } else {
      tables_ = o.tables_;
      touched_bit_.assign(tables_.size(), 0);
    }
    touched_.clear();
    base_id_ = source;
    id_ = fresh_table_set_id();
    lent_.store(false, std::memory_order_relaxed);
    return *this;
  }
  TableSet& operator=(TableSet&& o) noexcept {
    if (this == &o) return *this;
    tables_ = std::move(o.tables_);
    touched_ = std::move(o.touched_);
    touched_bit_ = std::move(o.touched_bit_);
    id_ = o.id_;
    base_id_ = o.base_id_;
    lent_.store(o.lent_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.reset_identity();
    return *this;
  }

  std::size_t size() const { return tables_.size(); }
  const Table& operator[](FuncId f) const { return tables_[f]; }
  // The table for writing, recorded as changed.
  Table& mut(FuncId f) {
    touch(f);
    return tables_[f];
  }
  // The table for a caller that calls `touch` itself before it writes.
  Table& unmarked(FuncId f) { return tables_[f]; }
  void touch(FuncId f) {
    changed();
    if (!touched_bit_[f]) {
      touched_bit_[f] = 1;
      touched_.push_back(f);
    }
  }
  void push_back(Table t) {
    changed();
    tables_.push_back(std::move(t));
    touched_bit_.push_back(0);
  }

 private:
  void changed() {
    if (lent_.load(std::memory_order_relaxed)) {
      id_ = fresh_table_set_id();
      lent_.store(false, std::memory_order_relaxed);
    }
  }
  std::uint64_t lend() const {
    if (!lent_.load(std::memory_order_relaxed)) lent_.store(true, std::memory_order_relaxed);
    return id_;
  }
  void reset_identity() {
    tables_.clear();
    touched_.clear();
    touched_bit_.clear();
    id_ = fresh_table_set_id();
    base_id_ = 0;
    lent_.store(false, std::memory_order_relaxed);
  }

  std::vector<Table> tables_;
  std::vector<FuncId> touched_;            // tables written since the set was copied or assigned
  std::vector<std::uint8_t> touched_bit_;  // per table: listed in touched_
  std::uint64_t id_ = 0;
  std::uint64_t base_id_ = 0;  // id of the set this one was last copied or assigned from (0: none)
  // Set when another set took this one's id as its base; the next change
  // then gives this set a new id. Shared read-only sets are lent from
  // several threads at once, hence atomic.
  mutable std::atomic<bool> lent_{false};
};

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

inline std::uint64_t hash_key(const Value* key, std::uint32_t n) {
  std::uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (std::uint32_t i = 0; i < n; ++i) h = mix(h, key[i]);
  return h;
}

// ---------------------------------------------------------------------------
// Scratch state of a run; never copied with the e-graph.

struct ColIndex {
  std::uint64_t epoch = ~0ull;
  // Datatype columns: rows grouped by class id (offsets has one entry per id + 1).
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> rows;
  // Primitive columns: (value, row) sorted by value.
  std::vector<std::pair<Value, std::uint32_t>> sorted;
};

// Copying gives an empty scratch; `swap` exchanges the buffers, so that a
// thread can lend its warm buffers to whichever e-graph it is running.
struct Scratch {
  Scratch() = default;
  Scratch(const Scratch&) {}
  Scratch& operator=(const Scratch&) { return *this; }

  void swap(Scratch& o) noexcept {
    std::swap(epoch, o.epoch);
    col_index.swap(o.col_index);
    cursor.swap(o.cursor);
    std::swap(plan, o.plan);
    vals.swap(o.vals);
    matches.swap(o.matches);
    match_end.swap(o.match_end);
    match_count.swap(o.match_count);
    visit.swap(o.visit);
    regs.swap(o.regs);
  }

  // Column indexes are valid while their epoch equals this one; it grows
  // with every iteration and never repeats for one Scratch object.
  std::uint64_t epoch = 0;
  std::vector<std::vector<ColIndex>> col_index;  // [func][column]
  std::vector<std::uint32_t> cursor;
  const Plan* plan = nullptr;  // plan of the rule being searched
  std::vector<Value> vals;
  // Matches of one iteration: per rule, a range of match rows.
  std::vector<Value> matches;
  std::vector<std::size_t> match_end;    // per searched rule
  std::vector<std::size_t> match_count;  // per searched rule
  std::vector<std::uint32_t> visit;      // rules searched in this iteration
  std::vector<Value> regs;
};

}  // namespace eqsat::detail

namespace eqsat {

struct EGraph::Impl {
  std::shared_ptr<detail::Catalog> cat;
  detail::TableSet tables;  // one per FuncId
  std::vector<std::uint32_t> parent;  // union-find over class ids
  std::vector<SortId> class_sort;
  bool dirty = false;                 // unions not yet rebuilt
  std::uint64_t changes = 0;          // bumps on every change of the database
  // Last time a row was deleted or a function value replaced: re-applying
  // an old match could then change the database again.
  std::uint64_t destructive_at = 0;
  // Per ruleset and rule: value of `changes` when the rule was last searched
  // (kNever before the first search).
  std::vector<detail::SearchedStamp> searched_at;
  // Per ruleset: value of `changes` when all its rules were searched in one
  // iteration whose matches were all applied (kNever otherwise).
  std::vector<std::uint64_t> ruleset_searched_at;
  std::uint64_t clock = 0;            // stamps of insertions and sets
  std::size_t live_rows = 0;
  std::size_t num_classes = 0;
  std::vector<std::string> strings;
  detail::KeptStrMap<std::uint32_t> string_ids;
  detail::KeptStrMap<RootValue> globals;
  Limits limits;
  RunStats stats;
  bool row_cap_hit = false;     // max_rows kept a rule from adding a row
  bool applying_rules = false;  // the actions of matches are running
  bool at_row_cap() const { return applying_rules && live_rows >= limits.max_rows; }
  detail::Scratch scratch;

  Impl();

  // Catalog for writing: cloned first when another e-graph shares it.
  detail::Catalog& cat_mut();
  const detail::Catalog& catalog() const { return *cat; }

  // --- values
  std::uint32_t intern(std::string_view s);
  std::uint32_t find(std::uint32_t id);
  std::uint32_t find_const(std::uint32_t id) const;
  std::uint32_t new_class(SortId sort);
  bool is_datatype(SortId s) const { return cat->sorts[s].is_datatype(); }
  detail::Value canon(SortId s, detail::Value v) { return is_datatype(s) ? find(static_cast<std::uint32_t>(v)) : v; }
  Literal to_literal(SortId sort, detail::Value v) const;

  // --- database operations (no canonicalisation; rebuild does that)
  bool union_values(detail::Value a, detail::Value b);
  std::uint32_t lookup(detail::FuncId f, const detail::Value* key) const;
  // Finds or creates the row of a constructor; returns its output.
  detail::Value make(detail::FuncId f, const detail::Value* key);
  Result<void> set(detail::FuncId f, const detail::Value* key, detail::Value value);
  void remove(detail::FuncId f, const detail::Value* key);
  void subsume(detail::FuncId f, const detail::Value* key);
  void add_table(const detail::FuncDecl& decl);
  void rebuild();

  // --- running
  Result<bool> run_ruleset(std::uint32_t ruleset);  // one iteration; true when something changed
  void search_rule(const detail::Rule& rule);
  void search_step(const detail::Rule& rule, std::uint32_t step);
  bool run_checks(const detail::Rule& rule, std::uint32_t begin, std::uint32_t end);
  const detail::ColIndex& column_index(detail::FuncId f, std::uint32_t col);
  // Runs actions with the registers already loaded; false when a partial
  // primitive or a missing function value made the match fail.
  Result<bool> run_actions(const detail::ActionProgram& prog, std::size_t action_begin, std::size_t action_end);
  bool eval_instrs(const detail::ActionProgram& prog, std::uint32_t begin, std::uint32_t end);
  std::size_t match_budget = 0;
};

}  // namespace eqsat
