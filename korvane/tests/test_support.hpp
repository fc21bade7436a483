#pragma once

// Helpers shared by the korvane tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "dorvik_error/panic.hpp"
#include "korvane/shape/expression.hpp"

namespace korvane_test {

// The message of the invariant failure `f` raises, or "<no failure>".
template <typename F>
std::string panic_text(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const dorvik_error::Panic& p) {
    return p.what();
  }
  return "<no failure>";
}

// Short spellings of expression terms for tables of cases.
namespace terms {
using korvane::shape::expression::Expression;
using korvane::shape::expression::Tag;
using korvane::shape::expression::Term;
inline Term N(std::int32_t n) { return Term::num(n); }
inline Term V(char32_t c) { return Term::var(c); }
inline Term O(Tag t) { return Term::op(t); }
inline Expression L(std::initializer_list<Term> t) { return Expression::intern(t); }
}  // namespace terms

}  // namespace korvane_test
