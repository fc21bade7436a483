#pragma once

#include <cstdint>

#include "korvane/shape/expression.hpp"

namespace korvane::shape::expression::detail {

// One rule-engine run over `e`: the shortest term of its class, or `e`
// itself when no member of the class reads back as an expression.
Expression simplify_with_engine(const Expression& e);

}  // namespace korvane::shape::expression::detail
