/*
 * Compiles one rule's facts and actions into a Rule. QueryBuilder flattens the facts into table
 * atoms, primitive computations and inequalities over slots, merging slots in a union-find for
 * each equality; finish then turns slot classes into variables, infers their sorts and checks that
 * every variable is bound. ActionCompiler turns the actions into a register program whose first
 * registers are the query variables, and make_plans builds one join order for each possible first
 * atom. compile_rule runs these steps in that order. eval_term separately evaluates ground terms
 * straight against the e-graph.
 */
#include "compile.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

namespace eqsat::detail {

namespace {

// Marks a slot root that has no variable index yet during finish.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

// Used only in error messages; a sort that was never inferred prints as "?".
std::string_view sort_text(const EGraph::Impl& g, SortId s) {
  return s == kNoSort ? std::string_view("?") : std::string_view(g.cat->sorts[s].name);
}

// ---------------------------------------------------------------------------
// Queries

struct QSlot {
  // Union-find parent; a slot is a root exactly when it is its own parent.
  std::uint32_t parent;
  SortId sort = kNoSort;
  // A constant slot carries its value bits; unify moves the constant onto the merged root.
  bool is_const = false;
  Value value = 0;
  std::string_view name;  // variable name, empty for constants and temporaries
};

// One table access: a constructor or function with one slot per input and a final slot for the
// output.
struct QAtom {
  FuncId func;
  std::vector<std::uint32_t> slots;  // inputs then output
};

// Collects the query of one rule. by_name_ gives each variable name a single slot, globals become
// constants, and never_ records an equality between two different constants.
class QueryBuilder {
 public:
  QueryBuilder(EGraph::Impl& g, const SExprTree& t) : g_(g), t_(t) {}

  Result<void> fact(const SExpr& e);
  Result<std::shared_ptr<Rule>> finish(std::string label,
                                       ViewMap<std::uint32_t>& var_of_name);

 private:
  Result<std::uint32_t> flatten(const SExpr& e);
  // A new slot starts as its own root with no value; its index is its id.
  std::uint32_t new_slot(SortId sort) {
    QSlot q;
    q.parent = static_cast<std::uint32_t>(slots_.size());
    q.sort = sort;
    slots_.push_back(q);
    return slots_.back().parent;
  }
  std::uint32_t new_const(SortId sort, Value v) {
    std::uint32_t s = new_slot(sort);
    slots_[s].is_const = true;
    slots_[s].value = v;
    return s;
  }
  // Path halving: each visited slot is pointed at its grandparent, so chains get shorter as
  // lookups repeat.
  std::uint32_t root(std::uint32_t s) {
    while (slots_[s].parent != s) {
      slots_[s].parent = slots_[slots_[s].parent].parent;
      s = slots_[s].parent;
    }
    return s;
  }
  // Sets the root's sort when it is still unknown, else requires it to match; a variable used
  // first as i64 and then as an Expression argument fails here.
  Result<void> constrain(std::uint32_t s, SortId sort, const SExpr& where) {
    std::uint32_t r = root(s);
    if (slots_[r].sort == kNoSort) {
      slots_[r].sort = sort;
      return {};
    }
    if (slots_[r].sort != sort)
      return fail(Error::Kind::Type, fmt::format("{}sort mismatch: `{}` has sort {} where {} is expected", at(t_, where),
                                                 t_.snippet(where), sort_text(g_, slots_[r].sort), sort_text(g_, sort)));
    return {};
  }
  Result<void> unify(std::uint32_t a, std::uint32_t b, const SExpr& where) {
    std::uint32_t ra = root(a), rb = root(b);
    if (ra == rb) return {};
    QSlot& A = slots_[ra];
    QSlot& B = slots_[rb];
    if (A.sort != kNoSort && B.sort != kNoSort && A.sort != B.sort)
      return fail(Error::Kind::Type, fmt::format("{}sort mismatch in `{}`: {} against {}", at(t_, where),
                                                 t_.snippet(where), sort_text(g_, A.sort), sort_text(g_, B.sort)));
    // Equating two different constants can never match. The rule still compiles but is flagged
    // never.
    if (A.is_const && B.is_const && A.value != B.value) never_ = true;
    if (A.sort == kNoSort) A.sort = B.sort;
    // If only B is constant, the merged root takes its value, so the whole class stays constant.
    if (!A.is_const && B.is_const) {
      A.is_const = true;
      A.value = B.value;
    }
    // B's root always goes under A's, which is why A received the combined sort and constant
    // above.
    B.parent = ra;
    return {};
  }

  EGraph::Impl& g_;
  const SExprTree& t_;
  std::vector<QSlot> slots_;
  std::vector<QAtom> atoms_;
  struct QPrim {
    Prim op;
    std::uint32_t a, b, out;
  };
  std::vector<QPrim> prims_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> neqs_;
  ViewMap<std::uint32_t> by_name_;
  bool never_ = false;
};

Result<std::uint32_t> QueryBuilder::flatten(const SExpr& e) {
  switch (e.kind) {
    // Literals become constant slots holding their bits; strings are interned to a Value first.
    case SExpr::Kind::Int: return new_const(kI64, std::bit_cast<Value>(e.i));
    case SExpr::Kind::Float: return new_const(kF64, std::bit_cast<Value>(e.f));
    case SExpr::Kind::String: return new_const(kString, g_.intern(e.text));
    case SExpr::Kind::Symbol: {
      // A global name takes precedence over a variable of the same name and becomes a constant
      // with the global's bound value.
      if (auto it = g_.globals.find(e.text); it != g_.globals.end())
        return new_const(it->second.sort, it->second.bits);
      // The first use of a name creates its slot and later uses return the same one; this is how a
      // repeated variable joins two atoms.
      auto [it, inserted] = by_name_.try_emplace(e.text, 0);
      if (inserted) {
        it->second = new_slot(kNoSort);
        slots_[it->second].name = e.text;
      }
      return it->second;
    }
    case SExpr::Kind::List: break;
  }
  // Only applications with a symbol head are accepted; () or ((f) x) are Parse errors.
  if (e.count == 0 || t_.at(t_.kids(e)[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}expected an application, found `{}`", at(t_, e), t_.snippet(e)));
  auto kids = t_.kids(e);
  std::string_view head = t_.at(kids[0]).text;
  std::size_t n = kids.size() - 1;
  // Equalities are handled only at the top of a fact, by fact(), so one nested in a term is
  // rejected.
  if (head == "=" || head == "!=")
    return fail(Error::Kind::Parse, fmt::format("{}`{}` may only stand as a fact: `{}`", at(t_, e), head, t_.snippet(e)));
  if (auto f = g_.cat->func_names.find(head); f != g_.cat->func_names.end()) {
    const FuncDecl& d = g_.cat->funcs[f->second];
    if (n != d.inputs.size())
      return fail(Error::Kind::Arity, fmt::format("{}`{}` expects {} arguments, got {}: `{}`", at(t_, e), head,
                                                  d.inputs.size(), n, t_.snippet(e)));
    QAtom atom{f->second, {}};
    atom.slots.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      auto s = flatten(t_.at(kids[i + 1]));
      if (!s) return std::unexpected(std::move(s.error()));
      if (auto c = constrain(*s, d.inputs[i], t_.at(kids[i + 1])); !c) return std::unexpected(std::move(c.error()));
      atom.slots.push_back(*s);
    }
    // The arguments are flattened first, then the application gets a fresh output slot typed by
    // the declaration, and that slot stands for its value in the enclosing term.
    std::uint32_t out = new_slot(d.output);
    atom.slots.push_back(out);
    atoms_.push_back(std::move(atom));
    return out;
  }
  if (auto p = prim_by_name(head)) {
    if (n != 2)
      return fail(Error::Kind::Arity,
                  fmt::format("{}primitive `{}` expects 2 arguments, got {}: `{}`", at(t_, e), head, n, t_.snippet(e)));
    std::uint32_t args[2];
    for (std::size_t i = 0; i < 2; ++i) {
      auto s = flatten(t_.at(kids[i + 1]));
      if (!s) return std::unexpected(std::move(s.error()));
      // Both operands of a primitive must be i64; the output is i64, or bool for < and >=.
      if (auto c = constrain(*s, kI64, t_.at(kids[i + 1])); !c) return std::unexpected(std::move(c.error()));
      args[i] = *s;
    }
    std::uint32_t out = new_slot(prim_result(*p));
    prims_.push_back(QPrim{*p, args[0], args[1], out});
    return out;
  }
  return fail(Error::Kind::Unknown, fmt::format("{}unknown function `{}` in `{}`", at(t_, e), head, t_.snippet(e)));
}

// Equalities merge the slots of their sides, inequalities are stored for finish, and any other
// fact is flattened for its table atoms.
Result<void> QueryBuilder::fact(const SExpr& e) {
  if (e.kind != SExpr::Kind::List || e.count == 0)
    return fail(Error::Kind::Parse, fmt::format("{}a fact must be an application, found `{}`", at(t_, e), t_.snippet(e)));
  auto kids = t_.kids(e);
  const SExpr& head = t_.at(kids[0]);
  if (head.kind == SExpr::Kind::Symbol && (head.text == "=" || head.text == "!=")) {
    std::size_t n = kids.size() - 1;
    // != needs exactly two sides; = needs at least two and unifies each with the first, so (= a b
    // c) puts all three in one class.
    if (head.text == "!=" ? n != 2 : n < 2)
      return fail(Error::Kind::Arity, fmt::format("{}`{}` expects {} arguments, got {}: `{}`", at(t_, e), head.text,
                                                  head.text == "!=" ? "2" : "at least 2", n, t_.snippet(e)));
    std::vector<std::uint32_t> sides;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      auto s = flatten(t_.at(kids[i]));
      if (!s) return std::unexpected(std::move(s.error()));
      sides.push_back(*s);
    }
    if (head.text == "!=") {
      neqs_.emplace_back(sides[0], sides[1]);
      return {};
    }
    for (std::size_t i = 1; i < sides.size(); ++i)
      if (auto u = unify(sides[0], sides[i], e); !u) return u;
    return {};
  }
  auto s = flatten(e);
  if (!s) return std::unexpected(std::move(s.error()));
  // A comparison standing as a fact must hold.
  if (slots_[root(*s)].sort == kBool) return unify(*s, new_const(kBool, 1), e);
  return {};
}

// Turns the union-find classes into rule variables, then fills in atoms, primitives and
// inequalities with variable indices, and rejects any variable that nothing binds.
Result<std::shared_ptr<Rule>> QueryBuilder::finish(std::string label,
                                                   ViewMap<std::uint32_t>& var_of_name) {
  auto rule = std::make_shared<Rule>();
  rule->label = std::move(label);
  rule->never = never_;
  // `!=` compares values of one sort: carry sorts across it.
  for (bool progress = true; progress;) {
    progress = false;
    // Repeats until a pass changes nothing, so in a != b and b != c with only c's sort known, b
    // and then a get it.
    for (auto [x, y] : neqs_) {
      QSlot& a = slots_[root(x)];
      QSlot& b = slots_[root(y)];
      if (a.sort == kNoSort && b.sort != kNoSort) {
        a.sort = b.sort;
        progress = true;
      } else if (b.sort == kNoSort && a.sort != kNoSort) {
        b.sort = a.sort;
        progress = true;
      }
    }
  }
  // Maps a union-find root to its index in rule->vars, assigned the first time the root is met.
  std::vector<std::uint32_t> var_of_root(slots_.size(), kNoSlot);
  // A root whose sort was never inferred is a Type error; the message names the slot's variable
  // when it has one.
  auto var = [&](std::uint32_t s) -> Result<std::uint32_t> {
    std::uint32_t r = root(s);
    if (var_of_root[r] == kNoSlot) {
      if (slots_[r].sort == kNoSort) {
        std::string_view name = slots_[s].name;
        return fail(Error::Kind::Type, fmt::format("cannot infer the sort of `{}` in rule {}",
                                                   name.empty() ? "a term" : name, rule->label));
      }
      var_of_root[r] = static_cast<std::uint32_t>(rule->vars.size());
      VarInfo v;
      v.sort = slots_[r].sort;
      v.is_const = slots_[r].is_const;
      v.value = slots_[r].value;
      rule->vars.push_back(std::move(v));
    }
    std::uint32_t id = var_of_root[r];
    // The first named slot of a class gives the variable its display name.
    if (!slots_[s].name.empty() && rule->vars[id].name.empty()) rule->vars[id].name = std::string(slots_[s].name);
    return id;
  };
  // Variables in order of first appearance by name, then the rest.
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].name.empty()) continue;
    auto v = var(static_cast<std::uint32_t>(s));
    if (!v) return std::unexpected(std::move(v.error()));
    // var_of_name lets the action compiler find each query name's register.
    var_of_name[slots_[s].name] = *v;
  }
  for (const QAtom& a : atoms_) {
    // An atom stores a range of rule->slots, its first index and its width, with the inputs first
    // and the output last.
    TableAtom ta{a.func, static_cast<std::uint32_t>(rule->slots.size()), static_cast<std::uint32_t>(a.slots.size())};
    for (std::uint32_t s : a.slots) {
      auto v = var(s);
      if (!v) return std::unexpected(std::move(v.error()));
      rule->slots.push_back(*v);
    }
    rule->atoms.push_back(ta);
  }
  for (const QPrim& p : prims_) {
    auto a = var(p.a), b = var(p.b), o = var(p.out);
    if (!a) return std::unexpected(std::move(a.error()));
    if (!b) return std::unexpected(std::move(b.error()));
    if (!o) return std::unexpected(std::move(o.error()));
    rule->prims.push_back(PrimAtom{p.op, *a, *b, *o});
  }
  for (auto [x, y] : neqs_) {
    auto a = var(x), b = var(y);
    if (!a) return std::unexpected(std::move(a.error()));
    if (!b) return std::unexpected(std::move(b.error()));
    // Sorts were already carried across the inequality, so a mismatch left here means both sides
    // had different known sorts.
    if (rule->vars[*a].sort != rule->vars[*b].sort)
      return fail(Error::Kind::Type, fmt::format("`!=` compares {} with {} in rule {}", sort_text(g_, rule->vars[*a].sort),
                                                 sort_text(g_, rule->vars[*b].sort), rule->label));
    rule->neqs.push_back(NeqAtom{*a, *b});
  }
  // Every variable must be bound by a table atom, a computation or a constant.
  std::vector<std::uint8_t> bound(rule->vars.size(), 0);
  for (std::size_t v = 0; v < rule->vars.size(); ++v) bound[v] = rule->vars[v].is_const;
  // Table atoms bind every variable they touch; a primitive's output becomes bound once both
  // operands are, and the loop repeats until nothing changes. With x from a table, (+ x 1) binds
  // its output because 1 is a constant.
  for (std::uint32_t s : rule->slots) bound[s] = 1;
  for (bool progress = true; progress;) {
    progress = false;
    for (const PrimAtom& p : rule->prims)
      if (bound[p.a] && bound[p.b] && !bound[p.out]) bound[p.out] = progress = true;
  }
  for (std::size_t v = 0; v < rule->vars.size(); ++v)
    if (!bound[v])
      return fail(Error::Kind::Unbound, fmt::format("variable `{}` is not bound by the query of rule {}",
                                                    rule->vars[v].name.empty() ? "?" : rule->vars[v].name, rule->label));
  return rule;
}

// ---------------------------------------------------------------------------
// Actions

struct Reg {
  // A register number with the sort its value has at compile time.
  std::uint32_t reg;
  SortId sort;
};

class ActionCompiler {
 public:
  // Emits instructions into prog_. Query variables already occupy registers 0 to vars.size()-1,
  // which compile_rule reserves before any action compiles.
  ActionCompiler(EGraph::Impl& g, const SExprTree& t, ActionProgram& prog, const ViewMap<std::uint32_t>& vars,
                 const Rule& rule)
      : g_(g), t_(t), prog_(prog), vars_(vars), rule_(rule) {}

  Result<Reg> term(const SExpr& e);
  Result<void> action(const SExpr& e);

 private:
  // New registers are numbered after the query variables, one per emitted instruction.
  std::uint32_t new_reg() { return prog_.n_regs++; }
  // Arguments go into the shared args array and are referenced by first_arg and n_args, so each
  // instruction has a fixed size.
  Reg emit(Instr::Op op, std::uint32_t id, const std::vector<std::uint32_t>& args, SortId sort, Value value = 0) {
    Instr in;
    in.op = op;
    in.id = id;
    in.dst = new_reg();
    in.first_arg = static_cast<std::uint32_t>(prog_.args.size());
    in.n_args = static_cast<std::uint32_t>(args.size());
    in.value = value;
    prog_.args.insert(prog_.args.end(), args.begin(), args.end());
    prog_.instrs.push_back(in);
    return Reg{in.dst, sort};
  }
  // Arguments of an application of `f`, checked against its signature.
  Result<std::vector<std::uint32_t>> call_args(const SExpr& e, FuncId f);
  Result<FuncId> app_head(const SExpr& e, const char* what);

  EGraph::Impl& g_;
  const SExprTree& t_;
  ActionProgram& prog_;
  const ViewMap<std::uint32_t>& vars_;
  const Rule& rule_;
};

// Checks the arity first, then compiles each argument left to right and checks it against the
// declared input sort.
Result<std::vector<std::uint32_t>> ActionCompiler::call_args(const SExpr& e, FuncId f) {
  const FuncDecl& d = g_.cat->funcs[f];
  auto kids = t_.kids(e);
  std::size_t n = kids.size() - 1;
  if (n != d.inputs.size())
    return fail(Error::Kind::Arity, fmt::format("{}`{}` expects {} arguments, got {}: `{}`", at(t_, e), d.name,
                                                d.inputs.size(), n, t_.snippet(e)));
  std::vector<std::uint32_t> regs;
  regs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = term(t_.at(kids[i + 1]));
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->sort != d.inputs[i])
      return fail(Error::Kind::Type,
                  fmt::format("{}argument {} of `{}` has sort {} where {} is expected: `{}`", at(t_, e), i + 1, d.name,
                              sort_text(g_, r->sort), sort_text(g_, d.inputs[i]), t_.snippet(e)));
    regs.push_back(r->reg);
  }
  return regs;
}

// Resolves the head of a set, subsume or delete target; primitives are not declared functions, so
// they are Unknown here.
Result<FuncId> ActionCompiler::app_head(const SExpr& e, const char* what) {
  if (e.kind != SExpr::Kind::List || e.count == 0 || t_.at(t_.kids(e)[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}{} expects an application, found `{}`", at(t_, e), what, t_.snippet(e)));
  std::string_view head = t_.at(t_.kids(e)[0]).text;
  auto f = g_.cat->func_names.find(head);
  if (f == g_.cat->func_names.end())
    return fail(Error::Kind::Unknown, fmt::format("{}unknown function `{}` in `{}`", at(t_, e), head, t_.snippet(e)));
  return f->second;
}

// Compiles one term into instructions and returns the register holding its value and that value's
// sort.
Result<Reg> ActionCompiler::term(const SExpr& e) {
  switch (e.kind) {
    case SExpr::Kind::Int: return emit(Instr::Op::Const, 0, {}, kI64, std::bit_cast<Value>(e.i));
    case SExpr::Kind::Float: return emit(Instr::Op::Const, 0, {}, kF64, std::bit_cast<Value>(e.f));
    case SExpr::Kind::String: return emit(Instr::Op::Const, 0, {}, kString, g_.intern(e.text));
    case SExpr::Kind::Symbol: {
      // A query variable needs no instruction: its register is its variable index.
      if (auto it = vars_.find(e.text); it != vars_.end()) return Reg{it->second, rule_.vars[it->second].sort};
      // A global becomes a Const instruction holding the bits bound to it at the time this rule
      // compiles.
      if (auto it = g_.globals.find(e.text); it != g_.globals.end())
        return emit(Instr::Op::Const, 0, {}, it->second.sort, it->second.bits);
      return fail(Error::Kind::Unbound,
                  fmt::format("{}`{}` is neither bound by the query nor a global", at(t_, e), e.text));
    }
    case SExpr::Kind::List: break;
  }
  if (e.count == 0 || t_.at(t_.kids(e)[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}expected an application, found `{}`", at(t_, e), t_.snippet(e)));
  auto kids = t_.kids(e);
  std::string_view head = t_.at(kids[0]).text;
  if (auto f = g_.cat->func_names.find(head); f != g_.cat->func_names.end()) {
    auto args = call_args(e, f->second);
    if (!args) return std::unexpected(std::move(args.error()));
    const FuncDecl& d = g_.cat->funcs[f->second];
    // Constructors and functions compile to different ops; the result register gets the declared
    // output sort.
    return emit(d.constructor ? Instr::Op::Ctor : Instr::Op::Func, f->second, *args, d.output);
  }
  if (auto p = prim_by_name(head)) {
    std::size_t n = kids.size() - 1;
    if (n != 2)
      return fail(Error::Kind::Arity,
                  fmt::format("{}primitive `{}` expects 2 arguments, got {}: `{}`", at(t_, e), head, n, t_.snippet(e)));
    std::vector<std::uint32_t> regs;
    for (std::size_t i = 0; i < 2; ++i) {
      auto r = term(t_.at(kids[i + 1]));
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->sort != kI64)
        return fail(Error::Kind::Type, fmt::format("{}primitive `{}` expects i64 arguments, got {}: `{}`", at(t_, e),
                                                   head, sort_text(g_, r->sort), t_.snippet(e)));
      regs.push_back(r->reg);
    }
    // The primitive's enum value is stored in the instruction's id.
    return emit(Instr::Op::Prim, static_cast<std::uint32_t>(*p), regs, prim_result(*p));
  }
  return fail(Error::Kind::Unknown, fmt::format("{}unknown function `{}` in `{}`", at(t_, e), head, t_.snippet(e)));
}

// Compiles one action. The instructions its terms need are emitted first, then one Action records
// their range together with its kind and registers.
Result<void> ActionCompiler::action(const SExpr& e) {
  if (e.kind != SExpr::Kind::List || e.count == 0 || t_.at(t_.kids(e)[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}an action must be an application, found `{}`", at(t_, e), t_.snippet(e)));
  auto kids = t_.kids(e);
  std::string_view head = t_.at(kids[0]).text;
  std::size_t n = kids.size() - 1;
  Action act;
  // instr_begin and instr_end delimit the instructions emitted for this action's terms.
  act.instr_begin = static_cast<std::uint32_t>(prog_.instrs.size());
  auto arity = [&](std::size_t want) -> Result<void> {
    if (n != want)
      return fail(Error::Kind::Arity,
                  fmt::format("{}`{}` expects {} arguments, got {}: `{}`", at(t_, e), head, want, n, t_.snippet(e)));
    return {};
  };
  if (head == "union") {
    if (auto a = arity(2); !a) return a;
    auto x = term(t_.at(kids[1]));
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = term(t_.at(kids[2]));
    if (!y) return std::unexpected(std::move(y.error()));
    if (x->sort != y->sort)
      return fail(Error::Kind::Type, fmt::format("{}`union` of {} and {}: `{}`", at(t_, e), sort_text(g_, x->sort),
                                                 sort_text(g_, y->sort), t_.snippet(e)));
    // Only datatype values have classes to merge, so a union of two i64 values is a Type error.
    if (!g_.is_datatype(x->sort))
      return fail(Error::Kind::Type, fmt::format("{}`union` needs datatype values, got {}: `{}`", at(t_, e),
                                                 sort_text(g_, x->sort), t_.snippet(e)));
    act.kind = Action::Kind::Union;
    act.a = x->reg;
    act.b = y->reg;
  } else if (head == "set" || head == "subsume" || head == "delete") {
    if (auto a = arity(head == "set" ? 2 : 1); !a) return a;
    const SExpr& target = t_.at(kids[1]);
    auto f = app_head(target, head == "set" ? "`set`" : head == "subsume" ? "`subsume`" : "`delete`");
    if (!f) return std::unexpected(std::move(f.error()));
    const FuncDecl& d = g_.cat->funcs[*f];
    // set must target a function and subsume a constructor; the opposite pairings are rejected,
    // while delete accepts either.
    if (head == "set" && d.constructor)
      return fail(Error::Kind::Type,
                  fmt::format("{}`set` needs a function, `{}` is a constructor: `{}`", at(t_, e), d.name, t_.snippet(e)));
    if (head == "subsume" && !d.constructor)
      return fail(Error::Kind::Type, fmt::format("{}`subsume` needs a constructor, `{}` is a function: `{}`", at(t_, e),
                                                 d.name, t_.snippet(e)));
    auto args = call_args(target, *f);
    if (!args) return std::unexpected(std::move(args.error()));
    act.func = *f;
    // The target's argument registers are stored on the action itself; no instruction is emitted
    // for the target application.
    act.first_arg = static_cast<std::uint32_t>(prog_.args.size());
    act.n_args = static_cast<std::uint32_t>(args->size());
    prog_.args.insert(prog_.args.end(), args->begin(), args->end());
    if (head == "set") {
      auto v = term(t_.at(kids[2]));
      if (!v) return std::unexpected(std::move(v.error()));
      if (v->sort != d.output)
        return fail(Error::Kind::Type, fmt::format("{}`{}` has sort {}, the value has sort {}: `{}`", at(t_, e), d.name,
                                                   sort_text(g_, d.output), sort_text(g_, v->sort), t_.snippet(e)));
      act.b = v->reg;
      act.kind = Action::Kind::Set;
    } else if (head == "subsume") {
      act.kind = Action::Kind::Subsume;
    } else {
      act.kind = Action::Kind::Delete;
    }
  } else if (head == "let" || head == "panic" || head == "extract" || head == "=" || head == "!=") {
    return fail(Error::Kind::Parse, fmt::format("{}unsupported action `{}`", at(t_, e), t_.snippet(e)));
  } else {
    // Any other application is compiled as a term, and the Eval action keeps its result register.
    auto r = term(e);
    if (!r) return std::unexpected(std::move(r.error()));
    act.kind = Action::Kind::Eval;
    act.a = r->reg;
  }
  act.instr_end = static_cast<std::uint32_t>(prog_.instrs.size());
  prog_.actions.push_back(act);
  return {};
}

// Join order starting with atom `first`: then repeatedly the atom with the
// cheapest access (all inputs bound: lookup; some column bound: index;
// else scan), ties to the earlier atom. Checks run as soon as their
// variables are bound.
Plan make_plan(const Rule& rule, std::uint32_t first) {
  Plan plan;
  const std::size_t na = rule.atoms.size(), np = rule.prims.size(), nn = rule.neqs.size();
  // bound starts with the constant variables and grows as steps bind columns and as primitives
  // bind their outputs.
  std::vector<std::uint8_t> bound(rule.vars.size(), 0);
  for (std::size_t v = 0; v < rule.vars.size(); ++v) bound[v] = rule.vars[v].is_const;
  // One flag per table atom, then per primitive, then per inequality, indexed i, na+i and na+np+i.
  std::vector<std::uint8_t> used(na + np + nn, 0);
  // A primitive is scheduled once both operands are bound and may then bind its output, which can
  // enable further primitives, hence the loop; inequalities follow once both sides are bound.
  auto schedule_checks = [&]() {
    for (bool progress = true; progress;) {
      progress = false;
      for (std::size_t i = 0; i < np; ++i) {
        const PrimAtom& p = rule.prims[i];
        if (used[na + i] || !bound[p.a] || !bound[p.b]) continue;
        used[na + i] = 1;
        // binds is false when the output was already bound, so the check compares against it
        // instead of assigning it.
        bool binds = !bound[p.out];
        bound[p.out] = 1;
        plan.checks.push_back(PlanCheck{true, static_cast<std::uint32_t>(i), binds});
        progress = true;
      }
    }
    for (std::size_t i = 0; i < nn; ++i) {
      const NeqAtom& q = rule.neqs[i];
      if (used[na + np + i] || !bound[q.a] || !bound[q.b]) continue;
      used[na + np + i] = 1;
      plan.checks.push_back(PlanCheck{false, static_cast<std::uint32_t>(i), false});
    }
  };
  // Access of an atom given the bound variables: (score, column).
  auto access = [&](std::uint32_t a) -> std::pair<int, std::uint32_t> {
    const TableAtom& atom = rule.atoms[a];
    const std::uint32_t* slots = rule.slots.data() + atom.first;
    bool all_inputs = true;
    for (std::uint32_t c = 0; c + 1 < atom.width; ++c)
      if (!bound[slots[c]]) all_inputs = false;
    // Score 3: every input column is bound, so the row is found by key and the column field is
    // unused.
    if (all_inputs) return {3, 0};
    // Score 2 prefers the output column when it is bound, else the first bound input column; score
    // 1 is a full scan.
    if (bound[slots[atom.width - 1]]) return {2, atom.width - 1};
    for (std::uint32_t c = 0; c + 1 < atom.width; ++c)
      if (bound[slots[c]]) return {2, c};
    return {1, 0};
  };
  schedule_checks();
  // Checks that depend only on constants run before any atom is joined.
  plan.pre_check_end = static_cast<std::uint32_t>(plan.checks.size());
  for (std::size_t done = 0; done < na; ++done) {
    // Step 0 always takes the requested first atom. Later steps take the highest-scoring unused
    // atom, and since only a strictly greater score replaces the best, ties go to the lowest
    // index. For atoms A with slots (x, y) and B with slots (y, z) starting at A, A scans, then y
    // is bound and B becomes a lookup.
    std::uint32_t best = first;
    std::pair<int, std::uint32_t> best_access = access(first);
    if (done > 0) {
      best_access = {-1, 0};
      for (std::uint32_t a = 0; a < na; ++a) {
        if (used[a]) continue;
        auto acc = access(a);
        if (acc.first > best_access.first) {
          best = a;
          best_access = acc;
        }
      }
    }
    used[best] = 1;
    const TableAtom& atom = rule.atoms[best];
    PlanStep step;
    step.atom = best;
    step.access = best_access.first == 3   ? PlanStep::Access::Lookup
                  : best_access.first == 2 ? PlanStep::Access::ByColumn
                                           : PlanStep::Access::Scan;
    step.column = best_access.second;
    step.pos_begin = static_cast<std::uint32_t>(plan.positions.size());
    for (std::uint32_t c = 0; c < atom.width; ++c) {
      std::uint32_t slot = rule.slots[atom.first + c];
      // A column already bound is compared against the row; an unbound one is bound from it.
      bool check = bound[slot];
      // Columns used for the access need no second comparison.
      if (check && step.access == PlanStep::Access::Lookup && c + 1 < atom.width) continue;
      if (check && step.access == PlanStep::Access::ByColumn && c == step.column) continue;
      plan.positions.push_back(PlanPos{c, slot, check});
      bound[slot] = 1;
    }
    step.pos_end = static_cast<std::uint32_t>(plan.positions.size());
    // Checks enabled by this step's new bindings are placed right after it.
    step.check_begin = static_cast<std::uint32_t>(plan.checks.size());
    schedule_checks();
    step.check_end = static_cast<std::uint32_t>(plan.checks.size());
    plan.steps.push_back(step);
  }
  return plan;
}

// One plan per atom as the first step, so the join can begin at any atom; first_score records how
// cheap that first access is.
void make_plans(Rule& rule) {
  const auto na = static_cast<std::uint32_t>(rule.atoms.size());
  // A rule with no table atoms still gets one plan made only of checks, and no first_score entry.
  if (na == 0) {
    rule.plans.push_back(make_plan(rule, 0));
    return;
  }
  for (std::uint32_t a = 0; a < na; ++a) {
    rule.plans.push_back(make_plan(rule, a));
    const PlanStep::Access acc = rule.plans.back().steps[0].access;
    rule.first_score.push_back(acc == PlanStep::Access::Lookup ? 3 : acc == PlanStep::Access::ByColumn ? 2 : 1);
  }
}

}  // namespace

std::optional<Prim> prim_by_name(std::string_view name) {
  // Every primitive name is at most three characters long, so longer names skip the comparisons.
  if (name.size() > 3) return std::nullopt;
  if (name == "+") return Prim::Add;
  if (name == "-") return Prim::Sub;
  if (name == "*") return Prim::Mul;
  if (name == "/") return Prim::Div;
  if (name == "%") return Prim::Mod;
  if (name == "&") return Prim::And;
  if (name == "max") return Prim::Max;
  if (name == "min") return Prim::Min;
  if (name == "<") return Prim::Lt;
  if (name == ">=") return Prim::Ge;
  return std::nullopt;
}

// The inverse of prim_by_name, used for display.
const char* prim_name(Prim p) {
  switch (p) {
    case Prim::Add: return "+";
    case Prim::Sub: return "-";
    case Prim::Mul: return "*";
    case Prim::Div: return "/";
    case Prim::Mod: return "%";
    case Prim::And: return "&";
    case Prim::Max: return "max";
    case Prim::Min: return "min";
    case Prim::Lt: return "<";
    case Prim::Ge: return ">=";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Only the two comparisons give bool, carried as the value 0 or 1.
SortId prim_result(Prim p) { return p == Prim::Lt || p == Prim::Ge ? kBool : kI64; }

// Works on the i64 bits of both values; nullopt marks an undefined result, and the comparisons
// return 0 or 1 directly.
std::optional<Value> apply_prim(Prim p, Value av, Value bv) {
  auto a = std::bit_cast<std::int64_t>(av);
  auto b = std::bit_cast<std::int64_t>(bv);
  std::int64_t r = 0;
  switch (p) {
    case Prim::Add:
      // The overflow builtins report wraparound, so an out-of-range sum, difference or product
      // becomes nullopt instead of a wrapped value.
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      break;
    case Prim::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      break;
    case Prim::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      break;
    case Prim::Div:
      // INT64_MIN / -1 overflows, and % with the same operands is undefined in C++, so both give
      // nullopt. Division truncates toward zero: -7 / 2 gives -3 and -7 % 2 gives -1.
      if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return std::nullopt;
      r = a / b;
      break;
    case Prim::Mod:
      if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return std::nullopt;
      r = a % b;
      break;
    // And, max and min are defined for every pair of operands and never fail.
    case Prim::And: r = a & b; break;
    case Prim::Max: r = a > b ? a : b; break;
    case Prim::Min: r = a < b ? a : b; break;
    case Prim::Lt: return a < b ? 1 : 0;
    case Prim::Ge: return a >= b ? 1 : 0;
  }
  return std::bit_cast<Value>(r);
}

// Prefixes an error message with the source position text of e.
std::string at(const SExprTree& t, const SExpr& e) { return t.where(e) + ": "; }

// Facts compile completely before actions, because actions refer to query variables through
// registers that finish fixes; plans are built last, from the finished atoms.
Result<std::shared_ptr<Rule>> compile_rule(EGraph::Impl& g, const SExprTree& t, const SExpr& facts,
                                           const SExpr& actions, std::string label) {
  if (facts.kind != SExpr::Kind::List)
    return fail(Error::Kind::Parse, fmt::format("{}the facts of a rule must be a list", at(t, facts)));
  if (actions.kind != SExpr::Kind::List)
    return fail(Error::Kind::Parse, fmt::format("{}the actions of a rule must be a list", at(t, actions)));
  QueryBuilder qb(g, t);
  for (std::uint32_t f : t.kids(facts))
    if (auto r = qb.fact(t.at(f)); !r) return std::unexpected(std::move(r.error()));
  ViewMap<std::uint32_t> var_of_name;
  auto rule = qb.finish(std::move(label), var_of_name);
  if (!rule) return rule;
  Rule& r = **rule;
  // The first vars.size() registers hold the matched variables, so registers created by actions
  // start after them.
  r.program.n_regs = static_cast<std::uint32_t>(r.vars.size());
  ActionCompiler ac(g, t, r.program, var_of_name, r);
  for (std::uint32_t a : t.kids(actions))
    if (auto res = ac.action(t.at(a)); !res) return std::unexpected(std::move(res.error()));
  make_plans(r);
  return rule;
}

// Evaluates a ground term right away against the e-graph. Constructors go through g.make, a
// function must already have a row, and class values are made canonical.
Result<RootValue> eval_term(EGraph::Impl& g, const SExprTree& t, const SExpr& e) {
  switch (e.kind) {
    case SExpr::Kind::Int: return RootValue{kI64, std::bit_cast<Value>(e.i)};
    case SExpr::Kind::Float: return RootValue{kF64, std::bit_cast<Value>(e.f)};
    case SExpr::Kind::String: return RootValue{kString, g.intern(e.text)};
    case SExpr::Kind::Symbol: {
      auto it = g.globals.find(e.text);
      if (it == g.globals.end()) return fail(Error::Kind::Unknown, fmt::format("{}unknown name `{}`", at(t, e), e.text));
      // canon updates a class id bound earlier to reflect any unions made since.
      return RootValue{it->second.sort, g.canon(it->second.sort, it->second.bits)};
    }
    case SExpr::Kind::List: break;
  }
  auto kids = t.kids(e);
  if (kids.empty() || t.at(kids[0]).kind != SExpr::Kind::Symbol)
    return fail(Error::Kind::Parse, fmt::format("{}expected an application, found `{}`", at(t, e), t.snippet(e)));
  std::string_view head = t.at(kids[0]).text;
  const std::size_t n = kids.size() - 1;
  if (auto f = g.cat->func_names.find(head); f != g.cat->func_names.end()) {
    const FuncDecl& d = g.cat->funcs[f->second];
    if (n != d.inputs.size())
      return fail(Error::Kind::Arity, fmt::format("{}`{}` expects {} arguments, got {}: `{}`", at(t, e), d.name,
                                                  d.inputs.size(), n, t.snippet(e)));
    // Up to eight argument values sit on the stack; wider applications use a heap vector.
    Value small[8];
    std::vector<Value> big;
    Value* key = small;
    if (n > 8) {
      big.resize(n);
      key = big.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto v = eval_term(g, t, t.at(kids[i + 1]));
      if (!v) return v;
      if (v->sort != d.inputs[i])
        return fail(Error::Kind::Type,
                    fmt::format("{}argument {} of `{}` has sort {} where {} is expected: `{}`", at(t, e), i + 1, d.name,
                                sort_text(g, v->sort), sort_text(g, d.inputs[i]), t.snippet(e)));
      key[i] = v->bits;
    }
    // Constructors are built with g.make, while a function is only looked up, so a missing
    // function row is a Run error rather than a new row.
    if (d.constructor) return RootValue{d.output, g.make(f->second, key)};
    std::uint32_t r = g.lookup(f->second, key);
    if (r == RowIndex::kNone)
      return fail(Error::Kind::Run, fmt::format("{}`{}` has no value", at(t, e), t.snippet(e)));
    const Table& tab = g.tables[f->second];
    // The output value sits in the column after the inputs, at index tab.arity.
    return RootValue{d.output, g.canon(d.output, tab.row(r)[tab.arity])};
  }
  if (auto p = prim_by_name(head)) {
    if (n != 2)
      return fail(Error::Kind::Arity,
                  fmt::format("{}primitive `{}` expects 2 arguments, got {}: `{}`", at(t, e), head, n, t.snippet(e)));
    Value args[2];
    for (std::size_t i = 0; i < 2; ++i) {
      auto v = eval_term(g, t, t.at(kids[i + 1]));
      if (!v) return v;
      if (v->sort != kI64)
        return fail(Error::Kind::Type, fmt::format("{}primitive `{}` expects i64 arguments, got {}: `{}`", at(t, e),
                                                   head, sort_text(g, v->sort), t.snippet(e)));
      args[i] = v->bits;
    }
    // Undefined results such as 5 / 0 are reported as Run errors here, where in a rule query they
    // only make the match fail.
    auto r = apply_prim(*p, args[0], args[1]);
    if (!r)
      return fail(Error::Kind::Run, fmt::format("{}`{}` is undefined (division by zero or overflow)", at(t, e), t.snippet(e)));
    return RootValue{prim_result(*p), *r};
  }
  return fail(Error::Kind::Unknown, fmt::format("{}unknown function `{}` in `{}`", at(t, e), head, t.snippet(e)));
}

}  // namespace eqsat::detail
