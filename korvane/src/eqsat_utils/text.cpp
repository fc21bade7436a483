// The rule-program text: terms, actions, rules and whole programs.

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "eqsat/literal.hpp"
#include "korvane/eqsat_utils/api.hpp"

namespace korvane::eqsat_utils::api {

namespace {

// Merges several lambdas into one visitor for std::visit, each lambda handling one alternative;
// the deduction guide below lets it be built from a brace list of lambdas without naming their
// types.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Shortest positional (never exponential) text that reads back as the same
// double, with ".0" appended when it has no point; so not-a-number and the
// infinities are written "NaN.0", "inf.0" and "-inf.0".
std::string float_text(double value) {
  std::string text = eqsat::format_f64(value);
  // The point test keeps a whole value a float literal when read back: text "3" becomes "3.0",
  // while "2.5" is left as it is.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Wraps the value in double quotes and escapes only quote, backslash, tab and newline; every other
// byte is copied through. For example, a"b becomes "a\"b". The reserve covers just the two quotes,
// and escapes grow the string past it.
std::string string_text(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c); break;
    }
  }
  out.push_back('"');
  return out;
}

// Declared ahead because append_term and append_app call each other through nested applications.
void append_term(std::string& out, const Term& term);

// Writes "(head arg1 arg2 ...)" with one blank before each argument. An application with no
// arguments gives "(head)".
void append_app(std::string& out, const App& app) {
  out.push_back('(');
  out += app.head;
  for (const auto& arg : app.args) {
    out.push_back(' ');
    append_term(out, arg);
  }
  out.push_back(')');
}

void append_term(std::string& out, const Term& term) {
  std::visit(Overloaded{
                 [&](const Var& v) {
                   // A variable is written with one leading '?': "x" gives "?x", "?x" stays "?x",
                   // and an empty name gives "?".
                   if (v.name.empty() || v.name.front() != '?') out.push_back('?');
                   out += v.name;
                 },
                 [&](const App& a) { append_app(out, a); },
                 [&](const Lit& l) { out += literal_to_eqsat(l.value); },
             },
             term.node);
}

// The names joined with one blank between each two, empty names included.
std::string join_blank(const std::vector<std::string>& names) {
  std::string out;
  // For example, {"a", "", "b"} gives "a  b", with two blanks around the empty name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += names[i];
  }
  return out;
}

const char* container_name(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Vec: return "Vec";
    case ContainerKind::Set: return "Set";
    case ContainerKind::Map: return "Map";
    case ContainerKind::MultiSet: return "MultiSet";
  }
  // Reached only if kind holds none of the four listed enumerators; such a value is then written
  // as "Vec".
  return "Vec";
}

}  // namespace

// Integers go through fmt's default formatting, booleans become true or false, and the unit
// literal becomes "()".
std::string literal_to_eqsat(const RuleLiteral& literal) {
  return std::visit(Overloaded{
                        [](const IntLit& l) { return fmt::format("{}", l.value); },
                        [](const FloatLit& l) { return float_text(l.value); },
                        [](const BoolLit& l) { return std::string(l.value ? "true" : "false"); },
                        [](const StringLit& l) { return string_text(l.value); },
                        [](const UnitLit&) { return std::string("()"); },
                    },
                    literal);
}

std::string term_to_eqsat(const Term& term) {
  std::string out;
  append_term(out, term);
  return out;
}

// Each action becomes a keyword form over its terms: union and set take two terms, subsume and
// delete take one.
std::string action_to_eqsat(const Action& action) {
  return std::visit(Overloaded{
                        [](const Union& a) {
                          return fmt::format("(union {} {})", term_to_eqsat(a.a), term_to_eqsat(a.b));
                        },
                        [](const Set& a) {
                          return fmt::format("(set {} {})", term_to_eqsat(a.call), term_to_eqsat(a.value));
                        },
                        [](const Subsume& a) { return fmt::format("(subsume {})", term_to_eqsat(a.term)); },
                        [](const Delete& a) { return fmt::format("(delete {})", term_to_eqsat(a.term)); },
                    },
                    action);
}

// Builds "(rule (facts) (actions) :ruleset R :name "N")". Empty fact or action lists still give
// "()", and each option appears only when it is set. The ruleset is written bare and the name
// inside quotes.
std::string rule_to_eqsat(const Rule& rule) {
  std::string out = "(rule (";
  for (std::size_t i = 0; i < rule.facts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    append_term(out, rule.facts[i]);
  }
  out += ") (";
  for (std::size_t i = 0; i < rule.actions.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += action_to_eqsat(rule.actions[i]);
  }
  out.push_back(')');
  if (rule.ruleset) {
    out += " :ruleset ";
    out += *rule.ruleset;
  }
  if (rule.name) {
    out += " :name \"";
    out += *rule.name;
    out.push_back('"');
  }
  out.push_back(')');
  return out;
}

// Output order: ruleset declarations, then a blank line if there were any, then container sorts,
// then datatypes, then one blank line, then each function and rule on its own line in the order of
// items.
std::string Program::to_eqsat_string() const {
  std::string out;

  for (const auto& ruleset : rulesets) out += fmt::format("(ruleset {})\n", ruleset);
  if (!rulesets.empty()) out += "\n";

  for (const auto& c : classes) {
    // Only container classes produce a sort line here. Datatype classes are written in the next
    // section, and any other tag writes nothing.
    if (c.kind.tag != SortClassKind::Tag::Container) continue;
    out += fmt::format("(sort {} ({} {}))\n", c.name, container_name(c.kind.container),
                       join_blank(c.kind.container_args));
  }

  // A constructor's signature: its name and the sorts of the fields of the
  // first variant registered under that name.
  auto signature = [this](const std::string& ctor) {
    // When no variant carries this name the signature is the bare name, so the constructor is
    // written as "(Name)".
    std::string sig = ctor;
    for (const auto& v : variants) {
      if (v.name != ctor) continue;
      for (const auto& f : v.fields) {
        sig.push_back(' ');
        sig += f.sort;
      }
      break;
    }
    return sig;
  };

  bool any_datatype = false;
  for (const auto& c : classes) any_datatype |= c.kind.tag == SortClassKind::Tag::Datatype;

  // With mutual_datatypes set, every datatype class goes into one datatype* block. A class with no
  // variants then still gets its "(Name" and closing lines. Otherwise each class is written on its
  // own, and a class with no variants shrinks to "(datatype Name)".
  if (any_datatype && mutual_datatypes) {
    out += "(datatype*\n";
    for (const auto& c : classes) {
      if (c.kind.tag != SortClassKind::Tag::Datatype) continue;
      out += fmt::format("    ({}\n", c.name);
      for (const auto& ctor : c.variants) out += fmt::format("        ({})\n", signature(ctor));
      out += "    )\n";
    }
    out += ")\n";
  } else if (any_datatype) {
    for (const auto& c : classes) {
      if (c.kind.tag != SortClassKind::Tag::Datatype) continue;
      if (c.variants.empty()) {
        out += fmt::format("(datatype {})\n", c.name);
        continue;
      }
      out += fmt::format("(datatype {}\n", c.name);
      for (const auto& ctor : c.variants) out += fmt::format("  ({})\n", signature(ctor));
      out += ")\n";
    }
  }

  // Written even when no sort or datatype came before it.
  out += "\n";

  for (const auto& item : items) {
    std::visit(Overloaded{
                   [&](const Function& f) {
                     // For example, a function f with inputs {A, B}, output C and merge m gives
                     // "(function f (A B) C :merge m)".
                     out += fmt::format("(function {} ({}) {}", f.name, join_blank(f.inputs), f.output);
                     if (f.merge) out += fmt::format(" :merge {}", *f.merge);
                     out += ")";
                   },
                   [&](const Rule& r) { out += rule_to_eqsat(r); },
               },
               item);
    out += "\n";
  }
  return out;
}

}  // namespace korvane::eqsat_utils::api
