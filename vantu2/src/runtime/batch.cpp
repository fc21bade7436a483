/*
 * Builds and concatenates Arrow record batches after checking their columns against a schema.
 * make_batch and concat_batches both pass their columns through check_columns before
 * arrow::RecordBatch::Make. A batch built by either therefore has one column per field, matching
 * types, equal lengths and no nulls in non-nullable fields. Errors are reported as dorvik arrow
 * errors carrying the failing detail.
 */
#include "vantu2/batch.hpp"

#include <arrow/array/concatenate.h>
#include <fmt/format.h>

#include "vantu2/typename.hpp"

namespace vantu2::batch {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

// The checks run in a fixed order (column count, then type, length and nullability per column),
// and the first failure is the one returned.
Result<void> check_columns(const arrow::Schema& schema, const std::vector<std::shared_ptr<arrow::Array>>& columns,
                           std::int64_t rows) {
  if (static_cast<std::size_t>(schema.num_fields()) != columns.size()) {
    return fail(Error::arrow(fmt::format("number of columns({}) must match number of fields({}) in schema",
                                         columns.size(), schema.num_fields())));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& field = *schema.field(static_cast<int>(i));
    const auto& column = *columns[i];
    if (!column.type()->Equals(*field.type())) {
      return fail(Error::arrow(fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                                           type_name(*field.type()), type_name(*column.type()), i)));
    }
    if (column.length() != rows) {
      return fail(Error::arrow("all columns in a record batch must have the same length"));
    }
    if (!field.nullable() && column.null_count() > 0) {
      return fail(Error::arrow(
          fmt::format("Column '{}' is declared as non-nullable but contains null values", field.name())));
    }
  }
  return {};
}

}  // namespace

Result<BatchPtr> make_batch(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::Array>> columns) {
  // The row count comes from the first column, so a batch with no columns is refused rather than
  // given zero rows.
  if (columns.empty()) return fail(Error::arrow("must either specify a row count or at least one column"));
  const std::int64_t rows = columns.front()->length();
  DORVIK_TRY(check_columns(*schema, columns, rows));
  return arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
}

Result<BatchPtr> concat_batches(const BatchList& batches) {
  if (batches.empty()) return fail(Error::arrow("concatenation of no record batches"));
  // A lone batch is returned as the same shared pointer, without concatenation and without being
  // rechecked.
  if (batches.size() == 1) return batches.front();
  const auto& schema = batches.front()->schema();
  const int width = schema->num_fields();
  std::int64_t rows = 0;
  for (const auto& b : batches) {
    // Only widths are compared up front; column types are checked by Concatenate and then by
    // check_columns against the first batch's schema, including its nullability.
    if (b->num_columns() != width) {
      return fail(Error::arrow(fmt::format("cannot concatenate a batch of {} columns to batches of {} columns",
                                           b->num_columns(), width)));
    }
    // The expected total is the sum of row counts, e.g. batches of 3 and 4 rows must concatenate
    // to 7.
    rows += b->num_rows();
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    arrow::ArrayVector pieces;
    pieces.reserve(batches.size());
    for (const auto& b : batches) pieces.push_back(b->column(i));
    DORVIK_ARROW_ASSIGN(auto column, arrow::Concatenate(pieces));
    columns.push_back(std::move(column));
  }
  DORVIK_TRY(check_columns(*schema, columns, rows));
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

}  // namespace vantu2::batch
