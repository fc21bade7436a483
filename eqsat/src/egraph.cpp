/*
 * Implements the e-graph: values are raw 64-bit words, datatype values are class ids in a
 * union-find, and each function is a table of rows (inputs then output) with a hash index over the
 * inputs. `make`, `set`, `remove` and `subsume` change rows. Unions only mark the graph dirty, and
 * `rebuild` then rewrites stale rows and merges rows whose inputs have become equal, until no
 * union is left. A text program is parsed into an s-expression tree, and `run_tree` sends each
 * command to its handler, stopping at the first error. Declarations write to a catalog that copies
 * of the graph share until one of them changes it, and per-thread buffers are reused from one call
 * to the next.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "compile.hpp"
#include "core.hpp"
#include "sexpr.hpp"

namespace eqsat {

using namespace detail;

namespace detail {

// Hands out ids in blocks of 1024 taken from one global counter, so each thread takes the atomic
// only once per block. Ids are unique across threads but not ordered between them: thread A may
// get 1..1024 and thread B 1025..2048. The first call finds next == end == 0 and takes a block,
// and since the counter starts at 1, 0 is never returned. Relaxed ordering is enough because only
// uniqueness matters.
std::uint64_t fresh_table_set_id() {
  constexpr std::uint64_t kBlock = 1024;
  static std::atomic<std::uint64_t> next_block{1};
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  if (next == end) {
    next = next_block.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

// The built-in sorts get ids 0..4 in the order listed. Ruleset 0, with the empty name, is the
// default that `cmd_rule` uses when no `:ruleset` is given.
Catalog::Catalog() {
  const std::pair<const char*, SortKind> builtins[] = {{"i64", SortKind::I64},
                                                       {"f64", SortKind::F64},
                                                       {"String", SortKind::String},
                                                       {"bool", SortKind::Bool},
                                                       {"Unit", SortKind::Unit}};
  for (auto [name, kind] : builtins) {
    sort_names.emplace(name, static_cast<SortId>(sorts.size()));
    sorts.push_back(SortInfo{name, kind});
  }
  rulesets.emplace_back();
  ruleset_names.emplace("", 0);
}

// Appends this rule's distinct tables to rule_tables, as the slice that starts at the previous
// last offset. It also keeps `tables_used`, the union over all rules. Bit k of a mask stands for
// tables_used[k]. The masks exist only while at most 64 distinct tables are used, and the
// per-table rule bitsets only while there are at most 64 rules. Once either limit is passed, the
// flag stays false for good.
void Ruleset::add(std::shared_ptr<const Rule> rule) {
  // The tables a rule's outcome depends on: those its query reads, the
  // functions its actions look up (a missing value fails the match) and the
  // tables it deletes from (a row may come back and be deleted again).
  auto use = [&](FuncId f) {
    // Searches only this rule's slice, so a table is listed once per rule even if several atoms
    // read it.
    if (std::find(rule_tables.begin() + table_offsets.back(), rule_tables.end(), f) == rule_tables.end())
      rule_tables.push_back(f);
    if (std::find(tables_used.begin(), tables_used.end(), f) == tables_used.end()) tables_used.push_back(f);
  };
  for (const TableAtom& a : rule->atoms) use(a.func);
  for (const Instr& in : rule->program.instrs)
    if (in.op == Instr::Op::Func) use(in.id);
  for (const Action& a : rule->program.actions)
    if (a.kind == Action::Kind::Delete) use(a.func);
  // Closes this rule's slice. The slice now runs from the second-to-last offset to the last one.
  table_offsets.push_back(static_cast<std::uint32_t>(rule_tables.size()));
  rules.push_back(std::move(rule));
  // `&&` makes the flag sticky: after a 65th distinct table, no later rule gets masks again.
  masks_valid = masks_valid && tables_used.size() <= 64;
  if (!masks_valid) {
    rule_masks.clear();
    atom_masks.clear();
    never.clear();
    bits_valid = false;
    table_rule_bits.clear();
    table_atom_bits.clear();
    never_bits = 0;
    return;
  }
  std::uint64_t mask = 0;
  // Example: with tables_used = [A, B, C], a rule that reads C and deletes from A gets the mask
  // 0b101.
  for (std::uint32_t k = table_offsets[table_offsets.size() - 2]; k < table_offsets.back(); ++k) {
    const auto at = std::find(tables_used.begin(), tables_used.end(), rule_tables[k]);
    mask |= std::uint64_t{1} << (at - tables_used.begin());
  }
  rule_masks.push_back(mask);
  const Rule& added = *rules.back();
  std::uint64_t atoms = 0;
  for (const TableAtom& a : added.atoms) {
    const auto at = std::find(tables_used.begin(), tables_used.end(), a.func);
    atoms |= std::uint64_t{1} << (at - tables_used.begin());
  }
  atom_masks.push_back(atoms);
  never.push_back(added.never ? 1 : 0);
  bits_valid = bits_valid && rules.size() <= 64;
  if (!bits_valid) {
    table_rule_bits.clear();
    table_atom_bits.clear();
    never_bits = 0;
    return;
  }
  // A rule's bit is its index in `rules`, so the third rule added sets bit 2 in each table that it
  // uses.
  const std::uint64_t bit = std::uint64_t{1} << (rules.size() - 1);
  // The resize pads with zeros for tables first used by this rule, so earlier rules have no bits
  // there.
  table_rule_bits.resize(tables_used.size(), 0);
  table_atom_bits.resize(tables_used.size(), 0);
  for (std::size_t k = 0; k < tables_used.size(); ++k) {
    if (mask & (std::uint64_t{1} << k)) table_rule_bits[k] |= bit;
    if (atoms & (std::uint64_t{1} << k)) table_atom_bits[k] |= bit;
  }
  if (added.never) never_bits |= bit;
}

// Runs a schedule; defined in run.cpp.
Result<void> run_schedule(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd);

}  // namespace detail

// ---------------------------------------------------------------------------
// Values and the database

EGraph::Impl::Impl() : cat(std::make_shared<Catalog>()) {}

// Copy on write: copies of the graph share one catalog. Any change to sorts, functions or rulesets
// must go through here, so the change stays out of the other copies. Reads go through `cat`
// directly.
Catalog& EGraph::Impl::cat_mut() {
  if (cat.use_count() > 1) cat = std::make_shared<Catalog>(*cat);
  return *cat;
}

// Ids are dense, in first-seen order. Interning the same text again returns the id it already has.
std::uint32_t EGraph::Impl::intern(std::string_view s) {
  auto it = string_ids.find(s);
  if (it != string_ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(strings.size());
  strings.emplace_back(s);
  string_ids.emplace(strings.back(), id);
  return id;
}

// Path halving: each visited node is pointed at its grandparent, which shortens later searches.
std::uint32_t EGraph::Impl::find(std::uint32_t id) {
  while (parent[id] != id) {
    parent[id] = parent[parent[id]];
    id = parent[id];
  }
  return id;
}

// Does not compress the path, so it can run on a const graph. It gives the same root as `find`.
std::uint32_t EGraph::Impl::find_const(std::uint32_t id) const {
  while (parent[id] != id) id = parent[id];
  return id;
}

// The new id equals the number of ids made so far, and it starts as its own root.
std::uint32_t EGraph::Impl::new_class(SortId sort) {
  auto id = static_cast<std::uint32_t>(parent.size());
  parent.push_back(id);
  class_sort.push_back(sort);
  ++num_classes;
  return id;
}

// Reads the raw word by the sort's kind. A string id outside the table gives an empty string. Unit
// and datatype values have no literal and give a default `Literal`.
Literal EGraph::Impl::to_literal(SortId sort, Value v) const {
  switch (cat->sorts[sort].kind) {
    case SortKind::I64: return Literal::of_i64(std::bit_cast<std::int64_t>(v));
    case SortKind::F64: return Literal::of_f64(std::bit_cast<double>(v));
    case SortKind::String: return Literal::of_string(v < strings.size() ? strings[v] : std::string());
    case SortKind::Bool: return Literal::of_bool(v != 0);
    case SortKind::Unit:
    case SortKind::Datatype: break;
  }
  return Literal{};
}

// Returns false if both are already in one class. Only the root pointer changes, so rows that name
// the dropped root stay stale until `rebuild`; `dirty` asks for that. Example: find(7) = 3 and
// find(5) = 5 gives parent[5] = 3.
bool EGraph::Impl::union_values(Value a, Value b) {
  std::uint32_t ra = find(static_cast<std::uint32_t>(a));
  std::uint32_t rb = find(static_cast<std::uint32_t>(b));
  if (ra == rb) return false;
  // The smaller id stays the representative, so runs are reproducible.
  if (ra < rb)
    parent[rb] = ra;
  else
    parent[ra] = rb;
  dirty = true;
  ++changes;
  --num_classes;
  return true;
}

// Compares the key bit for bit, so callers must pass canonical ids. A key that names a merged-away
// class misses. Returns RowIndex::kNone when no live row matches.
std::uint32_t EGraph::Impl::lookup(FuncId f, const Value* key) const {
  const Table& t = tables[f];
  std::uint64_t h = hash_key(key, t.arity);
  return t.index.find(h, [&](std::uint32_t r) {
    return std::memcmp(t.row(r), key, sizeof(Value) * t.arity) == 0;
  });
}

namespace {

// A row takes `width` = arity + 1 cells: the inputs, then the output. The stamp comes from the
// graph-wide clock, and `merge_rows` uses it to tell which write came later. The caller has
// already checked that the key is absent, and passes its hash.
std::uint32_t append_row(EGraph::Impl& g, FuncId f, const Value* key, Value out, std::uint64_t hash) {
  Table& t = g.tables.mut(f);
  auto r = t.num_rows();
  if (r == 0) {
    // The first row reserves room for 8 rows, which avoids several small regrowths of a new table.
    t.cells.reserve(8 * static_cast<std::size_t>(t.width));
    t.flags.reserve(8);
    t.stamps.reserve(8);
  }
  t.cells.insert(t.cells.end(), key, key + t.arity);
  t.cells.push_back(out);
  t.flags.push_back(kLive);
  t.stamps.push_back(++g.clock);
  t.index.insert(hash, r);
  ++t.live;
  ++g.live_rows;
  t.changed_at = ++g.changes;
  return r;
}

}  // namespace

// Get or create: an existing row returns its output. Otherwise a fresh class of the function's
// output sort is made and stored as a new row.
Value EGraph::Impl::make(FuncId f, const Value* key) {
  const Table& t = tables[f];
  std::uint64_t h = hash_key(key, t.arity);
  std::uint32_t r =
      t.index.find(h, [&](std::uint32_t q) { return std::memcmp(t.row(q), key, sizeof(Value) * t.arity) == 0; });
  if (r != RowIndex::kNone) return t.row(r)[t.arity];
  Value out = new_class(cat->funcs[f].output);
  append_row(*this, f, key, out, h);
  return out;
}

// A missing key gets a new row. Same inputs with an equal output change nothing. Here "equal"
// means the same class for datatype outputs and the same raw bits for other outputs. Otherwise the
// function's merge rule decides.
Result<void> EGraph::Impl::set(FuncId f, const Value* key, Value value) {
  // Taken unmarked so that a lookup that changes nothing does not mark the table. `touch` is
  // called only on the branch that writes in place.
  Table& t = tables.unmarked(f);
  std::uint64_t h = hash_key(key, t.arity);
  std::uint32_t r =
      t.index.find(h, [&](std::uint32_t q) { return std::memcmp(t.row(q), key, sizeof(Value) * t.arity) == 0; });
  if (r == RowIndex::kNone) {
    append_row(*this, f, key, value, h);
    return {};
  }
  const FuncDecl& d = cat->funcs[f];
  Value& old = t.row(r)[t.arity];
  bool same = t.eq_output ? find(static_cast<std::uint32_t>(old)) == find(static_cast<std::uint32_t>(value))
                          : old == value;
  if (same) return {};
  switch (d.merge) {
    case Merge::New:
      tables.touch(f);
      old = value;
      t.stamps[r] = ++clock;
      // `destructive_at` records that a value was overwritten rather than only added.
      t.changed_at = destructive_at = ++changes;
      break;
    // The row keeps its old output. The union marks the graph dirty, and `rebuild` later rewrites
    // the output to the shared root.
    case Merge::Union: union_values(old, value); break;
    case Merge::Strict:
      return fail(Error::Kind::Run, fmt::format("function `{}` got two different values for the same arguments "
                                                "({} and {}) and has no merge expression",
                                                d.name, to_literal(d.output, old).display(),
                                                to_literal(d.output, value).display()));
  }
  return {};
}

// Tombstones the row: it leaves the index and loses its flags, but its cells stay in place, so row
// numbers of other rows do not shift. A missing key is ignored.
void EGraph::Impl::remove(FuncId f, const Value* key) {
  std::uint32_t r = lookup(f, key);
  if (r == RowIndex::kNone) return;
  Table& t = tables.mut(f);
  t.index.erase(hash_key(key, t.arity), r);
  t.flags[r] = 0;
  --t.live;
  --live_rows;
  t.changed_at = destructive_at = ++changes;
}

// Creates the row first through `make`, so a missing key gets a fresh output class. The change
// counter moves only the first time a row is marked.
void EGraph::Impl::subsume(FuncId f, const Value* key) {
  make(f, key);
  std::uint32_t r = lookup(f, key);
  Table& t = tables.unmarked(f);
  if (!(t.flags[r] & kSubsumed)) {
    tables.touch(f);
    t.flags[r] |= kSubsumed;
    ++changes;
  }
}

// Table ids match function ids only because `declare_function` pushes the declaration and its
// table together.
void EGraph::Impl::add_table(const FuncDecl& decl) {
  Table t;
  t.arity = static_cast<std::uint32_t>(decl.inputs.size());
  t.width = t.arity + 1;
  t.eq_output = decl.eq_output;
  tables.push_back(std::move(t));
}

namespace {

// Two rows of one table have equal inputs after canonicalisation: keep the
// older row (insertion order), merge the outputs and drop the other.
void merge_rows(EGraph::Impl& g, FuncId f, std::uint32_t q, std::uint32_t r, std::uint64_t hash) {
  // Called from `rebuild` with r just canonicalised and q the row already indexed under the same
  // inputs.
  Table& t = g.tables.mut(f);
  const FuncDecl& d = g.cat->funcs[f];
  // Keeping the lower row number keeps insertion order. Example: q = 9, r = 4 keeps row 4 and
  // drops row 9.
  std::uint32_t keep = std::min(q, r), drop = std::max(q, r);
  Value vk = t.row(keep)[t.arity], vd = t.row(drop)[t.arity];
  Value out = vk;
  if (d.constructor || d.merge == Merge::Union) {
    // The output stays vk. The union makes vk and vd one class, and the next rebuild pass
    // canonicalises it.
    if (t.eq_output) g.union_values(vk, vd);
  } else if (vk != vd) {
    // ":merge new" (and a conflict found while rebuilding): the later value wins.
    if (t.stamps[drop] > t.stamps[keep]) out = vd;
    // This equals the value that `++g.changes` gives `changed_at` below, so both record the same
    // change.
    g.destructive_at = g.changes + 1;
  }
  t.row(keep)[t.arity] = out;
  t.stamps[keep] = std::max(t.stamps[keep], t.stamps[drop]);
  t.flags[keep] |= t.flags[drop] & kSubsumed;
  // The index entry for this hash points at q. When r is kept, that entry must be moved to r. When
  // q is kept, r is not in the index, since `rebuild` erased it before calling here.
  if (keep == r) t.index.replace(hash, q, r);
  t.flags[drop] = 0;
  --t.live;
  --g.live_rows;
  t.changed_at = ++g.changes;
}

}  // namespace

// Repeats whole passes while the previous pass made a union. Merging two rows can union their
// outputs, which makes other rows stale again.
void EGraph::Impl::rebuild() {
  while (dirty) {
    dirty = false;
    for (FuncId f = 0; f < tables.size(); ++f) {
      // Written only after `touch`.
      Table& t = tables.unmarked(f);
      const std::vector<std::uint32_t>& eq_inputs = cat->funcs[f].eq_inputs;
      // Tables with no datatype column never hold class ids, so unions cannot make them stale.
      if (eq_inputs.empty() && !t.eq_output) continue;
      const std::uint32_t n = t.num_rows();
      for (std::uint32_t r = 0; r < n; ++r) {
        if (!(t.flags[r] & kLive)) continue;
        Value* row = t.row(r);
        if (t.eq_output) {
          // Only the output changes, and the output is not part of the hash, so the index entry
          // stays valid.
          Value out = find(static_cast<std::uint32_t>(row[t.arity]));
          if (out != row[t.arity]) {
            tables.touch(f);
            row[t.arity] = out;
            t.changed_at = ++changes;
          }
        }
        bool stale = false;
        for (std::uint32_t c : eq_inputs)
          if (find(static_cast<std::uint32_t>(row[c])) != row[c]) {
            stale = true;
            break;
          }
        if (!stale) continue;
        tables.touch(f);
        t.changed_at = ++changes;
        // Erases under the old hash before the inputs are rewritten, because afterwards the old
        // hash can no longer be computed. Example: row (5, 7) with 7 joined into 3 leaves hash(5,
        // 7), becomes (5, 3) and is then looked up.
        t.index.erase(hash_key(row, t.arity), r);
        for (std::uint32_t c : eq_inputs) row[c] = find(static_cast<std::uint32_t>(row[c]));
        std::uint64_t h = hash_key(row, t.arity);
        std::uint32_t q = t.index.find(
            h, [&](std::uint32_t o) { return std::memcmp(t.row(o), row, sizeof(Value) * t.arity) == 0; });
        if (q == RowIndex::kNone) {
          t.index.insert(h, r);
        } else {
          merge_rows(*this, f, q, r, h);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// The source-position prefix that starts every error message.
std::string where(const SExprTree& t, const SExpr& e) { return at(t, e); }

Result<std::string_view> symbol(const SExprTree& t, const SExpr& e, const char* what) {
  if (e.kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}expected {}, found `{}`", where(t, e), what, t.snippet(e)));
  return e.text;
}

// Primitive names and `=` / `!=` are taken in expressions, so no function or constructor may use
// them.
bool reserved(std::string_view name) {
  return prim_by_name(name).has_value() || name == "=" || name == "!=";
}

Result<void> check_new_function_name(const EGraph::Impl& g, const SExprTree& t, const SExpr& at_e, std::string_view name) {
  if (g.cat->func_names.contains(name) || reserved(name))
    return fail(Error::Kind::Duplicate, fmt::format("{}`{}` is already declared", where(t, at_e), name));
  return {};
}

Result<SortId> sort_ref(const EGraph::Impl& g, const SExprTree& t, const SExpr& e) {
  auto name = symbol(t, e, "a sort name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto it = g.cat->sort_names.find(*name);
  if (it == g.cat->sort_names.end())
    return fail(Error::Kind::Unknown, fmt::format("{}unknown sort `{}`", where(t, e), *name));
  return it->second;
}

// `eq_inputs` lists the input positions of datatype sort; `rebuild` canonicalises only those. A
// datatype output makes the table compare and merge outputs as classes.
void declare_function(EGraph::Impl& g, FuncDecl decl) {
  for (std::uint32_t i = 0; i < decl.inputs.size(); ++i)
    if (g.is_datatype(decl.inputs[i])) decl.eq_inputs.push_back(i);
  decl.eq_output = g.is_datatype(decl.output);
  Catalog& c = g.cat_mut();
  auto id = static_cast<FuncId>(c.funcs.size());
  c.func_names.emplace(decl.name, id);
  c.funcs.push_back(std::move(decl));
  g.add_table(c.funcs.back());
}

// Constructors of one datatype: (Name Sort...) each.
Result<void> declare_constructors(EGraph::Impl& g, const SExprTree& t, SortId sort, std::span<const std::uint32_t> ctors) {
  for (std::uint32_t ci : ctors) {
    const SExpr& c = t.at(ci);
    if (c.kind != SExpr::Kind::List || c.count == 0)
      return fail(Error::Kind::Parse,
                  fmt::format("{}expected a constructor `(Name Sort...)`, found `{}`", where(t, c), t.snippet(c)));
    auto kids = t.kids(c);
    auto name = symbol(t, t.at(kids[0]), "a constructor name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto ok = check_new_function_name(g, t, c, *name); !ok) return ok;
    FuncDecl d;
    d.name = std::string(*name);
    d.constructor = true;
    d.output = sort;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      const SExpr& field = t.at(kids[i]);
      // Options such as `:cost` are rejected here instead of being read as a sort name.
      if (field.kind == SExpr::Kind::Symbol && field.text.starts_with(':'))
        return fail(Error::Kind::Parse, fmt::format("{}unsupported constructor option `{}`", where(t, field), field.text));
      auto s = sort_ref(g, t, field);
      if (!s) return std::unexpected(std::move(s.error()));
      d.inputs.push_back(*s);
    }
    declare_function(g, std::move(d));
  }
  return {};
}

// New sorts get the next id after the built-ins and earlier declarations, and always have the
// datatype kind.
Result<SortId> declare_sort(EGraph::Impl& g, const SExprTree& t, const SExpr& at_e, std::string_view name) {
  if (g.cat->sort_names.contains(name))
    return fail(Error::Kind::Duplicate, fmt::format("{}sort `{}` is already declared", where(t, at_e), name));
  Catalog& c = g.cat_mut();
  auto id = static_cast<SortId>(c.sorts.size());
  c.sorts.push_back(SortInfo{std::string(name), SortKind::Datatype});
  c.sort_names.emplace(std::string(name), id);
  return id;
}

// Expects `(datatype Name (Ctor Sort...)...)`. A datatype with no constructors is allowed.
Result<void> cmd_datatype(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd);
  if (kids.size() < 2) return fail(Error::Kind::Arity, fmt::format("{}`datatype` needs a name", where(t, cmd)));
  auto name = symbol(t, t.at(kids[1]), "a sort name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto sort = declare_sort(g, t, cmd, *name);
  if (!sort) return std::unexpected(std::move(sort.error()));
  return declare_constructors(g, t, *sort, kids.subspan(2));
}

// Expects `(datatype* (Sort ctors...)...)`. If a constructor fails, every sort of the block stays
// declared.
Result<void> cmd_datatypes(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd).subspan(1);
  // All sorts of the block first, so that constructors may refer forward.
  std::vector<SortId> sorts;
  for (std::uint32_t k : kids) {
    const SExpr& d = t.at(k);
    if (d.kind != SExpr::Kind::List || d.count == 0)
      return fail(Error::Kind::Parse, fmt::format("{}expected `(Sort constructors...)`, found `{}`", where(t, d), t.snippet(d)));
    const SExpr& head = t.at(t.kids(d)[0]);
    // `(sort ...)` entries declare container sorts, which this parser refuses.
    if (head.kind == SExpr::Kind::Symbol && head.text == "sort")
      return fail(Error::Kind::Parse, fmt::format("{}container sorts are not supported: `{}`", where(t, d), t.snippet(d)));
    auto name = symbol(t, head, "a sort name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto sort = declare_sort(g, t, d, *name);
    if (!sort) return std::unexpected(std::move(sort.error()));
    sorts.push_back(*sort);
  }
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (auto r = declare_constructors(g, t, sorts[i], t.kids(t.at(kids[i])).subspan(1)); !r) return r;
  return {};
}

// Expects `(function name (inputs...) output [:merge new])`. Options come in key/value pairs.
Result<void> cmd_function(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd);
  if (kids.size() < 4)
    return fail(Error::Kind::Arity,
                fmt::format("{}expected `(function name (inputs...) output ...)`, found `{}`", where(t, cmd), t.snippet(cmd)));
  auto name = symbol(t, t.at(kids[1]), "a function name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ok = check_new_function_name(g, t, cmd, *name); !ok) return ok;
  const SExpr& ins = t.at(kids[2]);
  if (ins.kind != SExpr::Kind::List)
    return fail(Error::Kind::Parse, fmt::format("{}expected the list of input sorts, found `{}`", where(t, ins), t.snippet(ins)));
  FuncDecl d;
  d.name = std::string(*name);
  for (std::uint32_t k : t.kids(ins)) {
    auto s = sort_ref(g, t, t.at(k));
    if (!s) return std::unexpected(std::move(s.error()));
    d.inputs.push_back(*s);
  }
  auto out = sort_ref(g, t, t.at(kids[3]));
  if (!out) return std::unexpected(std::move(out.error()));
  d.output = *out;
  // By default, datatype outputs are unioned on conflict and other outputs fail with an error. For
  // example, `(function cost (Expr) i64 :merge new)` switches to last-write-wins.
  d.merge = g.is_datatype(d.output) ? Merge::Union : Merge::Strict;
  for (std::size_t i = 4; i < kids.size(); i += 2) {
    const SExpr& opt = t.at(kids[i]);
    if (opt.kind != SExpr::Kind::Symbol || i + 1 >= kids.size() || opt.text != ":merge")
      return fail(Error::Kind::Parse, fmt::format("{}unsupported function option `{}`", where(t, opt), t.snippet(opt)));
    const SExpr& m = t.at(kids[i + 1]);
    if (m.kind != SExpr::Kind::Symbol || m.text != "new")
      return fail(Error::Kind::Parse,
                  fmt::format("{}unsupported merge expression `{}` (only `new` is supported)", where(t, m), t.snippet(m)));
    d.merge = Merge::New;
  }
  declare_function(g, std::move(d));
  return {};
}

// Ruleset ids follow the default ruleset 0 in declaration order.
Result<void> cmd_ruleset(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd);
  if (kids.size() != 2)
    return fail(Error::Kind::Arity, fmt::format("{}expected `(ruleset name)`, found `{}`", where(t, cmd), t.snippet(cmd)));
  auto name = symbol(t, t.at(kids[1]), "a ruleset name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (g.cat->ruleset_names.contains(*name))
    return fail(Error::Kind::Duplicate, fmt::format("{}ruleset `{}` is already declared", where(t, cmd), *name));
  Catalog& c = g.cat_mut();
  c.ruleset_names.emplace(std::string(*name), static_cast<std::uint32_t>(c.rulesets.size()));
  c.rulesets.emplace_back().name = std::string(*name);
  return {};
}

// Expects `(rule (facts...) (actions...) [:ruleset R] [:name N])`. A named ruleset must already be
// declared.
Result<void> cmd_rule(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd);
  if (kids.size() < 3)
    return fail(Error::Kind::Arity, fmt::format("{}expected `(rule (facts...) (actions...) ...)`, found `{}`", where(t, cmd),
                                                t.snippet(cmd)));
  std::uint32_t ruleset = 0;
  std::string name;
  for (std::size_t i = 3; i < kids.size(); i += 2) {
    const SExpr& opt = t.at(kids[i]);
    if (opt.kind != SExpr::Kind::Symbol || i + 1 >= kids.size())
      return fail(Error::Kind::Parse, fmt::format("{}malformed rule option `{}`", where(t, opt), t.snippet(opt)));
    const SExpr& val = t.at(kids[i + 1]);
    if (opt.text == ":ruleset") {
      auto rs = symbol(t, val, "a ruleset name");
      if (!rs) return std::unexpected(std::move(rs.error()));
      auto it = g.cat->ruleset_names.find(*rs);
      if (it == g.cat->ruleset_names.end())
        return fail(Error::Kind::Unknown, fmt::format("{}unknown ruleset `{}`", where(t, val), *rs));
      ruleset = it->second;
    } else if (opt.text == ":name") {
      if (val.kind != SExpr::Kind::String && val.kind != SExpr::Kind::Symbol)
        return fail(Error::Kind::Parse, fmt::format("{}a rule name must be a string", where(t, val)));
      name = std::string(val.text);
    } else {
      return fail(Error::Kind::Parse, fmt::format("{}unsupported rule option `{}`", where(t, opt), opt.text));
    }
  }
  // The label is the quoted name, or "at" plus the source position when there is no name.
  std::string label = name.empty() ? fmt::format("at {}", t.where(cmd)) : fmt::format("\"{}\"", name);
  auto rule = compile_rule(g, t, t.at(kids[1]), t.at(kids[2]), std::move(label));
  if (!rule) return std::unexpected(std::move(rule.error()));
  // Goes through `cat_mut`, so adding a rule does not change the catalog of other copies.
  g.cat_mut().rulesets[ruleset].add(std::move(*rule));
  return {};
}

// Rebuilds after the term is evaluated, so that later commands find the tables canonical.
Result<RootValue> eval_expr(EGraph::Impl& g, const SExprTree& t, const SExpr& e) {
  auto v = eval_term(g, t, e);
  g.rebuild();
  return v;
}

Result<void> cmd_let(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  auto kids = t.kids(cmd);
  if (kids.size() != 3)
    return fail(Error::Kind::Arity, fmt::format("{}expected `(let name expr)`, found `{}`", where(t, cmd), t.snippet(cmd)));
  auto name = symbol(t, t.at(kids[1]), "a name");
  if (!name) return std::unexpected(std::move(name.error()));
  // Globals cannot be rebound. The check comes before evaluation, so a duplicate name adds no
  // rows.
  if (g.globals.contains(*name))
    return fail(Error::Kind::Duplicate, fmt::format("{}global `{}` is already defined", where(t, cmd), *name));
  auto v = eval_expr(g, t, t.at(kids[2]));
  if (!v) return std::unexpected(std::move(v.error()));
  g.globals.emplace(std::string(*name), *v);
  return {};
}

// Extractions are appended to `out` in command order.
Result<void> cmd_extract(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd, RunOutputs& out, const EGraph& self) {
  auto kids = t.kids(cmd);
  if (kids.size() != 2)
    return fail(Error::Kind::Arity, fmt::format("{}expected `(extract expr)`, found `{}`", where(t, cmd), t.snippet(cmd)));
  auto v = eval_expr(g, t, t.at(kids[1]));
  if (!v) return std::unexpected(std::move(v.error()));
  auto ex = self.extract(*v);
  if (!ex) return std::unexpected(std::move(ex.error()));
  out.extractions.push_back(std::move(*ex));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API

EGraph::EGraph() : impl_(std::make_unique<Impl>()) {}
// A deep copy of the state. A moved-from source copies as an empty graph through the const
// `impl()`.
EGraph::EGraph(const EGraph& other) : impl_(std::make_unique<Impl>(other.impl())) {}
EGraph& EGraph::operator=(const EGraph& other) {
  if (this == &other) return *this;
  // Assigning member by member keeps this e-graph's buffers, so that an
  // e-graph reset from the same state again and again stops allocating.
  if (impl_ && other.impl_)
    *impl_ = *other.impl_;
  else
    impl_ = std::make_unique<Impl>(other.impl());
  return *this;
}
// A move leaves `impl_` null. `impl()` then rebuilds a fresh state on demand.
EGraph::EGraph(EGraph&& other) noexcept = default;
EGraph& EGraph::operator=(EGraph&& other) noexcept = default;
EGraph::~EGraph() = default;

// Runs the whole program on a new graph and discards the outputs. Any command error fails the
// call.
Result<EGraph> EGraph::from_text(std::string_view program) {
  EGraph g;
  auto r = g.run_text(program);
  if (!r) return std::unexpected(std::move(r.error()));
  return g;
}

namespace {

// Buffers of the last run on this thread, lent to the next one.
thread_local Scratch t_scratch;

// Swaps the graph's scratch with the thread's for the lifetime of the lease. During a run the
// graph works with the buffers the thread kept, and afterwards the thread keeps the buffers this
// run grew.
struct ScratchLease {
  explicit ScratchLease(Scratch& s) : mine(s) { mine.swap(t_scratch); }
  ~ScratchLease() { mine.swap(t_scratch); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& mine;
};

}  // namespace

// Lazily recreates the state of a moved-from graph before it is used again.
EGraph::Impl& EGraph::impl() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

// A const query on a moved-from graph sees one shared, static empty state instead of allocating.
const EGraph::Impl& EGraph::impl() const {
  if (impl_) return *impl_;
  static const Impl empty;
  return empty;
}

struct Commands::Parsed {
  // Owned here so that the tree's views stay valid for as long as the `Commands` lives. Copies
  // share one parse through the shared pointer.
  std::string text;
  SExprTree tree;  // views into `text`
};

Result<Commands> Commands::parse(std::string_view program) {
  auto parsed = std::make_shared<Parsed>();
  parsed->text = std::string(program);
  auto tree = parse_sexprs(parsed->text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  parsed->tree = std::move(*tree);
  Commands commands;
  commands.parsed_ = std::move(parsed);
  return commands;
}

// A default `Commands`, with nothing parsed, runs nothing and gives empty outputs.
Result<RunOutputs> EGraph::run(const Commands& commands) {
  if (!commands.parsed_) return RunOutputs{};
  return run_tree(commands.parsed_->tree);
}

Result<RunOutputs> EGraph::run_text(std::string_view program) {
  // The parsed text lives for this call; the tree's buffers are kept on the
  // thread for the next call (a nested call gets a tree of its own).
  thread_local std::unique_ptr<SExprTree> spare;
  // On the first call, or in a call nested inside another one that holds the spare, no tree is
  // waiting and a new one is made.
  std::unique_ptr<SExprTree> tree = spare ? std::move(spare) : std::make_unique<SExprTree>();
  auto parsed = parse_sexprs_into(program, *tree);
  Result<RunOutputs> out = parsed ? run_tree(*tree) : std::unexpected(std::move(parsed.error()));
  // Drops the views into the caller's text, so the kept tree refers to nothing that this call does
  // not own.
  tree->source = {};
  tree->strings.clear();
  spare = std::move(tree);
  return out;
}

// Commands run in order and stop at the first error. Changes made by earlier commands stay in the
// graph, but that run's outputs are discarded.
Result<RunOutputs> EGraph::run_tree(const detail::SExprTree& t) {
  const detail::SExprTree* tree = &t;
  Impl& g = impl();
  ScratchLease lease(g.scratch);
  RunOutputs out;
  Result<void> res;
  for (std::uint32_t id : tree->top) {
    const SExpr& cmd = tree->at(id);
    // A command must be a non-empty list whose head is a symbol. Anything else ends the run with a
    // parse error.
    if (cmd.kind != SExpr::Kind::List || cmd.count == 0 || tree->at(tree->kids(cmd)[0]).kind != SExpr::Kind::Symbol) {
      res = fail(Error::Kind::Parse, fmt::format("{}expected a command, found `{}`", where(*tree, cmd), tree->snippet(cmd)));
      break;
    }
    std::string_view head = tree->at(tree->kids(cmd)[0]).text;
    if (head == "datatype*")
      res = cmd_datatypes(g, *tree, cmd);
    else if (head == "datatype")
      res = cmd_datatype(g, *tree, cmd);
    else if (head == "function")
      res = cmd_function(g, *tree, cmd);
    else if (head == "ruleset")
      res = cmd_ruleset(g, *tree, cmd);
    else if (head == "rule")
      res = cmd_rule(g, *tree, cmd);
    else if (head == "let")
      res = cmd_let(g, *tree, cmd);
    else if (head == "run-schedule")
      res = run_schedule(g, *tree, cmd);
    else if (head == "extract")
      res = cmd_extract(g, *tree, cmd, out, *this);
    else
      res = fail(Error::Kind::Unknown, fmt::format("{}unknown command `{}`", where(*tree, cmd), head));
    if (!res) break;
  }
  if (!res) return std::unexpected(std::move(res.error()));
  return out;
}

// Nodes must come in topological order, each child's index below its parent's. So one forward pass
// gives each node its value from values already computed. Constructor nodes use get-or-create, and
// equal subterms share a class. The root is bound as a global under `root_name`.
Result<RootValue> EGraph::insert_dag(const TermDag& dag, std::uint32_t root, std::string_view root_name) {
  Impl& g = impl();
  if (root >= dag.size()) return fail(Error::Kind::Unknown, fmt::format("term node {} is out of range", root));
  if (g.globals.contains(root_name))
    return fail(Error::Kind::Duplicate, fmt::format("global `{}` is already defined", root_name));
  // Working lists, kept on the thread for the next call.
  struct Scratch {
    std::vector<RootValue> vals;
    std::vector<Value> key;
  };
  thread_local Scratch t_scratch;
  Scratch& scratch = t_scratch;  // looked up once
  std::vector<RootValue>& vals = scratch.vals;
  std::vector<Value>& key = scratch.key;
  // One slot per node, reset on every call, since the buffer is kept for the thread.
  vals.assign(dag.size(), RootValue{});
  for (std::uint32_t i = 0; i < dag.size(); ++i) {
    const TermNode& n = dag.node(i);
    if (n.kind == TermNode::Kind::Lit) {
      switch (n.lit.kind) {
        // The i64 bits are stored unchanged, as `to_literal` reads them back.
        case Literal::Kind::I64: vals[i] = RootValue{kI64, std::bit_cast<Value>(n.lit.i)}; break;
        case Literal::Kind::F64: {
          // Printed and read back, every not-a-number is the quiet one.
          const double f = std::isnan(n.lit.f) ? std::numeric_limits<double>::quiet_NaN() : n.lit.f;
          vals[i] = RootValue{kF64, std::bit_cast<Value>(f)};
          break;
        }
        case Literal::Kind::String: vals[i] = RootValue{kString, g.intern(n.lit.s)}; break;
        case Literal::Kind::Bool:
        case Literal::Kind::Unit:
          // Bool and Unit literals have no stored value here, so they cannot be bound.
          return fail(Error::Kind::Type, fmt::format("the literal `{}` cannot be bound", n.lit.display()));
      }
      continue;
    }
    auto f = g.cat->func_names.find(n.head);
    if (f == g.cat->func_names.end()) return fail(Error::Kind::Unknown, fmt::format("unknown function `{}`", n.head));
    const FuncDecl& d = g.cat->funcs[f->second];
    if (!d.constructor) return fail(Error::Kind::Type, fmt::format("`{}` is not a constructor", n.head));
    if (n.children.size() != d.inputs.size())
      return fail(Error::Kind::Arity, fmt::format("`{}` expects {} arguments, got {}", d.name, d.inputs.size(),
                                                  n.children.size()));
    // Never a null key, also for a constructor without fields.
    key.resize(std::max<std::size_t>(n.children.size(), 1));
    for (std::size_t c = 0; c < n.children.size(); ++c) {
      // Also rejects a node that names itself, since c >= i covers c == i.
      if (n.children[c] >= i) return fail(Error::Kind::Unknown, fmt::format("term node {} comes after its parent", n.children[c]));
      const RootValue v = vals[n.children[c]];
      if (v.sort != d.inputs[c])
        return fail(Error::Kind::Type, fmt::format("argument {} of `{}` has the wrong sort", c + 1, d.name));
      // Keys must be canonical, because `make` compares them bit for bit.
      key[c] = g.canon(v.sort, v.bits);
    }
    vals[i] = RootValue{d.output, g.make(f->second, key.data())};
    g.rebuild();
  }
  RootValue v = vals[root];
  // The root may have been merged by later rebuilds, so its canonical id is stored.
  if (g.is_datatype(v.sort)) v.bits = g.find(static_cast<std::uint32_t>(v.bits));
  g.globals.emplace(std::string(root_name), v);
  return v;
}

// Const, so it canonicalises with `find_const`, which leaves the union-find unchanged.
Result<RootValue> EGraph::eval_global(std::string_view name) const {
  const Impl& g = impl();
  auto it = g.globals.find(name);
  if (it == g.globals.end())
    return fail(Error::Kind::Unknown, fmt::format("unknown global `{}`", name));
  RootValue v = it->second;
  if (g.is_datatype(v.sort)) v.bits = g.find_const(static_cast<std::uint32_t>(v.bits));
  return v;
}

Result<Extraction> EGraph::extract_global(std::string_view name) {
  Impl& g = impl();
  auto it = g.globals.find(name);
  if (it == g.globals.end()) return fail(Error::Kind::Unknown, fmt::format("unknown global `{}`", name));
  // As the command does: the bound value made canonical, then the e-graph.
  const RootValue v{it->second.sort, g.canon(it->second.sort, it->second.bits)};
  g.rebuild();
  return extract(v);
}

// An unknown sort id gives an empty name rather than an error.
std::string_view EGraph::sort_name(SortId sort) const {
  const Impl& g = impl();
  if (sort >= g.cat->sorts.size()) return {};
  return g.cat->sorts[sort].name;
}

// Datatype values are class ids and have no literal, so they give `nullopt`, as an unknown sort
// does.
std::optional<Literal> EGraph::literal(RootValue v) const {
  const Impl& g = impl();
  if (v.sort >= g.cat->sorts.size() || g.is_datatype(v.sort)) return std::nullopt;
  return g.to_literal(v.sort, v.bits);
}

void EGraph::set_limits(const Limits& limits) { impl().limits = limits; }
const Limits& EGraph::limits() const { return impl().limits; }
const RunStats& EGraph::stats() const { return impl().stats; }
// Counts live rows only. Tombstoned rows still take cells but are not counted.
std::size_t EGraph::num_rows() const { return impl().live_rows; }
// The number of union-find roots, lowered by one on each successful union.
std::size_t EGraph::num_classes() const { return impl().num_classes; }

}  // namespace eqsat
