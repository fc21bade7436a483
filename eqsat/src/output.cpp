// Extraction of cheapest terms and serialization of the e-graph.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core.hpp"

namespace eqsat {

using namespace detail;

namespace {

// Cost of a class that has no finite term yet. It is also the saturated result when a sum would
// overflow.
constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max();
// Marks an unset Choice, and a class not yet numbered in memo or index_of.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// One table row, named by its function and row number.
struct Choice {
  FuncId func = kNoIndex;
  std::uint32_t row = 0;
};

// Cheapest visible constructor row of every class: each node costs one plus
// the costs of its children, a primitive child costs one. The costs are the
// least fixed point (computed with a work list over the rows that use a
// class whose cost went down); the chosen row of a class is then the first
// one of least cost in declaration then insertion order.
// Buffers of one extraction, kept on the thread for the next one.
struct CostScratch {
  std::vector<Choice> rows;
  // offsets and users form a compact per-class list of indices into rows. cursor is the fill
  // position while that list is built. queue and queued drive the work list.
  std::vector<std::uint32_t> offsets, users, cursor, queue;
  std::vector<std::uint8_t> queued;
};

// Fills cost and best, indexed by class id. Only entries at canonical ids, as returned by
// find_const, are meaningful. Rows that are not visible take no part, so a class whose rows are
// all hidden stays at kInf.
void compute_costs(const EGraph::Impl& g, std::vector<std::uint64_t>& cost, std::vector<Choice>& best,
                   CostScratch& scratch) {
  const std::size_t ids = g.parent.size();
  cost.assign(ids, kInf);
  best.assign(ids, Choice{});
  std::vector<Choice>& rows = scratch.rows;
  rows.clear();
  for (FuncId f = 0; f < g.tables.size(); ++f) {
    if (!g.cat->funcs[f].constructor) continue;
    const Table& t = g.tables[f];
    for (std::uint32_t r = 0; r < t.num_rows(); ++r)
      if (t.visible(r)) rows.push_back(Choice{f, r});
  }
  // Rows that use each class as a child.
  std::vector<std::uint32_t>& offsets = scratch.offsets;
  std::vector<std::uint32_t>& users = scratch.users;
  // Counts go one slot to the right so that the prefix sum below yields start offsets. With three
  // classes, a row using class 1 twice and another using class 2 once give counts [0,0,2,1] and
  // offsets [0,0,2,3]. Class 1's users are then users[0..2) and class 2's are users[2..3).
  offsets.assign(ids + 1, 0);
  for (const Choice& c : rows) {
    const FuncDecl& d = g.cat->funcs[c.func];
    const Value* row = g.tables[c.func].row(c.row);
    for (std::uint32_t i : d.eq_inputs) ++offsets[g.find_const(static_cast<std::uint32_t>(row[i])) + 1];
  }
  for (std::size_t i = 0; i < ids; ++i) offsets[i + 1] += offsets[i];
  users.resize(offsets[ids]);
  {
    std::vector<std::uint32_t>& cursor = scratch.cursor;
    cursor.assign(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t k = 0; k < rows.size(); ++k) {
      const FuncDecl& d = g.cat->funcs[rows[k].func];
      const Value* row = g.tables[rows[k].func].row(rows[k].row);
      // A row that uses the same class twice is listed twice. The queued flag below keeps it from
      // sitting in the queue twice at once.
      for (std::uint32_t i : d.eq_inputs) users[cursor[g.find_const(static_cast<std::uint32_t>(row[i]))]++] = k;
    }
  }
  // Cost of a row under the current class costs: one for the node, one per input outside
  // eq_inputs, plus the cost of each child class. An unpriced child or an overflowing sum gives
  // kInf.
  auto row_cost = [&](const Choice& c) {
    const Table& t = g.tables[c.func];
    const FuncDecl& d = g.cat->funcs[c.func];
    const Value* row = t.row(c.row);
    std::uint64_t total = 1 + (t.arity - d.eq_inputs.size());
    for (std::uint32_t i : d.eq_inputs) {
      std::uint64_t cc = cost[g.find_const(static_cast<std::uint32_t>(row[i]))];
      if (cc == kInf || total + cc < total) return kInf;
      total += cc;
    }
    return total;
  };
  std::vector<std::uint32_t>& queue = scratch.queue;
  std::vector<std::uint8_t>& queued = scratch.queued;
  queue.resize(rows.size());
  // Every row starts queued once. Rows without class children get finite costs on the first pass
  // and seed the rest.
  queued.assign(rows.size(), 1);
  for (std::uint32_t k = 0; k < rows.size(); ++k) queue[k] = k;
  // The loop walks by head index rather than by iterator, because push_back grows queue while it
  // is being walked. A class cost only ever decreases, and a row is requeued only when one of its
  // child classes gets cheaper, so the loop ends.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t k = queue[head];
    queued[k] = 0;
    std::uint64_t c = row_cost(rows[k]);
    // A row with an unpriced child is skipped for now and requeued once that child's class gets a
    // finite cost. Classes reachable only through cycles stay at kInf.
    if (c == kInf) continue;
    const Table& t = g.tables[rows[k].func];
    // Column arity holds the row's output, which is the class the row belongs to.
    std::uint32_t cls = g.find_const(static_cast<std::uint32_t>(t.row(rows[k].row)[t.arity]));
    if (c >= cost[cls]) continue;
    cost[cls] = c;
    for (std::uint32_t u = offsets[cls]; u < offsets[cls + 1]; ++u)
      if (!queued[users[u]]) {
        queued[users[u]] = 1;
        queue.push_back(users[u]);
      }
  }
  // Rows are scanned in declaration then insertion order, and the first one that reaches the final
  // cost wins. For the same tables the choice is therefore always the same.
  for (const Choice& c : rows) {
    const Table& t = g.tables[c.func];
    std::uint32_t cls = g.find_const(static_cast<std::uint32_t>(t.row(c.row)[t.arity]));
    if (best[cls].func == kNoIndex && cost[cls] != kInf && row_cost(c) == cost[cls]) best[cls] = c;
  }
}

// Identifies a primitive value by sort and raw bits, so that equal literals share one node.
// AbslHashValue lets absl's hash map hash the key.
struct LitKey {
  SortId sort;
  Value value;
  bool operator==(const LitKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const LitKey& k) {
    return H::combine(std::move(h), k.sort, k.value);
  }
};

}  // namespace

// Builds the cheapest term for v as a DAG in out.dag, with out.cost holding its tree cost from
// compute_costs. A primitive root becomes a lone literal of cost one. A class id is checked
// against parent before use.
Result<Extraction> EGraph::extract(RootValue v) const {
  const Impl& g = impl();
  if (v.sort >= g.cat->sorts.size()) return fail(Error::Kind::Unknown, fmt::format("unknown sort id {}", v.sort));
  Extraction out;
  if (!g.is_datatype(v.sort)) {
    TermNode n;
    n.kind = TermNode::Kind::Lit;
    n.lit = g.to_literal(v.sort, v.bits);
    out.root = out.dag.add(std::move(n));
    out.cost = 1;
    return out;
  }
  if (v.bits >= g.parent.size()) return fail(Error::Kind::Unknown, fmt::format("unknown e-class {}", v.bits));
  struct Scratch {
    CostScratch costs;
    std::vector<std::uint64_t> cost;
    std::vector<Choice> best;
    std::vector<std::uint32_t> memo;
    absl::flat_hash_map<LitKey, std::uint32_t> lits;
    std::vector<std::uint32_t> stack;
  };
  // thread_local keeps these buffers across calls on one thread, so repeated extractions reuse
  // capacity. Each buffer is cleared or reassigned before it is read.
  thread_local Scratch t_scratch;
  Scratch& scratch = t_scratch;  // the thread's buffers, looked up once
  std::vector<std::uint64_t>& cost = scratch.cost;
  std::vector<Choice>& best = scratch.best;
  compute_costs(g, cost, best, scratch.costs);
  std::uint32_t root = g.find_const(static_cast<std::uint32_t>(v.bits));
  // kInf here means the root has no chosen row, so the walk below would otherwise read an unset
  // Choice.
  if (cost[root] == kInf)
    return fail(Error::Kind::Run, fmt::format("no term of sort {} can be extracted from e-class {} (every node is "
                                              "subsumed, deleted or cyclic)",
                                              g.cat->sorts[v.sort].name, root));
  out.cost = cost[root];
  // The DAG holds at most as many nodes as the term has (its cost); terms
  // with much sharing can cost far more than their DAG, hence the cap.
  out.dag.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(out.cost, 1024)));
  // Post-order walk: children get their numbers before their parents.
  std::vector<std::uint32_t>& memo = scratch.memo;
  absl::flat_hash_map<LitKey, std::uint32_t>& lits = scratch.lits;
  std::vector<std::uint32_t>& stack = scratch.stack;
  memo.assign(g.parent.size(), kNoIndex);
  lits.clear();
  stack.assign(1, root);
  // A class may be pushed by several parents before it is built, and the memo check pops the extra
  // copies. The walk cannot loop: a chosen row costs one plus its children's costs, so each child
  // class costs strictly less than its parent.
  while (!stack.empty()) {
    std::uint32_t cls = stack.back();
    if (memo[cls] != kNoIndex) {
      stack.pop_back();
      continue;
    }
    const Choice ch = best[cls];
    const FuncDecl& d = g.cat->funcs[ch.func];
    const Table& t = g.tables[ch.func];
    const Value* row = t.row(ch.row);
    bool ready = true;
    for (std::uint32_t i = 0; i < t.arity; ++i) {
      if (!g.is_datatype(d.inputs[i])) continue;
      std::uint32_t c = g.find_const(static_cast<std::uint32_t>(row[i]));
      if (memo[c] == kNoIndex) {
        stack.push_back(c);
        ready = false;
      }
    }
    // The class stays on the stack and is revisited once the children pushed above have been
    // built.
    if (!ready) continue;
    TermNode node;
    node.kind = TermNode::Kind::App;
    node.head = d.name;
    node.children.reserve(t.arity);
    for (std::uint32_t i = 0; i < t.arity; ++i) {
      if (g.is_datatype(d.inputs[i])) {
        node.children.push_back(memo[g.find_const(static_cast<std::uint32_t>(row[i]))]);
        continue;
      }
      // Primitive inputs are interned by sort and bits, so each distinct literal appears once in
      // the DAG.
      auto [it, inserted] = lits.try_emplace(LitKey{d.inputs[i], row[i]}, 0);
      if (inserted) {
        TermNode lit;
        lit.kind = TermNode::Kind::Lit;
        lit.lit = g.to_literal(d.inputs[i], row[i]);
        it->second = out.dag.add(std::move(lit));
      }
      node.children.push_back(it->second);
    }
    // Every child index already exists at this point, so each DAG node refers only to earlier
    // nodes.
    memo[cls] = out.dag.add(std::move(node));
    stack.pop_back();
  }
  out.root = memo[root];
  return out;
}

// Wrapper that fills a fresh Serialized. serialize_into lets a caller reuse one object across
// calls.
Result<Serialized> EGraph::serialize(std::span<const RootValue> roots) const {
  Serialized out;
  if (auto r = serialize_into(roots, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Builds a graph of the classes and nodes reachable from roots. Datatype values become their
// canonical class, and primitive values become one-node literal classes. Each child edge points at
// the first node of the child class.
Result<void> EGraph::serialize_into(std::span<const RootValue> roots, Serialized& out) const {
  const Impl& g = impl();
  const std::size_t ids = g.parent.size();
  // Live constructor rows grouped by class, in declaration then insertion
  // order. Subsumed rows are kept: subsumption stops a row from being
  // matched by rules, not from being read back.
  // Working lists, kept on the thread for the next call.
  struct Cls {
    bool literal;
    SortId sort;
    Value value;  // class id or primitive bits
  };
  struct Scratch {
    std::vector<std::uint32_t> offsets;
    std::vector<Choice> members;
    std::vector<std::uint32_t> cursor;
    std::vector<Cls> classes;
    std::vector<std::uint32_t> index_of;
    absl::flat_hash_map<LitKey, std::uint32_t> lit_index;
  };
  thread_local Scratch t_scratch;
  Scratch& scratch = t_scratch;  // the thread's buffers, looked up once
  std::vector<std::uint32_t>& offsets = scratch.offsets;
  std::vector<Choice>& members = scratch.members;
  std::vector<std::uint32_t>& cursor = scratch.cursor;
  // Uses the same counting layout as compute_costs, but over rows flagged kLive and keyed by the
  // row's own output class, so members lists each class's rows.
  offsets.assign(ids + 1, 0);
  for (FuncId f = 0; f < g.tables.size(); ++f) {
    if (!g.cat->funcs[f].constructor) continue;
    const Table& t = g.tables[f];
    for (std::uint32_t r = 0; r < t.num_rows(); ++r)
      if (t.flags[r] & kLive) ++offsets[g.find_const(static_cast<std::uint32_t>(t.row(r)[t.arity])) + 1];
  }
  for (std::size_t i = 0; i < ids; ++i) offsets[i + 1] += offsets[i];
  members.resize(offsets[ids]);
  {
    cursor.assign(offsets.begin(), offsets.end() - 1);
    // Filling function by function and row by row keeps each class's members in declaration then
    // insertion order.
    for (FuncId f = 0; f < g.tables.size(); ++f) {
      if (!g.cat->funcs[f].constructor) continue;
      const Table& t = g.tables[f];
      for (std::uint32_t r = 0; r < t.num_rows(); ++r)
        if (t.flags[r] & kLive) members[cursor[g.find_const(static_cast<std::uint32_t>(t.row(r)[t.arity]))]++] = Choice{f, r};
    }
  }

  // Classes in the order they are reached from the roots.
  std::vector<Cls>& classes = scratch.classes;
  std::vector<std::uint32_t>& index_of = scratch.index_of;
  absl::flat_hash_map<LitKey, std::uint32_t>& lit_index = scratch.lit_index;
  classes.clear();
  index_of.assign(ids, kNoIndex);
  lit_index.clear();
  // Returns the dense index of a value, appending it to classes the first time it is seen.
  // Datatype values are canonicalized first, so two ids of one e-class share an index.
  auto reach = [&](SortId sort, Value v) -> std::uint32_t {
    if (g.is_datatype(sort)) {
      std::uint32_t c = g.find_const(static_cast<std::uint32_t>(v));
      if (index_of[c] == kNoIndex) {
        index_of[c] = static_cast<std::uint32_t>(classes.size());
        classes.push_back(Cls{false, sort, c});
      }
      return index_of[c];
    }
    auto [it, inserted] = lit_index.try_emplace(LitKey{sort, v}, 0);
    if (inserted) {
      it->second = static_cast<std::uint32_t>(classes.size());
      classes.push_back(Cls{true, sort, v});
    }
    return it->second;
  };

  out.roots.clear();
  for (const RootValue& rv : roots) {
    // A root is checked only when its turn comes. Earlier roots are already in out.roots when a
    // later one fails.
    if (rv.sort >= g.cat->sorts.size()) return fail(Error::Kind::Unknown, fmt::format("unknown sort id {}", rv.sort));
    if (g.is_datatype(rv.sort) && rv.bits >= ids)
      return fail(Error::Kind::Unknown, fmt::format("unknown e-class {}", rv.bits));
    out.roots.push_back(reach(rv.sort, rv.bits));
  }
  // classes grows while this loop runs, since reach appends to it, so the walk is breadth-first
  // and indices follow discovery order from the roots. Every input of every reached row is
  // registered here, which the child lookups at the end rely on.
  for (std::size_t k = 0; k < classes.size(); ++k) {
    if (classes[k].literal) continue;
    auto c = static_cast<std::uint32_t>(classes[k].value);
    for (std::uint32_t m = offsets[c]; m < offsets[c + 1]; ++m) {
      const FuncDecl& d = g.cat->funcs[members[m].func];
      const Table& t = g.tables[members[m].func];
      const Value* row = t.row(members[m].row);
      for (std::uint32_t i = 0; i < t.arity; ++i) reach(d.inputs[i], row[i]);
    }
  }

  // Nodes, class by class.
  out.classes.resize(classes.size());
  // Each class gets a contiguous run of node ids starting at first_node. For example, a class with
  // two rows, then a literal, then a class with no live rows get first_node 0, 2 and 3, and next
  // ends at 4.
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    SerializedClass& sc = out.classes[k];
    sc.id = static_cast<std::uint32_t>(k);
    sc.sort = g.cat->sorts[classes[k].sort].name;
    sc.first_node = next;
    if (classes[k].literal) {
      sc.node_count = 1;
    } else {
      auto c = static_cast<std::uint32_t>(classes[k].value);
      // A class with no live rows still gets one node, so that edges into it have a target.
      sc.node_count = std::max<std::uint32_t>(1, offsets[c + 1] - offsets[c]);
    }
    next += sc.node_count;
  }
  out.nodes.resize(next);
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const SerializedClass& sc = out.classes[k];
    if (classes[k].literal) {
      SerializedNode& n = out.nodes[sc.first_node];
      n.id = sc.first_node;
      n.op = g.to_literal(classes[k].sort, classes[k].value).display();
      // out may be reused across calls, so children is cleared rather than assumed empty.
      n.children.clear();
      n.eclass = sc.id;
      continue;
    }
    auto c = static_cast<std::uint32_t>(classes[k].value);
    // A placeholder node "[...]" stands for a class that has no live constructor rows.
    if (offsets[c] == offsets[c + 1]) {
      SerializedNode& n = out.nodes[sc.first_node];
      n.id = sc.first_node;
      n.op = "[...]";
      n.children.clear();
      n.eclass = sc.id;
      continue;
    }
    std::uint32_t id = sc.first_node;
    for (std::uint32_t m = offsets[c]; m < offsets[c + 1]; ++m, ++id) {
      const FuncDecl& d = g.cat->funcs[members[m].func];
      const Table& t = g.tables[members[m].func];
      const Value* row = t.row(members[m].row);
      SerializedNode& n = out.nodes[id];
      n.id = id;
      n.op = d.name;
      n.eclass = sc.id;
      n.children.clear();
      n.children.reserve(t.arity);
      for (std::uint32_t i = 0; i < t.arity; ++i) {
        std::uint32_t child_class;
        if (g.is_datatype(d.inputs[i]))
          child_class = index_of[g.find_const(static_cast<std::uint32_t>(row[i]))];
        else
          child_class = lit_index.find(LitKey{d.inputs[i], row[i]})->second;
        // An edge points to the child class's first node rather than to a particular member of
        // that class.
        n.children.push_back(out.classes[child_class].first_node);
      }
    }
  }
  return {};
}

}  // namespace eqsat
