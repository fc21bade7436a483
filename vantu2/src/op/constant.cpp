/*
 * Emits one single-row batch holding a literal, once only: the first consume builds it, and every
 * later call returns nothing.
 */
#include <arrow/api.h>

#include "vantu2/op/row.hpp"

namespace vantu2::op::constant {

namespace {

// An F64 literal becomes a double column, any other tag a string column; the one field is always
// named `literal`.
Result<BatchPtr> literal_batch(const program::Literal& value) {
  std::shared_ptr<arrow::Array> column;
  if (value.tag == program::Literal::Tag::F64) {
    arrow::DoubleBuilder builder;
    DORVIK_ARROW_TRY(builder.Append(value.f64));
    DORVIK_ARROW_TRY(builder.Finish(&column));
  } else {
    arrow::StringBuilder builder;
    DORVIK_ARROW_TRY(builder.Append(value.string));
    DORVIK_ARROW_TRY(builder.Finish(&column));
  }
  auto schema = arrow::schema({arrow::field("literal", column->type(), /*nullable=*/true)});
  return arrow::RecordBatch::Make(std::move(schema), 1, {std::move(column)});
}

}  // namespace

ConstantBatchOp::ConstantBatchOp(std::size_t opref, const program::Constant& op) : opref_(opref), value_(op.value) {}

Result<std::optional<BatchList>> ConstantBatchOp::consume(const RuntimeDB&) {
  if (emitted_) return std::nullopt;
  DORVIK_ASSIGN_OR_RETURN(auto batch, literal_batch(value_));
  // Set only after the build succeeds, so a failed build is tried again on the next call.
  emitted_ = true;
  return BatchList{std::move(batch)};
}

}  // namespace vantu2::op::constant
