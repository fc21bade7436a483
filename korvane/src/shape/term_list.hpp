#pragma once

// Helpers over raw term lists shared by the expression sources.

#include <span>

#include "korvane/shape/expression.hpp"

namespace korvane::shape::expression::detail {

// True when the terms form exactly one complete expression: no operator runs
// short of operands and one value is left at the end.
bool is_complete(std::span<const Term> terms) noexcept;

}  // namespace korvane::shape::expression::detail
