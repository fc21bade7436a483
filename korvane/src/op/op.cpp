/*
 * Gives a dialect-wrapped operator a debug text, lets an LLIROp hand back the operator it wraps
 * when that operator is a native op, an input or an output, and makes extraction of an EqsatOp end
 * in a panic.
 */
#include "korvane/op/op.hpp"

#include <fmt/format.h>

#include "korvane/hlir/ops.hpp"

namespace korvane::op {

std::string DialectOp::debug() const {
  const std::string inner = std::visit([](const auto& op) { return op->debug(); }, op_);
  return fmt::format("DialectOp({})", inner);
}

namespace {

// Null unless the trait is a DialectOp whose variant holds a std::shared_ptr<T>; a DialectOp
// holding any other alternative also gives null.
template <typename T>
std::shared_ptr<T> wrapped_as(const DialectOpTrait& trait) {
  const auto* dialect = trait.as<DialectOp>();
  if (dialect == nullptr) return nullptr;
  const auto* held = std::get_if<std::shared_ptr<T>>(&dialect->wrapped());
  return held != nullptr ? *held : nullptr;
}

}  // namespace

std::shared_ptr<hlir::NativeOp> LLIROp::as_native() const { return wrapped_as<hlir::NativeOp>(*op_); }
std::shared_ptr<hlir::Input> LLIROp::as_input() const { return wrapped_as<hlir::Input>(*op_); }
std::shared_ptr<hlir::Output> LLIROp::as_output() const { return wrapped_as<hlir::Output>(*op_); }

Extracted EqsatOp::extract(const eqsat_utils::SerializedEGraph&, std::span<const std::string_view>,
                           std::vector<std::string_view>, eqsat_utils::ListMemo&, eqsat_utils::ExprMemo&) const {
  dorvik_error::panic(fmt::format("Extraction not implemented for {}!", debug()));
}

}  // namespace korvane::op
