#pragma once

// Rule programs for the equality-saturation engine, built as plain data and
// printed as the engine's S-expression text.
//
// Every failure here is an invariant failure (`dorvik_error::Panic`).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::eqsat_utils::api {

// ---------------------------------------------------------------------------
// Literals and terms
// ---------------------------------------------------------------------------

struct IntLit {
  std::int64_t value;
  bool operator==(const IntLit&) const = default;
};
struct FloatLit {
  double value;
  bool operator==(const FloatLit&) const = default;
};
struct BoolLit {
  bool value;
  bool operator==(const BoolLit&) const = default;
};
struct StringLit {
  std::string value;
  bool operator==(const StringLit&) const = default;
};
struct UnitLit {
  bool operator==(const UnitLit&) const = default;
};

using RuleLiteral = std::variant<IntLit, FloatLit, BoolLit, StringLit, UnitLit>;

struct Term;

// A pattern variable. The name may or may not carry its leading "?".
struct Var {
  std::string name;
  bool operator==(const Var&) const = default;
};

// An application of a constructor, function or primitive to argument terms.
struct App {
  std::string head;
  std::vector<Term> args;
  friend bool operator==(const App& a, const App& b);
};

struct Lit {
  RuleLiteral value;
  bool operator==(const Lit&) const = default;
};

struct Term {
  std::variant<Var, App, Lit> node;

  Term(Var v) : node(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Term(App a) : node(std::move(a)) {}  // NOLINT(google-explicit-constructor)
  Term(Lit l) : node(std::move(l)) {}  // NOLINT(google-explicit-constructor)

  static Term var(std::string name) { return Term(Var{std::move(name)}); }
  static Term app(std::string head, std::vector<Term> args = {});
  static Term int_lit(std::int64_t v) { return Term(Lit{IntLit{v}}); }
  static Term float_lit(double v) { return Term(Lit{FloatLit{v}}); }
  static Term bool_lit(bool v) { return Term(Lit{BoolLit{v}}); }
  static Term string_lit(std::string v) { return Term(Lit{StringLit{std::move(v)}}); }
  static Term unit_lit() { return Term(Lit{UnitLit{}}); }

  bool is_var() const noexcept { return std::holds_alternative<Var>(node); }
  bool is_app() const noexcept { return std::holds_alternative<App>(node); }
  bool is_lit() const noexcept { return std::holds_alternative<Lit>(node); }
  const Var* as_var() const noexcept { return std::get_if<Var>(&node); }
  const App* as_app() const noexcept { return std::get_if<App>(&node); }
  const Lit* as_lit() const noexcept { return std::get_if<Lit>(&node); }

  friend bool operator==(const Term& a, const Term& b) { return a.node == b.node; }
};

inline bool operator==(const App& a, const App& b) { return a.head == b.head && a.args == b.args; }

inline Term Term::app(std::string head, std::vector<Term> args) {
  return Term(App{std::move(head), std::move(args)});
}

// ---------------------------------------------------------------------------
// Actions and rules
// ---------------------------------------------------------------------------

struct Union {
  Term a;
  Term b;
  bool operator==(const Union&) const = default;
};
struct Set {
  Term call;   // the function application
  Term value;  // its value
  bool operator==(const Set&) const = default;
};
struct Subsume {
  Term term;
  bool operator==(const Subsume&) const = default;
};
struct Delete {
  Term term;
  bool operator==(const Delete&) const = default;
};

using Action = std::variant<Union, Set, Subsume, Delete>;

struct Rule {
  std::vector<Term> facts;
  std::vector<Action> actions;
  std::optional<std::string> name;
  std::optional<std::string> ruleset;
  // A complete rule text. Nothing here sets it and the program printer
  // ignores it; code that writes rule lists itself prints it in place of the
  // rule's own text when present.
  std::optional<std::string> verbatim;

  // Appends the terms to `facts`.
  Rule when(std::vector<Term> terms) &&;
  Rule when(std::vector<Term> terms) const&;
  // Replaces `facts`.
  Rule with_facts(std::vector<Term> terms) &&;
  Rule with_facts(std::vector<Term> terms) const&;
  // Sets (or replaces) the ruleset.
  Rule with_ruleset(std::string ruleset_name) &&;
  Rule with_ruleset(std::string ruleset_name) const&;

  bool operator==(const Rule&) const = default;
};

// ---------------------------------------------------------------------------
// Constructor descriptions and named arguments
// ---------------------------------------------------------------------------

struct Field {
  std::string name;
  std::string sort;
  bool operator==(const Field&) const = default;
};

// Named arguments of a constructor call, in the order they were added.
// Names may repeat.
class Args {
 public:
  using Pair = std::pair<std::string, Term>;

  Args() = default;

  Args& add(std::string_view name, Term term);

  // The term of the first pair with that name (a copy). No such pair:
  // invariant failure "no argument named `{}`".
  Term operator[](std::string_view name) const;

  const std::vector<Pair>& pairs() const noexcept { return pairs_; }
  std::size_t size() const noexcept { return pairs_.size(); }
  bool empty() const noexcept { return pairs_.empty(); }
  auto begin() const noexcept { return pairs_.begin(); }
  auto end() const noexcept { return pairs_.end(); }

  bool operator==(const Args&) const = default;

 private:
  std::vector<Pair> pairs_;
};

// The description of one constructor: the class (datatype) it belongs to,
// its name and its fields.
struct SortDef {
  std::string class_name;
  std::string name;
  std::vector<Field> fields;

  // The application of the constructor to the named arguments, placed in
  // field order. Invariant failures: "sort `{}` expects {} args, got {}"
  // (count check), "missing argument `{}` in call to `{}`", "unexpected
  // arguments in call to `{}`: {}".
  Term call(Args args) const;
  Term call(std::initializer_list<std::pair<std::string_view, Term>> args) const;
  Term call() const { return call(Args{}); }

  // Fresh pattern variables "v{N}_{field}" for each field, N taken from a
  // process-wide atomic counter that starts at 0, and the application of the
  // constructor to them.
  std::pair<Args, Term> new_call() const;

  bool operator==(const SortDef&) const = default;
};

// ---------------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------------

// A constructor registered in a program (a copy of its description).
struct Variant {
  std::string class_name;
  std::string name;
  std::vector<Field> fields;
  bool operator==(const Variant&) const = default;
};

enum class ContainerKind { Vec, Set, Map, MultiSet };

struct SortClassKind {
  enum class Tag { Builtin, Datatype, Container };
  Tag tag = Tag::Builtin;
  ContainerKind container = ContainerKind::Vec;  // Container only
  std::vector<std::string> container_args;       // Container only: argument sort names

  static SortClassKind builtin() { return {Tag::Builtin, ContainerKind::Vec, {}}; }
  static SortClassKind datatype() { return {Tag::Datatype, ContainerKind::Vec, {}}; }
  static SortClassKind container_of(ContainerKind kind, std::vector<std::string> args) {
    return {Tag::Container, kind, std::move(args)};
  }
  bool operator==(const SortClassKind&) const = default;
};

struct ProgramSortClass {
  std::string name;
  std::vector<std::string> variants;  // constructor names, in registration order
  SortClassKind kind;
  bool operator==(const ProgramSortClass&) const = default;
};

// A function declaration item.
struct Function {
  std::string name;
  std::vector<std::string> inputs;
  std::string output;
  std::optional<std::string> merge;
  bool operator==(const Function&) const = default;
};

using ProgramItem = std::variant<Function, Rule>;

struct Program {
  std::vector<std::string> rulesets;
  std::vector<ProgramSortClass> classes;  // starts with the seven builtin sorts
  std::vector<Variant> variants;
  std::vector<ProgramItem> items;
  bool mutual_datatypes = false;

  // The empty program: the builtin classes "i64", "f64", "bool", "String",
  // "BigInt", "BigRat", "Unit", no rulesets, variants or items.
  Program();

  // Appends a datatype class. A taken name (builtins included): invariant
  // failure "class `{}` is already registered".
  void add_class(std::string_view name);

  // Registers a copy of the constructor under its class. An unknown class:
  // invariant failure "unknown class `{}`".
  void add_sort(const SortDef& sort);

  // The program text (every line ends with "\n").
  std::string to_eqsat_string() const;
};

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

// (= a b)
Term eq(Term a, Term b);
// (!= a b)
Term neq(Term a, Term b);

// The application of the description's name to the terms. A count that
// differs from the number of fields: invariant failure "`{}` expects {} args,
// got {}".
Term app(const SortDef& sort, std::vector<Term> terms);

// A constructor description. A repeated field name: invariant failure
// "duplicate field name {} in variant {}".
SortDef sort(std::string_view class_name, std::string_view name,
             const std::vector<std::pair<std::string, std::string>>& fields);

// facts [(= ?__rw lhs)], actions [(union ?__rw rhs)], the given name.
Rule rewrite(std::string_view name, Term lhs, Term rhs);

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::string literal_to_eqsat(const RuleLiteral& literal);
std::string term_to_eqsat(const Term& term);
std::string action_to_eqsat(const Action& action);
// One line, no trailing newline.
std::string rule_to_eqsat(const Rule& rule);

}  // namespace korvane::eqsat_utils::api
