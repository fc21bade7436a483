#pragma once

// The base vocabulary of every rule program: the classes Expression, EList
// and DType with their 29 constructors, the thirteen engine operations that
// rules call, the term builders over them, and the base expression and
// cleanup programs.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvane/eqsat_utils/api.hpp"

namespace korvane::eqsat_utils::base {

// The 42 constructor descriptions, in a fixed order.
struct BaseSorts {
  enum Entry : std::size_t {
    MNum, MFloat, MIter, MVar,
    MAdd, MSub, MMul, MCeilDiv, MDiv, MMod, MMin, MMax, MAnd, MOr, MGte, MLt, MFloorTo,
    MReplace,
    ECons, ENil, MReplaceList, ReplaceNthFromEnd, RemoveNthFromEnd, RowMajor,
    F32, F16, Bf16, Int, Bool,
    PrimAdd, PrimSub, PrimMul, PrimDiv, PrimMod, PrimMax, PrimMin, PrimAnd, PrimLt, PrimGte,
    Len, NthFromEnd, NElements,
  };
  static constexpr std::size_t COUNT = 42;
  // Entries 0..28 are registered in programs; 29..41 only check call arity.
  static constexpr std::size_t REGISTERED = 29;

  std::array<api::SortDef, COUNT> entries;

  // Builds the table. Cannot fail.
  static BaseSorts create();

  const api::SortDef& operator[](Entry e) const { return entries[e]; }

  // The entry with that constructor/operation name; an unknown name is an
  // invariant failure "no base sort named `{}`".
  const api::SortDef& by_name(std::string_view name) const;

  // Adds the classes "Expression", "EList", "DType" (in this order) and
  // entries 0..28 to the program. Fails as `Program::add_class` does when a
  // class name is taken.
  void register_sorts(api::Program& program) const;
};

// Read access to the one process-wide table, built on first use (safe for
// concurrent first use) and never changed afterwards.
const BaseSorts& base_sorts();

struct SortsHandle {
  const BaseSorts& operator*() const { return base_sorts(); }
  const BaseSorts* operator->() const { return &base_sorts(); }
  const api::SortDef& operator[](BaseSorts::Entry e) const { return base_sorts()[e]; }
};
// `SORTS[BaseSorts::MReplace]`, `SORTS->by_name("MAdd")`.
inline constexpr SortsHandle SORTS{};

// --- Term builders over the engine's i64 primitives and base functions ------

api::Term padd(api::Term a, api::Term b);  // (+ a b)
api::Term psub(api::Term a, api::Term b);  // (- a b)
api::Term pmul(api::Term a, api::Term b);  // (* a b)
api::Term pdiv(api::Term a, api::Term b);  // (/ a b)
api::Term pmod(api::Term a, api::Term b);  // (% a b)
api::Term pmax(api::Term a, api::Term b);  // (max a b)
api::Term pmin(api::Term a, api::Term b);  // (min a b)
api::Term pand(api::Term a, api::Term b);  // (& a b)
api::Term plt(api::Term a, api::Term b);   // (< a b)
api::Term pgte(api::Term a, api::Term b);  // (>= a b)

api::Term len_f(api::Term list);                    // (len list)
api::Term nth_f(api::Term list, api::Term index);   // (nth_from_end list index)
api::Term nelem_f(api::Term list);                  // (n_elements list)

api::Term replace(api::Term x, api::Term from, api::Term to);         // (MReplace x from to)
api::Term replace_list(api::Term list, api::Term from, api::Term to);  // (MReplaceList list from to)
api::Term replace_nth(api::Term list, api::Term to, api::Term ind);    // (ReplaceNthFromEnd list to ind)

// (dtype x): the IR -> DType function of the graph programs. Does not touch
// the shared table.
api::Term dtype(api::Term x);
// (Op kind inputs), built directly without a description or a check.
api::Term op_term(api::Term kind, api::Term inputs);

// The two-operand expression constructors, each (C a b) through the
// constructor's `SortDef::call` with the named arguments a and b.
api::Term madd(api::Term a, api::Term b);
api::Term msub(api::Term a, api::Term b);
api::Term mmul(api::Term a, api::Term b);
api::Term mdiv(api::Term a, api::Term b);
api::Term mceildiv(api::Term a, api::Term b);
api::Term mmod(api::Term a, api::Term b);
api::Term mmin(api::Term a, api::Term b);
api::Term mmax(api::Term a, api::Term b);
api::Term mfloorto(api::Term a, api::Term b);

// --- Base programs ---------------------------------------------------------

// The base expression program: rulesets expr, cleanup and early; the
// datatype block; the functions len, nth_from_end, n_elements; the 68
// expression rules. The same text on every call.
std::string base_expression_eqsat();

// The base cleanup program: ruleset base_cleanup and the eight delete rules
// of the auxiliary terms. Usable only after the base expression text.
std::string base_cleanup_eqsat();

}  // namespace korvane::eqsat_utils::base
