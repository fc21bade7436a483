// Running rules: matching (search), applying actions, and run schedules.

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "compile.hpp"
#include "core.hpp"
#include "dorvik_telemetry/facade.hpp"
#include "sexpr.hpp"

namespace eqsat {

using namespace detail;

// ---------------------------------------------------------------------------
// Actions

bool EGraph::Impl::eval_instrs(const ActionProgram& prog, std::uint32_t begin, std::uint32_t end) {
  // Runs instructions [begin, end) of `prog` into the registers in `scratch.regs`, which the
  // caller must already have sized to the program's register count. It returns false as soon as a
  // primitive fails or a needed row is missing. Keys of up to 16 arguments are built on the stack;
  // longer ones go into `big`.
  Value* regs = scratch.regs.data();
  Value key[16];
  std::vector<Value> big;
  for (std::uint32_t i = begin; i < end; ++i) {
    const Instr& in = prog.instrs[i];
    switch (in.op) {
      case Instr::Op::Const: regs[in.dst] = in.value; break;
      case Instr::Op::Prim: {
        // A primitive always reads exactly two argument registers, at `first_arg` and `first_arg +
        // 1`; an empty result makes the whole match's actions stop.
        auto r = apply_prim(static_cast<Prim>(in.id), regs[prog.args[in.first_arg]], regs[prog.args[in.first_arg + 1]]);
        if (!r) return false;
        regs[in.dst] = *r;
        break;
      }
      case Instr::Op::Ctor:
      case Instr::Op::Func: {
        Value* k = key;
        if (in.n_args > 16) {
          big.resize(in.n_args);
          k = big.data();
        }
        for (std::uint32_t a = 0; a < in.n_args; ++a) k[a] = regs[prog.args[in.first_arg + a]];
        // Below the row cap a constructor finds or adds its row through `make`. At the cap it only
        // looks the key up, so a term that already exists still resolves while a new one is
        // refused and flagged in `row_cap_hit`. A `Func` with no row returns false without setting
        // the flag.
        if (in.op == Instr::Op::Ctor && !at_row_cap()) {
          regs[in.dst] = make(in.id, k);
        } else {
          std::uint32_t r = lookup(in.id, k);
          if (r == RowIndex::kNone) {
            if (in.op == Instr::Op::Ctor) row_cap_hit = true;
            return false;
          }
          // The output value sits in the column just after the `arity` input columns.
          regs[in.dst] = tables[in.id].row(r)[tables[in.id].arity];
        }
        break;
      }
    }
  }
  return true;
}

// For each action in [begin, end), evaluates its instructions and then applies its effect. A plain
// false means this match's remaining actions are skipped; only a failing `set` yields an error.
Result<bool> EGraph::Impl::run_actions(const ActionProgram& prog, std::size_t begin, std::size_t end) {
  Value key[16];
  std::vector<Value> big;
  for (std::size_t i = begin; i < end; ++i) {
    const Action& a = prog.actions[i];
    if (!eval_instrs(prog, a.instr_begin, a.instr_end)) return false;
    const Value* regs = scratch.regs.data();
    auto load_key = [&]() -> const Value* {
      Value* k = key;
      if (a.n_args > 16) {
        big.resize(a.n_args);
        k = big.data();
      }
      for (std::uint32_t j = 0; j < a.n_args; ++j) k[j] = regs[prog.args[a.first_arg + j]];
      return k;
    };
    switch (a.kind) {
      case Action::Kind::Eval: break;
      case Action::Kind::Union: union_values(regs[a.a], regs[a.b]); break;
      case Action::Kind::Set:
      case Action::Kind::Subsume: {
        const Value* k = load_key();
        // At the row cap, Set and Subsume still run on a key that already has a row, since that
        // adds none; only a new key is refused.
        if (at_row_cap() && lookup(a.func, k) == RowIndex::kNone) {
          row_cap_hit = true;
          return false;
        }
        if (a.kind == Action::Kind::Subsume) {
          subsume(a.func, k);
        } else if (auto r = set(a.func, k, regs[a.b]); !r) {
          return std::unexpected(std::move(r.error()));
        }
        break;
      }
      case Action::Kind::Delete: remove(a.func, load_key()); break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Search

const ColIndex& EGraph::Impl::column_index(FuncId f, std::uint32_t col) {
  auto& per_func = scratch.col_index;
  // Both levels grow lazily, so tables or columns added after the last search get empty entries
  // with a stale epoch.
  if (per_func.size() < tables.size()) per_func.resize(tables.size());
  auto& cols = per_func[f];
  const Table& t = tables[f];
  if (cols.size() < t.width) cols.resize(t.width);
  ColIndex& ci = cols[col];
  // The index is cached per (function, column) until `scratch.epoch` changes. `run_ruleset` bumps
  // the epoch after each rebuild, so one search reuses indexes that are rebuilt again for the
  // next.
  if (ci.epoch == scratch.epoch) return ci;
  ci.epoch = scratch.epoch;
  const FuncDecl& d = cat->funcs[f];
  SortId sort = col < t.arity ? d.inputs[col] : d.output;
  const std::uint32_t n = t.num_rows();
  ci.offsets.clear();
  ci.rows.clear();
  ci.sorted.clear();
  // Dense grouping by class id when the table is not tiny next to the id
  // space; sorted pairs otherwise.
  if (is_datatype(sort) && static_cast<std::size_t>(t.live) * 4 >= parent.size()) {
    const std::size_t ids = parent.size();
    ci.offsets.assign(ids + 1, 0);
    // Counting sort over class ids: each visible row adds one at `value + 1`. This needs every
    // value in a datatype column to be below `parent.size()`.
    for (std::uint32_t r = 0; r < n; ++r)
      if (t.visible(r)) ++ci.offsets[t.row(r)[col] + 1];
    // Prefix sums turn the counts into start offsets. Example: values [2, 0, 2] with 3 ids give
    // counts [0, 1, 0, 2] and offsets [0, 1, 1, 3], so class 0 owns rows [0, 1) and class 2 owns
    // rows [1, 3).
    for (std::size_t i = 0; i < ids; ++i) ci.offsets[i + 1] += ci.offsets[i];
    ci.rows.resize(ci.offsets[ids]);
    // `cursor` starts at each class's first slot. Filling rows in ascending order keeps each
    // class's rows ascending.
    scratch.cursor.assign(ci.offsets.begin(), ci.offsets.end() - 1);
    for (std::uint32_t r = 0; r < n; ++r)
      if (t.visible(r)) ci.rows[scratch.cursor[t.row(r)[col]]++] = r;
  } else {
    for (std::uint32_t r = 0; r < n; ++r)
      if (t.visible(r)) ci.sorted.emplace_back(t.row(r)[col], r);
    // Sorting by (value, row) lets a `lower_bound` on (v, 0) land on the first row holding v.
    std::sort(ci.sorted.begin(), ci.sorted.end());
  }
  return ci;
}

// Runs checks [begin, end) of the current plan against the bound variables. A primitive check
// either binds its output slot or compares with the value already there; a not-equal check rejects
// equal values.
bool EGraph::Impl::run_checks(const Rule& rule, std::uint32_t begin, std::uint32_t end) {
  Value* vals = scratch.vals.data();
  for (std::uint32_t i = begin; i < end; ++i) {
    const PlanCheck& c = scratch.plan->checks[i];
    if (c.prim) {
      const PrimAtom& p = rule.prims[c.index];
      auto r = apply_prim(p.op, vals[p.a], vals[p.b]);
      if (!r) return false;
      if (c.binds)
        vals[p.out] = *r;
      else if (vals[p.out] != *r)
        return false;
    } else {
      const NeqAtom& q = rule.neqs[c.index];
      if (vals[q.a] == vals[q.b]) return false;
    }
  }
  return true;
}

// Depth-first join. Step k matches one atom against rows reached by the step's access path, binds
// or checks its columns, and recurses to k + 1. Once all steps are matched, the whole variable
// vector (one value per rule variable) is appended to `matches` and one unit of `match_budget` is
// spent; a budget of zero stops every level.
void EGraph::Impl::search_step(const Rule& rule, std::uint32_t k) {
  Scratch& s = scratch;
  if (match_budget == 0) return;
  const Plan& plan = *s.plan;
  if (k == plan.steps.size()) {
    s.matches.insert(s.matches.end(), s.vals.begin(), s.vals.end());
    --match_budget;
    return;
  }
  const PlanStep& step = plan.steps[k];
  const TableAtom& atom = rule.atoms[step.atom];
  const Table& t = tables[atom.func];
  const std::uint32_t* slots = rule.slots.data() + atom.first;
  // A position with `check` set compares against a slot bound earlier; any other position writes
  // its slot. This overwrites the values of the previous candidate row at the same step.
  auto try_row = [&](std::uint32_t r) {
    const Value* row = t.row(r);
    Value* vals = s.vals.data();
    for (std::uint32_t p = step.pos_begin; p < step.pos_end; ++p) {
      const PlanPos& pos = plan.positions[p];
      if (pos.check) {
        if (row[pos.col] != vals[pos.slot]) return;
      } else {
        vals[pos.slot] = row[pos.col];
      }
    }
    if (!run_checks(rule, step.check_begin, step.check_end)) return;
    search_step(rule, k + 1);
  };
  switch (step.access) {
    // Lookup: every input column is already bound, so at most one row can match. That row is still
    // skipped when not visible.
    case PlanStep::Access::Lookup: {
      Value key[16];
      std::vector<Value> big;
      Value* kp = key;
      if (t.arity > 16) {
        big.resize(t.arity);
        kp = big.data();
      }
      for (std::uint32_t c = 0; c < t.arity; ++c) kp[c] = s.vals[slots[c]];
      std::uint32_t r = lookup(atom.func, kp);
      if (r != RowIndex::kNone && t.visible(r)) try_row(r);
      break;
    }
    case PlanStep::Access::ByColumn: {
      const ColIndex& ci = column_index(atom.func, step.column);
      Value v = s.vals[slots[step.column]];
      if (!ci.offsets.empty()) {
        // A value beyond the dense offsets has no rows in this index.
        if (v + 1 >= ci.offsets.size()) break;
        for (std::uint32_t i = ci.offsets[v]; i < ci.offsets[v + 1] && match_budget > 0; ++i) try_row(ci.rows[i]);
      } else {
        auto it = std::lower_bound(ci.sorted.begin(), ci.sorted.end(), std::pair<Value, std::uint32_t>(v, 0));
        for (; it != ci.sorted.end() && it->first == v && match_budget > 0; ++it) try_row(it->second);
      }
      break;
    }
    case PlanStep::Access::Scan: {
      const std::uint32_t n = t.num_rows();
      for (std::uint32_t r = 0; r < n && match_budget > 0; ++r)
        if (t.visible(r)) try_row(r);
      break;
    }
  }
}

// Picks a starting atom and its precomputed plan, seeds constants, runs the checks that need no
// table, and starts the join at step 0.
void EGraph::Impl::search_rule(const Rule& rule) {
  // A table without visible rows leaves nothing to match.
  for (const TableAtom& a : rule.atoms)
    if (tables[a.func].live == 0) return;
  // Start with the atom of cheapest access; among equals, the smallest table.
  std::uint32_t first = 0;
  for (std::uint32_t a = 1; a < rule.atoms.size(); ++a) {
    // A higher `first_score` wins. Example: scores [1, 2, 2] with live counts [5, 10, 3] pick atom
    // 2.
    std::uint8_t sa = rule.first_score[a], sb = rule.first_score[first];
    if (sa > sb || (sa == sb && tables[rule.atoms[a].func].live < tables[rule.atoms[first].func].live)) first = a;
  }
  Scratch& s = scratch;
  s.plan = &rule.plans[first];
  s.vals.assign(rule.vars.size(), 0);
  for (std::size_t v = 0; v < rule.vars.size(); ++v)
    if (rule.vars[v].is_const) s.vals[v] = canon(rule.vars[v].sort, rule.vars[v].value);
  if (!run_checks(rule, 0, s.plan->pre_check_end)) return;
  search_step(rule, 0);
}

// One iteration of a ruleset: rebuild, choose which rules to search, collect every match first,
// then apply actions to all of them, then rebuild again. It returns whether the `changes` counter
// moved. A stamp of `kNever` means the ruleset or rule must be searched in full.
Result<bool> EGraph::Impl::run_ruleset(std::uint32_t rs_index) {
  constexpr std::uint64_t kNever = ~0ull;
  rebuild();
  ++scratch.epoch;
  // The catalog does not change while rules run (actions declare nothing).
  const Ruleset& rs = cat->rulesets[rs_index];
  const std::uint64_t before = changes;
  if (searched_at.size() <= rs_index) searched_at.resize(rs_index + 1);
  if (ruleset_searched_at.size() <= rs_index) ruleset_searched_at.resize(rs_index + 1, kNever);
  detail::SearchedStamp& searched = searched_at[rs_index];
  // `searched.size` records how many rules the stamps cover. Added rules force a full search of
  // the ruleset.
  if (searched.size < rs.rules.size()) {
    searched.size = rs.rules.size();  // the new rules were never searched
    ruleset_searched_at[rs_index] = kNever;
  }
  // Nothing this ruleset reads changed since all its rules were searched and
  // applied: the iteration would change nothing.
  if (const std::uint64_t last = ruleset_searched_at[rs_index];
      limits.incremental && last != kNever && destructive_at <= last) {
    // Skipping is allowed only when every table the ruleset reads has `changed_at` no later than
    // the last full search; the skip still counts as an iteration.
    bool unchanged = true;
    for (std::size_t k = 0; unchanged && k < rs.tables_used.size(); ++k)
      unchanged = tables[rs.tables_used[k]].changed_at <= last;
    if (unchanged) {
      ++stats.iterations;
      return false;
    }
  }
  const std::uint64_t search_time = changes;
  const std::uint64_t last = ruleset_searched_at[rs_index];
  Scratch& s = scratch;
  const std::size_t n_rules = rs.rules.size();
  // The rules to search, in rule order. When every rule was last searched at
  // one time `last` and nothing was deleted or overwritten since, only the
  // rules that depend on a table changed since then can find new matches
  // (the others have the matches they had, and applying them again would
  // change nothing); otherwise each rule is judged on its own.
  // A rule that can match nothing now (it was equated two constants, or a
  // table of its query has no visible row) is left out of the visit: its
  // search would find no match, which is all the visit would record of it.
  const auto can_match = [&](std::size_t i) {
    const Rule& rule = *rs.rules[i];
    if (rule.never) return false;
    for (const TableAtom& a : rule.atoms)
      if (tables[a.func].live == 0) return false;
    return true;
  };
  s.visit.clear();
  // With the masks, one pass over the tables used marks the empty ones (and
  // those changed since `last`); a rule can match when it is not `never` and
  // none of its atoms' tables is empty (`can_match`, per rule, otherwise).
  std::uint64_t empty_mask = 0;
  std::uint64_t changed_mask = 0;
  // With the rule bits as well, the same pass gathers the rules that read an
  // empty table (`blocked`) and those that depend on a changed one.
  std::uint64_t blocked = rs.never_bits;
  std::uint64_t changed_rules = 0;
  // With rule bits, bit i of `table_atom_bits[k]` marks rules with an atom on used table k, and
  // bit i of `table_rule_bits[k]` marks rules that depend on it. With masks only, bit k stands for
  // used table k and is tested against each rule's masks.
  if (rs.masks_valid && rs.bits_valid) {
    for (std::size_t k = 0; k < rs.tables_used.size(); ++k) {
      const Table& t = tables[rs.tables_used[k]];
      if (t.live == 0) blocked |= rs.table_atom_bits[k];
      if (last != kNever && t.changed_at > last) changed_rules |= rs.table_rule_bits[k];
    }
  } else if (rs.masks_valid) {
    for (std::size_t k = 0; k < rs.tables_used.size(); ++k) {
      const Table& t = tables[rs.tables_used[k]];
      if (t.live == 0) empty_mask |= std::uint64_t{1} << k;
      if (last != kNever && t.changed_at > last) changed_mask |= std::uint64_t{1} << k;
    }
  }
  const bool by_bits = rs.masks_valid && rs.bits_valid;
  const auto can_match_masked = [&](std::size_t i) {
    if (by_bits) return ((blocked >> i) & 1) == 0;
    return rs.never[i] == 0 && (rs.atom_masks[i] & empty_mask) == 0;
  };
  if (limits.incremental && rs.masks_valid && last != kNever && destructive_at <= last) {
    if (by_bits) {
      // Set bits in ascending order: the rules in rule order.
      for (std::uint64_t bits = changed_rules & ~blocked; bits != 0; bits &= bits - 1)
        s.visit.push_back(static_cast<std::uint32_t>(std::countr_zero(bits)));
    } else {
      for (std::size_t i = 0; i < n_rules; ++i)
        if ((rs.rule_masks[i] & changed_mask) && can_match_masked(i)) s.visit.push_back(static_cast<std::uint32_t>(i));
    }
  } else {
    // Per-rule path: a rule is searched unless incremental mode holds, its own stamp is set,
    // nothing destructive happened since, and none of its tables changed since that stamp.
    for (std::size_t i = 0; i < n_rules; ++i) {
      const std::uint64_t searched_i = searched.of(i);
      bool unchanged = limits.incremental && searched_i != kNever && destructive_at <= searched_i;
      for (std::uint32_t k = rs.table_offsets[i]; unchanged && k < rs.table_offsets[i + 1]; ++k)
        unchanged = tables[rs.rule_tables[k]].changed_at <= searched_i;
      if (!unchanged && (rs.masks_valid ? can_match_masked(i) : can_match(i)))
        s.visit.push_back(static_cast<std::uint32_t>(i));
    }
  }
  s.matches.clear();
  // For visited rule v, `match_count[v]` is the number of budget units its search used, one per
  // match. `match_end[v]` is the end of its matches in `matches`, each match taking
  // `rule.vars.size()` values.
  s.match_end.assign(s.visit.size(), 0);    // per visited rule
  s.match_count.assign(s.visit.size(), 0);  // per visited rule
  match_budget = limits.max_matches;
  bool budget_hit = false;
  for (std::size_t v = 0; v < s.visit.size(); ++v) {
    const Rule& rule = *rs.rules[s.visit[v]];
    std::size_t budget_before = match_budget;
    search_rule(rule);
    s.match_count[v] = budget_before - match_budget;
    s.match_end[v] = s.matches.size();
    if (match_budget == 0) budget_hit = true;
  }
  searched.stamp_all(changes);
  ruleset_searched_at[rs_index] = search_time;
  // With the budget exhausted, some matches were never recorded, so both stamps go back to
  // `kNever`.
  if (budget_hit) {
    ruleset_searched_at[rs_index] = kNever;
    ++stats.cap_hits;
    // Matches were left out: search everything again next time.
    searched.stamp_all(kNever);
    dorvik_telemetry::facade::logf(dorvik_telemetry::facade::Level::Warn, "eqsat",
                                   "ruleset `{}`: match limit of {} reached; applying the matches found so far",
                                   rs.name, limits.max_matches);
  }
  std::size_t start = 0;
  // The flag is cleared so only cap hits during this application are seen below, then ORed back at
  // the end so a caller still sees earlier hits.
  const bool cap_before = row_cap_hit;
  row_cap_hit = false;
  applying_rules = true;
  for (std::size_t v = 0; v < s.visit.size(); ++v) {
    const Rule& rule = *rs.rules[s.visit[v]];
    const std::size_t width = rule.vars.size();
    for (std::size_t m = 0; m < s.match_count[v]; ++m) {
      // A match's variable values are copied into the first `width` registers, so actions read
      // variable v from register v. At least one register is kept.
      s.regs.resize(std::max<std::size_t>(rule.program.n_regs, 1));
      std::copy_n(s.matches.begin() + static_cast<std::ptrdiff_t>(start + m * width), width, s.regs.begin());
      auto r = run_actions(rule.program, 0, rule.program.actions.size());
      // After a failing action, both stamps are reset so the next run searches everything again.
      if (!r) {
        applying_rules = false;
        searched.stamp_all(kNever);
        ruleset_searched_at[rs_index] = kNever;
        return std::unexpected(std::move(r.error()));
      }
    }
    start = s.match_end[v];
  }
  applying_rules = false;
  // Some actions were refused at the row cap, so the matches they left undone must be found again
  // next time.
  if (row_cap_hit) {  // some actions did not run
    searched.stamp_all(kNever);
    ruleset_searched_at[rs_index] = kNever;
  }
  row_cap_hit = row_cap_hit || cap_before;
  // Rebuilds after the unions and sets applied above, before the result is read from `changes`.
  rebuild();
  ++stats.iterations;
  return changes != before;
}

// ---------------------------------------------------------------------------
// Schedules

namespace detail {

namespace {

// Adapts `at` for use as text in error messages.
std::string at_text(const SExprTree& t, const SExpr& e) { return at(t, e); }

// A parsed schedule as one flat list: node 0 is the whole schedule (a
// sequence), and the body of a node is the nodes [first, first + count).
struct Sched {
  enum class Kind : unsigned char { Run, Saturate, Repeat, Seq };
  Kind kind = Kind::Seq;
  std::uint32_t ruleset = 0;
  // Only used by Repeat: the number of rounds, already checked to be >= 0.
  std::int64_t times = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

using SchedList = std::vector<Sched>;

// Places the schedules `kids` as the body of node `at`, each parsed in turn.
Result<void> parse_body(const EGraph::Impl& g, const SExprTree& t, std::span<const std::uint32_t> kids, SchedList& out,
                        std::uint32_t at);

// Parses `e` into node `at` (already present).
Result<void> parse_sched(const EGraph::Impl& g, const SExprTree& t, const SExpr& e, SchedList& out,
                         std::uint32_t at) {
  // Resolves a symbol to a ruleset index and fails on non-symbols or unknown names.
  auto ruleset_of = [&](const SExpr& n) -> Result<std::uint32_t> {
    if (n.kind != SExpr::Kind::Symbol)
      return fail(Error::Kind::Parse, fmt::format("{}expected a ruleset name, found `{}`", at_text(t, n), t.snippet(n)));
    auto it = g.cat->ruleset_names.find(n.text);
    if (it == g.cat->ruleset_names.end())
      return fail(Error::Kind::Unknown, fmt::format("{}unknown ruleset `{}`", at_text(t, n), n.text));
    return it->second;
  };
  Sched s;
  // A bare ruleset name is the same as `(run name)`.
  if (e.kind == SExpr::Kind::Symbol) {
    auto rs = ruleset_of(e);
    if (!rs) return std::unexpected(std::move(rs.error()));
    s.kind = Sched::Kind::Run;
    s.ruleset = *rs;
    out[at] = s;
    return {};
  }
  if (e.kind != SExpr::Kind::List || e.count == 0 || t.at(t.kids(e)[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}expected a schedule, found `{}`", at_text(t, e), t.snippet(e)));
  auto kids = t.kids(e);
  std::string_view head = t.at(kids[0]).text;
  std::size_t body_from = 1;
  if (head == "run") {
    if (kids.size() > 2)
      return fail(Error::Kind::Arity,
                  fmt::format("{}expected `(run)` or `(run ruleset)`, found `{}`", at_text(t, e), t.snippet(e)));
    s.kind = Sched::Kind::Run;
    // `(run)` without a name keeps ruleset index 0.
    if (kids.size() == 2) {
      auto rs = ruleset_of(t.at(kids[1]));
      if (!rs) return std::unexpected(std::move(rs.error()));
      s.ruleset = *rs;
    }
    out[at] = s;
    return {};
  }
  if (head == "saturate") {
    s.kind = Sched::Kind::Saturate;
  } else if (head == "seq") {
    s.kind = Sched::Kind::Seq;
  } else if (head == "repeat") {
    // Example: `(repeat 3 a b)` stores times = 3, and its body starts at the third child.
    if (kids.size() < 2 || t.at(kids[1]).kind != SExpr::Kind::Int || t.at(kids[1]).i < 0)
      return fail(Error::Kind::Parse, fmt::format("{}expected `(repeat N schedule...)` with N >= 0, found `{}`",
                                                  at_text(t, e), t.snippet(e)));
    s.kind = Sched::Kind::Repeat;
    s.times = t.at(kids[1]).i;
    body_from = 2;
  } else {
    return fail(Error::Kind::Unknown, fmt::format("{}unknown schedule `{}`", at_text(t, e), head));
  }
  out[at] = s;
  return parse_body(g, t, kids.subspan(body_from), out, at);
}

Result<void> parse_body(const EGraph::Impl& g, const SExprTree& t, std::span<const std::uint32_t> kids, SchedList& out,
                        std::uint32_t at) {
  // Slots for all of a node's children are reserved before any child is parsed, so a body is
  // contiguous and nested bodies land after it. Example: `(seq a (repeat 2 b c))` as the root body
  // gives node 1 = seq with body [2, 3], and node 3 = repeat with body [4, 5]. Entries are reached
  // by index because the resize can move them.
  const auto first = static_cast<std::uint32_t>(out.size());
  out.resize(out.size() + kids.size());
  out[at].first = first;
  out[at].count = static_cast<std::uint32_t>(kids.size());
  for (std::size_t i = 0; i < kids.size(); ++i) {
    auto c = parse_sched(g, t, t.at(kids[i]), out, first + static_cast<std::uint32_t>(i));
    if (!c) return c;
  }
  return {};
}

Result<bool> exec(EGraph::Impl& g, const SchedList& list, const Sched& s);

// Runs the body nodes in order and reports whether any of them changed the graph. An error stops
// at once.
Result<bool> exec_body(EGraph::Impl& g, const SchedList& list, const Sched& s) {
  bool changed = false;
  for (std::uint32_t i = s.first; i < s.first + s.count; ++i) {
    auto r = exec(g, list, list[i]);
    if (!r) return r;
    changed = changed || *r;
  }
  return changed;
}

Result<bool> exec(EGraph::Impl& g, const SchedList& list, const Sched& s) {
  using dorvik_telemetry::facade::Level;
  using dorvik_telemetry::facade::logf;
  switch (s.kind) {
    case Sched::Kind::Run: return g.run_ruleset(s.ruleset);
    case Sched::Kind::Seq: return exec_body(g, list, s);
    case Sched::Kind::Repeat: {
      bool any = false;
      // Zero rounds, or a first round without change, returns false.
      for (std::int64_t i = 0; i < s.times; ++i) {
        auto r = exec_body(g, list, s);
        if (!r) return r;
        if (!*r) break;  // nothing changed: further rounds would not either
        any = true;
      }
      return any;
    }
    case Sched::Kind::Saturate: {
      bool any = false;
      // Only row-cap hits during this loop end it. If `max_iterations` is 0, the loop stops at
      // once, counting a cap hit and returning false.
      g.row_cap_hit = false;
      for (std::size_t iter = 0;; ++iter) {
        if (iter >= g.limits.max_iterations) {
          ++g.stats.cap_hits;
          logf(Level::Warn, "eqsat", "saturate stopped after {} iterations without reaching a fixed point",
               g.limits.max_iterations);
          break;
        }
        auto r = exec_body(g, list, s);
        if (!r) return r;
        if (g.row_cap_hit) {
          ++g.stats.cap_hits;
          logf(Level::Warn, "eqsat", "saturate stopped at {} rows (row limit {}); rules that add rows no longer apply",
               g.live_rows, g.limits.max_rows);
          // The flag is cleared after the warning, so an enclosing saturate does not stop for the
          // same hit.
          g.row_cap_hit = false;
          any = any || *r;
          break;
        }
        if (!*r) break;
        any = true;
      }
      return any;
    }
  }
  return false;
}

}  // namespace

// The command's first child is its head word; the rest are parsed as the body of root node 0, a
// Seq, and executed.
Result<void> run_schedule(EGraph::Impl& g, const SExprTree& t, const SExpr& cmd) {
  // The list keeps its buffer on this thread from one schedule to the next
  // (schedules do not nest: running one never starts another).
  thread_local SchedList list;
  // Resets the list to just the root node while keeping its capacity.
  list.assign(1, Sched{});
  if (auto r = parse_body(g, t, t.kids(cmd).subspan(1), list, 0); !r) return r;
  auto r = exec(g, list, list[0]);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace detail

}  // namespace eqsat
