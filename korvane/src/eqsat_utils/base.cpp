/*
 * Defines the base sorts of the expression rule language and builds two program texts from them.
 * BaseSorts::create fills a fixed table of sort definitions indexed by entry, base_sorts keeps one
 * process-wide copy, and the term builders index that table. Positional builders are checked by
 * count through api::app, and named ones by field name through SortDef::call.
 * base_expression_eqsat registers the classes and variants on a new Program and adds rules for
 * commutativity, constant folding, identities, like terms, pushing MReplace through operators, and
 * the list functions with RowMajor and the nth-from-end edits. base_cleanup_eqsat builds a
 * separate program whose rules delete the helper and list-function terms.
 */
#include "korvane/eqsat_utils/base.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"

namespace korvane::eqsat_utils::base {

using api::Term;

namespace {

// A definition with no class and untyped fields. api::app checks only the field count, so this is
// enough to apply primitive operators and functions by name.
api::SortDef bare(std::string name, std::vector<std::string> field_names) {
  api::SortDef def{"", std::move(name), {}};
  for (auto& f : field_names) def.fields.push_back(api::Field{std::move(f), ""});
  return def;
}

// Builds the argument vector by moving both terms in, so callers pay no copy.
std::vector<Term> two(Term a, Term b) {
  std::vector<Term> v;
  v.reserve(2);
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

std::vector<Term> one(Term a) {
  std::vector<Term> v;
  v.push_back(std::move(a));
  return v;
}

}  // namespace

BaseSorts BaseSorts::create() {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields ab{{"a", "Expression"}, {"b", "Expression"}};
  BaseSorts s;
  auto& e = s.entries;
  // Each entry is a one-field or multi-field variant of class Expression, EList or DType, with
  // field sorts given by name.
  e[MNum] = api::sort("Expression", "MNum", {{"n", "i64"}});
  e[MFloat] = api::sort("Expression", "MFloat", {{"n", "f64"}});
  e[MIter] = api::sort("Expression", "MIter", {});
  e[MVar] = api::sort("Expression", "MVar", {{"name", "String"}});
  const char* binary[] = {"MAdd", "MSub", "MMul", "MCeilDiv", "MDiv", "MMod", "MMin",
                          "MMax", "MAnd", "MOr", "MGte", "MLt", "MFloorTo"};
  // The 13 binary variants take consecutive slots from MAdd. binary_call(BaseSorts::MMul, ...)
  // therefore reaches the MMul definition only when MMul equals MAdd + 2, and the same holds for
  // every name in the array.
  for (std::size_t i = 0; i < 13; ++i) e[MAdd + i] = api::sort("Expression", binary[i], ab);
  e[MReplace] = api::sort("Expression", "MReplace", {{"x", "Expression"}, {"from", "Expression"}, {"to", "Expression"}});
  e[ECons] = api::sort("EList", "ECons", {{"head", "Expression"}, {"tail", "EList"}});
  e[ENil] = api::sort("EList", "ENil", {});
  e[MReplaceList] = api::sort("EList", "MReplaceList", {{"list", "EList"}, {"from", "Expression"}, {"to", "Expression"}});
  e[ReplaceNthFromEnd] = api::sort("EList", "ReplaceNthFromEnd", {{"list", "EList"}, {"to", "Expression"}, {"ind", "i64"}});
  e[RemoveNthFromEnd] = api::sort("EList", "RemoveNthFromEnd", {{"list", "EList"}, {"ind", "i64"}});
  e[RowMajor] = api::sort("EList", "RowMajor", {{"list", "EList"}});
  const char* dtypes[] = {"F32", "F16", "Bf16", "Int", "Bool"};
  // The five dtype variants take consecutive slots starting at F32, in this array order.
  for (std::size_t i = 0; i < 5; ++i) e[F32 + i] = api::sort("DType", dtypes[i], {});
  const char* prims[] = {"+", "-", "*", "/", "%", "max", "min", "&", "<", ">="};
  // The primitives fill consecutive slots from PrimAdd in symbol order, so psub's PrimSub slot
  // holds "-" only when it equals PrimAdd + 1.
  for (std::size_t i = 0; i < 10; ++i) e[PrimAdd + i] = bare(prims[i], {"a", "b"});
  e[Len] = bare("len", {"list"});
  e[NthFromEnd] = bare("nth_from_end", {"list", "index"});
  e[NElements] = bare("n_elements", {"list"});
  return s;
}

// Linear search by variant or primitive name; an unknown name panics.
const api::SortDef& BaseSorts::by_name(std::string_view name) const {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  dorvik_error::panic(fmt::format("no base sort named `{}`", name));
}

// Only entries with index below REGISTERED are added, and each must name one of the three classes
// added just above or add_sort panics.
void BaseSorts::register_sorts(api::Program& program) const {
  program.add_class("Expression");
  program.add_class("EList");
  program.add_class("DType");
  for (std::size_t i = 0; i < REGISTERED; ++i) program.add_sort(entries[i]);
}

const BaseSorts& base_sorts() {
  // Built once under the function-local static guard (concurrent first users
  // wait) and never destroyed, so that term builders stay usable while other
  // static objects are torn down at exit.
  static const BaseSorts* const sorts = new BaseSorts(BaseSorts::create());
  return *sorts;
}

// --- Term builders ---------------------------------------------------------

Term padd(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimAdd], two(std::move(a), std::move(b))); }
// Each primitive builder checks only that there are two arguments, so psub(a, b) is an application
// of "-" to a and b.
Term psub(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimSub], two(std::move(a), std::move(b))); }
Term pmul(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimMul], two(std::move(a), std::move(b))); }
Term pdiv(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimDiv], two(std::move(a), std::move(b))); }
Term pmod(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimMod], two(std::move(a), std::move(b))); }
Term pmax(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimMax], two(std::move(a), std::move(b))); }
Term pmin(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimMin], two(std::move(a), std::move(b))); }
Term pand(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimAnd], two(std::move(a), std::move(b))); }
Term plt(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimLt], two(std::move(a), std::move(b))); }
Term pgte(Term a, Term b) { return api::app(SORTS[BaseSorts::PrimGte], two(std::move(a), std::move(b))); }

// The list-function builders apply len, nth_from_end and n_elements positionally, the first field
// being the list.
Term len_f(Term list) { return api::app(SORTS[BaseSorts::Len], one(std::move(list))); }
Term nth_f(Term list, Term index) {
  return api::app(SORTS[BaseSorts::NthFromEnd], two(std::move(list), std::move(index)));
}
Term nelem_f(Term list) { return api::app(SORTS[BaseSorts::NElements], one(std::move(list))); }

// Named arguments go through SortDef::call, which puts them in the declared order x, from, to and
// panics on a misspelt name.
Term replace(Term x, Term from, Term to) {
  return SORTS[BaseSorts::MReplace].call({{"x", std::move(x)}, {"from", std::move(from)}, {"to", std::move(to)}});
}
Term replace_list(Term list, Term from, Term to) {
  return SORTS[BaseSorts::MReplaceList].call(
      {{"list", std::move(list)}, {"from", std::move(from)}, {"to", std::move(to)}});
}
Term replace_nth(Term list, Term to, Term ind) {
  return SORTS[BaseSorts::ReplaceNthFromEnd].call(
      {{"list", std::move(list)}, {"to", std::move(to)}, {"ind", std::move(ind)}});
}

// Builds a one-field definition on every call instead of using a table entry; the application is
// named dtype.
Term dtype(Term x) {
  const api::SortDef def{"", "dtype", {api::Field{"inp", ""}}};
  return api::app(def, one(std::move(x)));
}

// Applies Op by name through Term::app, with no arity check.
Term op_term(Term kind, Term inputs) { return Term::app("Op", two(std::move(kind), std::move(inputs))); }

namespace {
// Binary variants all have fields a and b, so one helper serves every entry that create filled
// from the binary array.
Term binary_call(BaseSorts::Entry e, Term a, Term b) {
  return SORTS[e].call({{"a", std::move(a)}, {"b", std::move(b)}});
}
}  // namespace

Term madd(Term a, Term b) { return binary_call(BaseSorts::MAdd, std::move(a), std::move(b)); }
Term msub(Term a, Term b) { return binary_call(BaseSorts::MSub, std::move(a), std::move(b)); }
Term mmul(Term a, Term b) { return binary_call(BaseSorts::MMul, std::move(a), std::move(b)); }
Term mdiv(Term a, Term b) { return binary_call(BaseSorts::MDiv, std::move(a), std::move(b)); }
Term mceildiv(Term a, Term b) { return binary_call(BaseSorts::MCeilDiv, std::move(a), std::move(b)); }
Term mmod(Term a, Term b) { return binary_call(BaseSorts::MMod, std::move(a), std::move(b)); }
Term mmin(Term a, Term b) { return binary_call(BaseSorts::MMin, std::move(a), std::move(b)); }
Term mmax(Term a, Term b) { return binary_call(BaseSorts::MMax, std::move(a), std::move(b)); }
Term mfloorto(Term a, Term b) { return binary_call(BaseSorts::MFloorTo, std::move(a), std::move(b)); }

// --- Base expression program -------------------------------------------------

namespace {

Term v(const char* name) { return Term::var(name); }
Term i(std::int64_t n) { return Term::int_lit(n); }

// Local wrappers for the variants that have no public builder; each checks its field names through
// SortDef::call.
Term num(Term n) { return SORTS[BaseSorts::MNum].call({{"n", std::move(n)}}); }
Term fnum(Term n) { return SORTS[BaseSorts::MFloat].call({{"n", std::move(n)}}); }
Term mvar(Term n) { return SORTS[BaseSorts::MVar].call({{"name", std::move(n)}}); }
Term miter() { return SORTS[BaseSorts::MIter].call(); }
Term mand(Term a, Term b) { return binary_call(BaseSorts::MAnd, std::move(a), std::move(b)); }
Term econs(Term head, Term tail) {
  return SORTS[BaseSorts::ECons].call({{"head", std::move(head)}, {"tail", std::move(tail)}});
}
Term enil() { return SORTS[BaseSorts::ENil].call(); }
Term row_major(Term list) { return SORTS[BaseSorts::RowMajor].call({{"list", std::move(list)}}); }
Term remove_nth(Term list, Term ind) {
  return SORTS[BaseSorts::RemoveNthFromEnd].call({{"list", std::move(list)}, {"ind", std::move(ind)}});
}
// The index variable z as an MVar term, used by the RowMajor rules as the stride unit of each dim.
Term z_var() { return mvar(Term::string_lit("z")); }

// A named rewrite in ruleset expr; `subsume` appends (subsume lhs) after the union.
api::Rule rw(const char* name, Term lhs, Term rhs, std::vector<Term> when = {}, bool subsume = false) {
  // lhs is copied before api::rewrite consumes it, because the subsume action needs the same term.
  Term kept = lhs;
  api::Rule rule = api::rewrite(name, std::move(lhs), std::move(rhs)).when(std::move(when));
  if (subsume) rule.actions.push_back(api::Subsume{std::move(kept)});
  // The facts end up as the rewrite's equality followed by the when conditions, and the actions as
  // the union followed by the optional subsume.
  return std::move(rule).with_ruleset("expr");
}

// An unnamed rule in ruleset expr.
api::Rule plain(std::vector<Term> facts, std::vector<api::Action> actions) {
  api::Rule rule;
  rule.facts = std::move(facts);
  rule.actions = std::move(actions);
  return std::move(rule).with_ruleset("expr");
}

// Moves each argument into a vector in argument order.
template <class... T>
std::vector<Term> terms(T... t) {
  std::vector<Term> out;
  out.reserve(sizeof...(T));
  (out.push_back(std::move(t)), ...);
  return out;
}

template <class... A>
std::vector<api::Action> acts(A... a) {
  std::vector<api::Action> out;
  out.reserve(sizeof...(A));
  (out.push_back(api::Action(std::move(a))), ...);
  return out;
}

// Every function declared through this helper gets "new" as its fourth field.
api::Function function(const char* name, std::vector<std::string> inputs, const char* output) {
  return api::Function{name, std::move(inputs), output, std::string("new")};
}

using Builder = Term (*)(Term, Term);

}  // namespace

std::string base_expression_eqsat() {
  // Registers a table built for this call rather than the shared one; the rule terms below still
  // index SORTS.
  const BaseSorts fresh = BaseSorts::create();

  api::Program p;
  p.mutual_datatypes = true;
  // Every rule added below goes into "expr", through rw and plain.
  p.rulesets = {"expr", "cleanup", "early"};
  fresh.register_sorts(p);

  auto& items = p.items;
  auto add = [&](api::ProgramItem item) { items.push_back(std::move(item)); };

  // 1-2: commutativity.
  add(rw("add-comm", madd(v("a"), v("b")), madd(v("b"), v("a"))));
  // Both commutativity rules hold for any operands, so they fire on every MAdd and MMul in the
  // graph.
  add(rw("mul-comm", mmul(v("a"), v("b")), mmul(v("b"), v("a"))));
  // 3-12: constant folding.
  add(plain(terms(api::eq(v("e"), madd(num(v("a")), num(v("b")))), api::eq(v("ans"), padd(v("a"), v("b")))),
            acts(api::Union{v("e"), num(v("ans"))}, api::Subsume{madd(num(v("a")), num(v("b")))})));
  add(rw("sub-const", msub(num(v("a")), num(v("b"))), num(psub(v("a"), v("b")))));
  // Written as facts plus actions so the primitive product is bound to prod before the union. The
  // matched MMul of two numbers is subsumed, the same shape as the add-folding rule above it.
  add(plain(terms(api::eq(v("e"), mmul(num(v("a")), num(v("b")))), api::eq(v("prod"), pmul(v("a"), v("b")))),
            acts(api::Union{v("e"), num(v("prod"))}, api::Subsume{mmul(num(v("a")), num(v("b")))})));
  // Folds only when b is non-zero and divides a exactly, so MDiv(MNum 12, MNum 4) becomes MNum 3
  // while 7/2 stays as written.
  add(rw("div-const", mdiv(num(v("a")), num(v("b"))), num(pdiv(v("a"), v("b"))),
         terms(api::neq(i(0), v("b")), api::eq(i(0), pmod(v("a"), v("b"))))));
  // Under the same exact-division condition ceiling and floor agree, so the plain quotient is
  // used; 12 ^/ 4 gives 3.
  add(rw("ceildiv-const", mceildiv(num(v("a")), num(v("b"))), num(pdiv(v("a"), v("b"))),
         terms(api::neq(i(0), v("b")), api::eq(i(0), pmod(v("a"), v("b"))))));
  add(rw("max-const", mmax(num(v("a")), num(v("b"))), num(pmax(v("a"), v("b")))));
  add(rw("min-const", mmin(num(v("a")), num(v("b"))), num(pmin(v("a"), v("b")))));
  add(rw("and-const", mand(num(v("a")), num(v("b"))), num(pand(v("a"), v("b")))));
  // The two rules run in opposite directions, so MFloat -1.0 and MNum -1 end up in one class.
  add(rw("float-neg1-to-num", fnum(Term::float_lit(-1.0)), num(i(-1))));
  add(rw("num-neg1-to-float", num(i(-1)), fnum(Term::float_lit(-1.0))));
  // 13-25: neutral and cancelling terms, nested remainders and divisions.
  add(rw("add-zero", madd(v("a"), num(i(0))), v("a")));
  // Multiplying by 1 is merged without a subsume, so a*1 stays matchable by other rules.
  add(plain(terms(api::eq(v("e"), mmul(v("a"), num(i(1))))), acts(api::Union{v("e"), v("a")})));
  add(plain(terms(api::eq(v("e"), mmul(v("a"), num(i(0))))),
            acts(api::Union{v("e"), num(i(0))}, api::Subsume{mmul(v("a"), num(i(0)))})));
  add(rw("div-one", mdiv(v("a"), num(i(1))), v("a")));
  // x*y mod y is 0 for any x, e.g. (5*4) % 4 = 0.
  add(rw("mod-mul-self", mmod(mmul(v("x"), v("y")), v("y")), num(i(0))));
  // With y = z = 4 both conditions hold (4 >= 4 and 4 % 4 = 0), so (x % 4) % 4 becomes x % 4.
  add(rw("mod-mod-larger", mmod(mmod(v("x"), num(v("y"))), num(v("z"))), mmod(v("x"), num(v("y"))),
         terms(pgte(v("z"), v("y")), api::eq(i(0), pmod(v("y"), v("z"))))));
  add(rw("mod-mod-smaller", mmod(mmod(v("x"), num(v("y"))), num(v("z"))), mmod(v("x"), num(v("z"))),
         terms(pgte(v("y"), v("z")), api::eq(i(0), pmod(v("z"), v("y"))))));
  // Recombines a split index: with z = 14 and x = 4, (14/4)*4 + 14%4 = 12 + 2 = 14.
  add(rw("merge-dims", madd(mmul(mdiv(v("z"), v("x")), v("x")), mmod(v("z"), v("x"))), v("z")));
  // Chained integer divisions collapse: 17/2/3 = 8/3 = 2 and 17/(2*3) = 2.
  add(rw("div-div", mdiv(mdiv(v("a"), v("b")), v("c")), mdiv(v("a"), mmul(v("b"), v("c")))));
  // Moves an addend inside a division: 7/2 + 3 = 6 and (7 + 3*2)/2 = 13/2 = 6.
  add(rw("add-div", madd(mdiv(v("a"), v("b")), v("c")), mdiv(madd(v("a"), mmul(v("c"), v("b"))), v("b"))));
  add(rw("add-sub-cancel", madd(v("a"), msub(v("b"), v("a"))), v("b")));
  add(rw("add-sub-cancel2", madd(msub(v("b"), v("a")), v("a")), v("b")));
  add(rw("sub-self", msub(v("a"), v("a")), num(i(0))));
  // 26-34: gathering constants; 30-31 and 35-42: like terms.
  add(rw("add-sub-const", madd(msub(v("a"), num(v("b"))), num(v("c"))), msub(v("a"), num(psub(v("b"), v("c"))))));
  add(rw("add-sub-const2", madd(num(v("c")), msub(v("a"), num(v("b")))), msub(v("a"), num(psub(v("b"), v("c"))))));
  add(rw("sub-add-const", msub(madd(v("a"), num(v("b"))), num(v("c"))), madd(v("a"), num(psub(v("b"), v("c"))))));
  add(rw("sub-sub-const", msub(msub(v("a"), num(v("b"))), num(v("c"))), msub(v("a"), num(padd(v("b"), v("c"))))));
  // Factors a shared left operand: a*b + a*c becomes a*(b + c).
  add(rw("factor", madd(mmul(v("a"), v("b")), mmul(v("a"), v("c"))), mmul(v("a"), madd(v("b"), v("c")))));
  add(rw("double", madd(v("a"), v("a")), mmul(num(i(2)), v("a"))));
  add(plain(terms(api::eq(v("e"), madd(madd(v("a"), num(v("b"))), num(v("c")))),
                  api::eq(v("ans"), padd(v("b"), v("c")))),
            acts(api::Union{v("e"), madd(v("a"), num(v("ans")))},
                 api::Subsume{madd(madd(v("a"), num(v("b"))), num(v("c")))})));
  // The same regrouping as the rule above, with the constant first and the other operand a
  // variable or a product: (2 + v) + 3 becomes v + 5.
  add(rw("add-assoc-var", madd(madd(num(v("b")), mvar(v("v"))), num(v("c"))),
         madd(mvar(v("v")), num(padd(v("b"), v("c"))))));
  add(rw("add-assoc-mul", madd(madd(num(v("b")), mmul(v("n"), v("a"))), num(v("c"))),
         madd(mmul(v("n"), v("a")), num(padd(v("b"), v("c"))))));
  // A lambda builds a new (n+1)*a term for each rule, since every rule takes its terms by move.
  auto n_plus_1_times_a = [] { return mmul(num(padd(v("n"), i(1))), v("a")); };
  // The final true adds a subsume of the matched sum. 3*a + a becomes (3+1)*a, which folds to 4*a;
  // the four variants cover either operand order of the sum and the product.
  add(rw("combine-like-1", madd(mmul(num(v("n")), v("a")), v("a")), n_plus_1_times_a(), {}, true));
  add(rw("combine-like-2", madd(v("a"), mmul(num(v("n")), v("a"))), n_plus_1_times_a(), {}, true));
  add(rw("combine-like-3", madd(mmul(v("a"), num(v("n"))), v("a")), n_plus_1_times_a(), {}, true));
  add(rw("combine-like-4", madd(v("a"), mmul(v("a"), num(v("n")))), n_plus_1_times_a(), {}, true));
  // A variable added twice through an outer sum becomes a doubled term: (a + v) + v becomes a +
  // 2*v.
  add(rw("combine-var-1", madd(madd(v("a"), mvar(v("v"))), mvar(v("v"))),
         madd(v("a"), mmul(num(i(2)), mvar(v("v")))), {}, true));
  add(rw("combine-var-2", madd(madd(mvar(v("v")), v("a")), mvar(v("v"))),
         madd(v("a"), mmul(num(i(2)), mvar(v("v")))), {}, true));
  // Feeds another a into a running product past an intermediate addend: (3*a + b) + a becomes 4*a
  // + b.
  add(rw("accum-1", madd(madd(mmul(num(v("n")), v("a")), v("b")), v("a")),
         madd(n_plus_1_times_a(), v("b")), {}, true));
  add(rw("accum-2", madd(madd(v("b"), mmul(num(v("n")), v("a"))), v("a")),
         madd(v("b"), n_plus_1_times_a()), {}, true));
  // 43-55: MReplace.
  add(rw("replace-match", replace(v("x"), v("y"), v("z")), v("z"), terms(api::eq(v("x"), v("y")))));
  // Nine binary constructors get the distributing rule. MAnd, MOr, MGte and MLt are not listed, so
  // replace does not pass through them here.
  const std::pair<const char*, Builder> binaries[] = {
      {"MAdd", madd}, {"MSub", msub}, {"MMul", mmul}, {"MDiv", mdiv},         {"MCeilDiv", mceildiv},
      {"MMod", mmod}, {"MMin", mmin}, {"MMax", mmax}, {"MFloorTo", mfloorto},
  };
  for (const auto& [ctor, build] : binaries) {
    // replace(op(a, b), x, y) becomes op(replace(a, x, y), replace(b, x, y)). The formatted name
    // lives until the end of the full expression, and api::rewrite copies it into the rule before
    // then.
    add(rw(fmt::format("replace-{}", ctor).c_str(), replace(build(v("a"), v("b")), v("x"), v("y")),
           build(replace(v("a"), v("x"), v("y")), replace(v("b"), v("x"), v("y")))));
  }
  // Numbers hold no variable, so replacing inside one leaves it unchanged.
  add(rw("replace-num", replace(num(v("n")), v("x"), v("y")), num(v("n"))));
  // A variable stays itself only when it differs from the search term; the equal case is handled
  // by replace-match.
  add(rw("replace-var-miss", replace(mvar(v("z")), v("find"), v("replace")), mvar(v("z")),
         terms(api::neq(v("find"), mvar(v("z"))))));
  add(rw("replace-iter-miss", replace(miter(), v("find"), v("replace")), miter(),
         terms(api::neq(v("find"), miter()))));
  // 56-61: the list functions.
  add(function("len", {"EList"}, "i64"));
  // len is 0 for ENil and one more than the tail's length for each ECons, so [a, b] gets 2.
  add(plain(terms(api::eq(v("e"), enil())), acts(api::Set{len_f(v("e")), i(0)})));
  add(plain(terms(api::eq(v("e"), econs(v("expr"), v("list"))), api::eq(v("prev_len"), len_f(v("list")))),
            acts(api::Set{len_f(v("e")), padd(v("prev_len"), i(1))})));
  add(function("nth_from_end", {"EList", "i64"}, "Expression"));
  // The head sits at index len(tail) counted from the end. For cons(a, cons(b, nil)) the tail has
  // length 1, so index 1 is a, and the next rule copies index 0 = b from the tail.
  add(plain(terms(api::eq(v("e"), econs(v("expr"), v("list"))), api::eq(v("list_len"), len_f(v("list")))),
            acts(api::Set{nth_f(v("e"), v("list_len")), v("expr")})));
  add(plain(terms(api::eq(v("e"), econs(v("expr"), v("list"))),
                  api::eq(v("other_nth"), nth_f(v("list"), v("n")))),
            acts(api::Set{nth_f(v("e"), v("n")), v("other_nth")})));
  add(function("n_elements", {"EList"}, "Expression"));
  // n_elements is 1 for ENil and dim times the rest for a cons, so [2, 3] gives 2*(3*1).
  add(plain(terms(api::eq(v("e"), enil())), acts(api::Set{nelem_f(v("e")), num(i(1))})));
  add(plain(terms(api::eq(v("e"), econs(v("dim"), v("other"))),
                  api::eq(v("other_elems"), nelem_f(v("other")))),
            acts(api::Set{nelem_f(v("e")), mmul(v("dim"), v("other_elems"))})));
  // 62-68: RowMajor, MReplaceList, ReplaceNthFromEnd, RemoveNthFromEnd.
  add(plain(terms(api::eq(v("other"), econs(v("other_dim"), v("other_other"))),
                  api::eq(v("list"), econs(v("d"), v("other"))), api::eq(v("e"), row_major(v("list"))),
                  api::eq(v("n_elems"), nelem_f(v("other")))),
            acts(api::Union{v("e"), econs(mmul(v("n_elems"), z_var()), row_major(v("other")))})));
  // The rule above gives each dim of a list with at least two entries the stride
  // n_elements(rest)*z, and this base case gives a one-dim list the stride z. For [2, 3, 4] that
  // is [(3*(4*1))*z, (4*1)*z, z], which folds to [12*z, 4*z, z].
  add(rw("rowmajor-base", row_major(econs(v("dim"), enil())), econs(z_var(), enil())));
  // Applies MReplace to every element, walking the list one cons at a time.
  add(rw("replace-list-cons", replace_list(econs(v("expr"), v("list")), v("from"), v("to")),
         econs(replace(v("expr"), v("from"), v("to")), replace_list(v("list"), v("from"), v("to")))));
  // The index counts from the end, so the head is replaced when ind equals the tail length; in [a,
  // b, c] index 2 replaces a.
  add(plain(terms(api::eq(v("e"), replace_nth(econs(v("expr"), v("list")), v("to"), v("ind"))),
                  api::eq(v("ind"), len_f(v("list")))),
            acts(api::Union{v("e"), econs(v("to"), v("list"))})));
  // A smaller index keeps the head and recurses into the tail.
  add(plain(terms(api::eq(v("e"), replace_nth(econs(v("expr"), v("list")), v("to"), v("ind"))),
                  plt(v("ind"), len_f(v("list")))),
            acts(api::Union{v("e"), econs(v("expr"), replace_nth(v("list"), v("to"), v("ind")))})));
  // Removal follows the same indexing: the head is dropped when ind equals the tail length,
  // otherwise the walk recurses into the tail.
  add(plain(terms(api::eq(v("e"), remove_nth(econs(v("expr"), v("list")), v("ind"))),
                  api::eq(v("ind"), len_f(v("list")))),
            acts(api::Union{v("e"), v("list")})));
  add(plain(terms(api::eq(v("e"), remove_nth(econs(v("expr"), v("list")), v("ind"))),
                  plt(v("ind"), len_f(v("list")))),
            acts(api::Union{v("e"), econs(v("expr"), remove_nth(v("list"), v("ind")))})));

  // Renders the registered classes, rulesets and items as one program text.
  return p.to_eqsat_string();
}

// --- Base cleanup program ----------------------------------------------------

std::string base_cleanup_eqsat() {
  // No classes are registered here, so this text relies on a program that already declares the
  // base sorts and functions.
  api::Program p;
  p.rulesets.push_back("base_cleanup");

  // One pattern per helper constructor or list function, each with placeholder arguments that
  // match any operands.
  const Term aux[] = {
      replace(v("a"), v("b"), v("c")),
      replace_list(v("a"), v("b"), v("c")),
      replace_nth(v("a"), v("b"), v("c")),
      remove_nth(v("a"), v("b")),
      row_major(v("x")),
      len_f(v("x")),
      nth_f(v("x"), v("y")),
      nelem_f(v("x")),
  };
  for (const Term& t : aux) {
    api::Rule rule;
    // The fact matches any existing term of this shape, and the Delete action removes that same
    // term.
    rule.facts.push_back(api::eq(v("m"), t));
    rule.actions.push_back(api::Delete{t});
    rule.ruleset = "base_cleanup";
    p.items.push_back(std::move(rule));
  }
  return p.to_eqsat_string();
}

}  // namespace korvane::eqsat_utils::base
