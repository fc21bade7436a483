/*
 * Chooses, row by row, between the columns of a then batch and an else batch, using the first
 * column of a boolean mask batch. A branch must have as many rows as the mask, or exactly one row,
 * which is then broadcast as a scalar. The output is as wide as the wider branch, and the narrower
 * branch reuses its column 0 for the extra positions. Field names come from the wider branch, or
 * from then on a tie.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "vantu2/batch.hpp"
#include "vantu2/op/row.hpp"
#include "vantu2/typename.hpp"

namespace vantu2::op::where {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

// Branch column i (column 0 when the branch is narrower), as it is when it has
// `rows` rows, or as its one value when it has a single row.
Result<arrow::Datum> column_for_broadcast(const arrow::RecordBatch& branch, int i, std::int64_t rows) {
  // Checked before indexing, since the fallback to column 0 needs at least one column.
  if (branch.num_columns() == 0) return fail(Error::reader("where requires at least one branch column"));
  const auto& column = branch.column(i < branch.num_columns() ? i : 0);
  // This case is tested first, so when the mask itself has one row, a one-row branch stays an
  // array.
  if (branch.num_rows() == rows) return arrow::Datum(column);
  if (branch.num_rows() == 1) {
    DORVIK_ARROW_ASSIGN(auto scalar, column->GetScalar(0));
    return arrow::Datum(std::move(scalar));
  }
  return fail(Error::reader(
      fmt::format("where requires branch row count to be {} or 1, got {}", rows, branch.num_rows())));
}

}  // namespace

Result<std::optional<BatchList>> WhereBatchOp::consume(const RuntimeDB& db) {
  const BatchPtr& mask = db.latest(mask_);
  const BatchPtr& then = db.latest(then_);
  const BatchPtr& otherwise = db.latest(else_);
  if (!mask || !then || !otherwise) return std::nullopt;

  if (mask->num_columns() == 0) return fail(Error::reader("where mask requires at least one column"));
  // Only mask column 0 is read; any further mask columns are ignored.
  if (mask->column(0)->type_id() != arrow::Type::BOOL) return fail(Error::reader("where mask must be a boolean column"));
  const std::int64_t rows = mask->num_rows();
  // A null mask entry takes the else branch.
  DORVIK_ARROW_ASSIGN(arrow::Datum condition,
                      arrow::compute::CallFunction("coalesce", {mask->column(0), arrow::Datum(false)}));

  // Example: a then batch with 3 columns and an else batch with 1 column give 3 output columns,
  // each chosen against else column 0.
  const int width = std::max(then->num_columns(), otherwise->num_columns());
  const auto& names = otherwise->num_columns() > then->num_columns() ? *otherwise->schema() : *then->schema();
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < width; ++i) {
    DORVIK_ASSIGN_OR_RETURN(auto then_column, column_for_broadcast(*then, i, rows));
    DORVIK_ASSIGN_OR_RETURN(auto else_column, column_for_broadcast(*otherwise, i, rows));
    // Types are compared exactly, so int32 against int64 fails rather than being cast.
    if (!then_column.type()->Equals(*else_column.type())) {
      return fail(Error::reader(fmt::format("where requires matching branch dtypes: then={} else={}",
                                            type_name(*then_column.type()), type_name(*else_column.type()))));
    }
    DORVIK_ARROW_ASSIGN(auto chosen, arrow::compute::IfElse(condition, then_column, else_column));
    // The condition is an array as long as the mask, so the result is always a full array even
    // when both branches are scalars.
    columns.push_back(chosen.make_array());
  }
  for (int i = 0; i < width; ++i) {
    // Fields are built after the columns, so each one carries the type that IfElse returned.
    fields.push_back(arrow::field(names.field(i)->name(), columns[static_cast<std::size_t>(i)]->type(), true));
  }
  DORVIK_ASSIGN_OR_RETURN(auto result, batch::make_batch(arrow::schema(std::move(fields)), std::move(columns)));
  return BatchList{std::move(result)};
}

}  // namespace vantu2::op::where
