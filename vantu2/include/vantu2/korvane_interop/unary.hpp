#pragma once

// Negation and cumulative sum of a numeric column through a tensor graph.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/array.h>

#include "dorvik_error/error.hpp"
#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::korvane_interop::unary {

using dorvik_error::Result;
using UnaryOpKind = vantu_frontend::frontend::program::UnaryOpKind;
using arrays::with_validity;

// The kind as messages show it: "Neg", "Cumsum", "PctChange { n: 1 }", ...
std::string debug_text(const UnaryOpKind& kind);

// `Neg` or `Cumsum` of a bridge-type column, nulls kept at their rows, in the
// column's own type. Other kinds fail with "unary {} does not use korvane
// unary interop"; a column outside the bridge types with the bridge's error;
// an Int8 column (computed, but without a conversion back) with "unary {}
// does not support dtype {} yet".
Result<std::shared_ptr<arrow::Array>> unary_array(const UnaryOpKind& kind, const std::shared_ptr<arrow::Array>& array);

}  // namespace vantu2::korvane_interop::unary
