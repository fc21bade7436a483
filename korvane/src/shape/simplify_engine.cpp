// The rule-engine step of simplification.

#include "simplify_internal.hpp"

namespace korvane::shape::expression::detail {

// Until the rule engine is linked into korvane, an expression is its own
// simplest known form.
Expression simplify_with_engine(const Expression& e) { return e; }

}  // namespace korvane::shape::expression::detail
