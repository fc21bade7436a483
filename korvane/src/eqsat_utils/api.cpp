/*
 * Implements the builder layer for rule-engine programs. Rules gain conditions, facts and a
 * ruleset through chained modifiers, and Args holds named arguments that SortDef::call reorders
 * into positional applications checked against the declared fields. Program registers classes,
 * then sorts whose class is already registered. The free builders form equality and inequality
 * terms, checked applications, sort definitions with distinct field names, and rewrites. Every
 * mismatch, unknown name or duplicate stops through dorvik_error::panic rather than returning an
 * error.
 */
#include "korvane/eqsat_utils/api.hpp"

#include <atomic>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "dorvik_error/panic.hpp"

namespace korvane::eqsat_utils::api {

namespace {

// Panics with the message followed by both sizes; [[noreturn]] lets callers skip a return after
// it.
[[noreturn]] void assert_eq_failed(const std::string& message, std::size_t left, std::size_t right) {
  dorvik_error::panic(fmt::format("{} (assertion left == right failed: left {}, right {})", message, left, right));
}

// Numbers the fresh variables of `SortDef::new_call` for the whole process.
std::atomic<std::uint64_t> new_call_counter{0};

}  // namespace

// --- Rule modifiers --------------------------------------------------------

Rule Rule::when(std::vector<Term> terms) && {
  // Appends to the existing facts, whereas with_facts replaces them. The && overloads change the
  // temporary in place and move it out, so chains such as rewrite(...).when(...) copy no rule.
  for (auto& t : terms) facts.push_back(std::move(t));
  return std::move(*this);
}
// Copies the rule and forwards to the && overload, so the original stays unchanged.
Rule Rule::when(std::vector<Term> terms) const& { return Rule(*this).when(std::move(terms)); }

Rule Rule::with_facts(std::vector<Term> terms) && {
  facts = std::move(terms);
  return std::move(*this);
}
Rule Rule::with_facts(std::vector<Term> terms) const& { return Rule(*this).with_facts(std::move(terms)); }

Rule Rule::with_ruleset(std::string ruleset_name) && {
  ruleset = std::move(ruleset_name);
  return std::move(*this);
}
Rule Rule::with_ruleset(std::string ruleset_name) const& {
  return Rule(*this).with_ruleset(std::move(ruleset_name));
}

// --- Args ------------------------------------------------------------------

Args& Args::add(std::string_view name, Term term) {
  pairs_.emplace_back(std::string(name), std::move(term));
  return *this;
}

// Linear search that returns a copy from the first pair with that name; a later pair with the same
// name is never reached.
Term Args::operator[](std::string_view name) const {
  for (const auto& [n, t] : pairs_) {
    if (n == name) return t;
  }
  dorvik_error::panic(fmt::format("no argument named `{}`", name));
}

// --- SortDef ---------------------------------------------------------------

Term SortDef::call(Args args) const {
  // The count is checked before any name, so the right number of arguments with a wrong name
  // reports the missing field rather than a count mismatch.
  if (args.size() != fields.size()) {
    assert_eq_failed(fmt::format("sort `{}` expects {} args, got {}", name, fields.size(), args.size()),
                     fields.size(), args.size());
  }
  absl::flat_hash_map<std::string, Term> by_name;
  // A repeated name keeps its last value but still counted toward the size check, so in a sort
  // with distinct field names one field is left unmatched and the loop below panics.
  for (const auto& [n, t] : args) by_name.insert_or_assign(n, t);

  std::vector<Term> ordered;
  ordered.reserve(fields.size());
  // Reorders into the declared field order: for fields (a, b) given b=y, a=x the result applies
  // name to [x, y]. Each match is erased so that only unknown names remain afterwards.
  for (const auto& field : fields) {
    auto it = by_name.find(field.name);
    if (it == by_name.end()) {
      dorvik_error::panic(fmt::format("missing argument `{}` in call to `{}`", field.name, name));
    }
    ordered.push_back(std::move(it->second));
    by_name.erase(it);
  }
  // The leftover names are listed in hash-map order, which is not fixed.
  if (!by_name.empty()) {
    std::string rest;
    for (const auto& [n, t] : by_name) {
      if (!rest.empty()) rest += ", ";
      rest += n;
    }
    dorvik_error::panic(fmt::format("unexpected arguments in call to `{}`: {}", name, rest));
  }
  return Term(App{name, std::move(ordered)});
}

Term SortDef::call(std::initializer_list<std::pair<std::string_view, Term>> args) const {
  Args named;
  for (const auto& [n, t] : args) named.add(n, t);
  return call(std::move(named));
}

std::pair<Args, Term> SortDef::new_call() const {
  // Relaxed order is enough because only the uniqueness of each number matters. With counter value
  // 7 and fields a, b the variables are named v7_a and v7_b.
  const std::uint64_t n = new_call_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string prefix = fmt::format("v{}", n);
  Args vars;
  for (const auto& field : fields) {
    vars.add(field.name, Term::var(fmt::format("{}_{}", prefix, field.name)));
  }
  Term applied = call(vars);
  return {std::move(vars), std::move(applied)};
}

// --- Program ---------------------------------------------------------------

Program::Program() {
  // The built-in sorts are registered as classes up front, so add_class also rejects their names.
  for (const char* builtin : {"i64", "f64", "bool", "String", "BigInt", "BigRat", "Unit"}) {
    classes.push_back(ProgramSortClass{builtin, {}, SortClassKind::builtin()});
  }
}

void Program::add_class(std::string_view name) {
  for (const auto& c : classes) {
    if (c.name == name) dorvik_error::panic(fmt::format("class `{}` is already registered", name));
  }
  classes.push_back(ProgramSortClass{std::string(name), {}, SortClassKind::datatype()});
}

// Only the first class with a matching name takes the sort, which is recorded both under that
// class and as a flat Variant carrying its fields.
void Program::add_sort(const SortDef& sort) {
  for (auto& c : classes) {
    if (c.name == sort.class_name) {
      c.variants.push_back(sort.name);
      variants.push_back(Variant{sort.class_name, sort.name, sort.fields});
      return;
    }
  }
  dorvik_error::panic(fmt::format("unknown class `{}`", sort.class_name));
}

// --- Builders --------------------------------------------------------------

Term eq(Term a, Term b) {
  std::vector<Term> args;
  args.reserve(2);
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return Term(App{"=", std::move(args)});
}

Term neq(Term a, Term b) {
  std::vector<Term> args;
  args.reserve(2);
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return Term(App{"!=", std::move(args)});
}

Term app(const SortDef& sort, std::vector<Term> terms) {
  if (terms.size() != sort.fields.size()) {
    assert_eq_failed(fmt::format("`{}` expects {} args, got {}", sort.name, sort.fields.size(), terms.size()),
                     sort.fields.size(), terms.size());
  }
  return Term(App{sort.name, std::move(terms)});
}

SortDef sort(std::string_view class_name, std::string_view name,
             const std::vector<std::pair<std::string, std::string>>& fields) {
  SortDef def{std::string(class_name), std::string(name), {}};
  absl::flat_hash_set<std::string> seen;
  for (const auto& [field_name, field_sort] : fields) {
    if (!seen.insert(field_name).second) {
      dorvik_error::panic(fmt::format("duplicate field name {} in variant {}", field_name, name));
    }
    def.fields.push_back(Field{field_name, field_sort});
  }
  return def;
}

Rule rewrite(std::string_view name, Term lhs, Term rhs) {
  Rule rule;
  // The fact binds ?__rw to any term equal to lhs, and the union action then merges that term with
  // rhs.
  rule.facts.push_back(eq(Term::var("?__rw"), std::move(lhs)));
  rule.actions.push_back(Union{Term::var("?__rw"), std::move(rhs)});
  rule.name = std::string(name);
  return rule;
}

}  // namespace korvane::eqsat_utils::api
