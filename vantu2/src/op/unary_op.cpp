/*
 * Applies one unary op to every column of the latest batch of its input. unary_array sends Neg and
 * Cumsum to the korvane unary kernels. Diff and PctChange pass a dtype gate and then go to the
 * Arrow-based helpers. Lead and Lag go to shift_array. UnaryOpBatchOp::consume builds the output
 * schema first, then the columns. make_unary_op wraps the operator for the pipeline factory.
 */
#include "vantu2/op/unary_op.hpp"

#include <arrow/api.h>
#include <fmt/format.h>

#include "vantu2/batch.hpp"
#include "vantu2/korvane_interop/unary.hpp"
#include "vantu2/op/factory.hpp"
#include "vantu2/typecheck.hpp"
#include "vantu2/typename.hpp"

namespace vantu2::op::unary_op {

using dorvik_error::Error;
using dorvik_error::fail;
using Tag = UnaryOpKind::Tag;

namespace {

// Diff and PctChange take the nine numeric kernel types only.
Result<void> gate(const char* what, const arrow::Array& column) {
  // This check names the op and the dtype in its message. The class check that follows catches a
  // column whose class does not match its numeric type id.
  if (!typecheck::is_numeric_kernel_type(column.type_id())) {
    return fail(Error::reader(fmt::format("{} does not support dtype {} yet", what, type_name(*column.type()))));
  }
  if (dynamic_cast<const arrow::PrimitiveArray*>(&column) == nullptr) return fail(Error::unsupported_data_type());
  return {};
}

}  // namespace

Result<ArrayPtr> unary_array(const UnaryOpKind& kind, const ArrayPtr& column) {
  switch (kind.tag) {
    case Tag::Neg:
    case Tag::Cumsum:
      return korvane_interop::unary::unary_array(kind, column);
    case Tag::PctChange:
      DORVIK_TRY(gate("pct_change", *column));
      return pct_change_array(*column, kind.n);
    case Tag::Diff:
      DORVIK_TRY(gate("diff", *column));
      return diff_array(*column, kind.n);
    case Tag::Lead:
      // Lead and Lag are not gated, so they also work on BOOL and STRING columns.
      return shift_array(*column, Shift::lead_by(kind.n));
    case Tag::Lag:
      return shift_array(*column, Shift::lag_by(kind.n));
  }
  // Reached only when the tag holds a value outside the listed enumerators.
  dorvik_error::panic("unknown unary op kind");
}

Result<std::optional<BatchList>> UnaryOpBatchOp::consume(const RuntimeDB& db) {
  const auto& input = db.latest(on_);
  if (!input) return std::nullopt;
  const auto& schema = *input->schema();
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(input->num_columns()));
  for (int i = 0; i < input->num_columns(); ++i) {
    // PctChange always produces float64 because its helper builds doubles. Every other op takes
    // the input column's own type for its field.
    auto type = kind_.tag == Tag::PctChange ? arrow::float64() : input->column(i)->type();
    fields.push_back(arrow::field(schema.field(i)->name(), std::move(type), /*nullable=*/true));
  }
  std::vector<ArrayPtr> columns;
  columns.reserve(fields.size());
  for (int i = 0; i < input->num_columns(); ++i) {
    // Any column's error returns before a batch is built, so no partial output is emitted.
    DORVIK_ASSIGN_OR_RETURN(auto column, unary_array(kind_, input->column(i)));
    columns.push_back(std::move(column));
  }
  DORVIK_ASSIGN_OR_RETURN(auto out, batch::make_batch(arrow::schema(std::move(fields)), std::move(columns)));
  return BatchList{std::move(out)};
}

}  // namespace vantu2::op::unary_op

namespace vantu2::op::factory {

Result<StatefulBatchOpPtr> make_unary_op(std::size_t opref, const program::UnaryOp& op) {
  return std::make_unique<unary_op::UnaryOpBatchOp>(opref, op);
}

}  // namespace vantu2::op::factory
