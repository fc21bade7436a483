#include "vantu2/op/merge.hpp"

#include <cstdint>
#include <limits>

#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>

#include "vantu2/pool.hpp"

namespace vantu2::op::merge {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return fail(Error::arrow(std::string("no record batches to concatenate")));
  if (batches.size() == 1) return batches.front();
  const auto& schema = batches.front()->schema();
  const int ncols = schema->num_fields();
  std::int64_t rows = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (batches[b]->num_columns() != ncols) {
      return fail(Error::arrow(fmt::format("cannot concatenate record batches: batch {} has {} columns, expected {}",
                                           b, batches[b]->num_columns(), ncols)));
    }
    rows += batches[b]->num_rows();
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) {
    arrow::ArrayVector pieces;
    pieces.reserve(batches.size());
    for (const auto& batch : batches) pieces.push_back(batch->column(c));
    DORVIK_ARROW_ASSIGN(auto column, arrow::Concatenate(pieces));
    if (!column->type()->Equals(*schema->field(c)->type())) {
      return fail(Error::arrow(fmt::format("cannot concatenate record batches: column {} is {}, expected {}", c,
                                           column->type()->ToString(), schema->field(c)->type()->ToString())));
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

Result<void> check_row_count(std::string_view label, std::size_t rows) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (rows > kMax) {
    return fail(Error::reader(
        fmt::format("{} input has {} rows, more than the {} rows that 32-bit row indices address", label, rows, kMax)));
  }
  return {};
}

Result<std::vector<std::shared_ptr<arrow::Array>>> take_columns(const arrow::RecordBatch& batch,
                                                                const arrow::Array& indices) {
  // The columns are gathered on the pool; the first failing column's error
  // is returned.
  auto taken = pool::parallel_map(static_cast<std::size_t>(batch.num_columns()),
                                  [&](std::size_t c) -> Result<std::shared_ptr<arrow::Array>> {
                                    DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Array> out,
                                                        arrow::compute::Take(*batch.column(static_cast<int>(c)), indices));
                                    return out;
                                  });
  std::vector<std::shared_ptr<arrow::Array>> out;
  out.reserve(taken.size());
  for (auto& t : taken) {
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> make_batch(std::shared_ptr<arrow::Schema> schema, std::int64_t rows,
                                                       std::vector<std::shared_ptr<arrow::Array>> columns) {
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return fail(Error::arrow(fmt::format("record batch has {} columns for {} fields", columns.size(),
                                         schema->num_fields())));
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& field = schema->field(static_cast<int>(c));
    if (!field->nullable() && columns[c]->null_count() > 0) {
      return fail(Error::arrow(
          fmt::format("column '{}' is declared non-nullable but contains null values", field->name())));
    }
  }
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  DORVIK_ARROW_TRY(batch->Validate());
  return batch;
}

}  // namespace vantu2::op::merge
