/*
 * Keeps the rows of an upstream batch that the first column of another op's mask batch selects,
 * and waits until both have a batch.
 */
#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>

#include "vantu2/op/row.hpp"

namespace vantu2::op::filter {

using dorvik_error::Error;
using dorvik_error::fail;

Result<std::optional<BatchList>> FilterBatchOp::consume(const RuntimeDB& db) {
  const BatchPtr& on = db.latest(on_);
  const BatchPtr& mask = db.latest(mask_);
  if (!on || !mask) return std::nullopt;
  // Only column 0 of the mask is read. It must be boolean and as long as the batch has rows, and
  // both checks run before filtering.
  if (mask->num_columns() == 0) return fail(Error::reader("filter mask requires at least one column"));
  const auto& column = mask->column(0);
  if (column->type_id() != arrow::Type::BOOL) return fail(Error::reader("filter mask must be a boolean column"));
  if (column->length() != on->num_rows()) {
    return fail(Error::reader(
        fmt::format("filter requires matching row counts: on={} mask={}", on->num_rows(), column->length())));
  }
  // Null mask entries drop their row, like false ones.
  DORVIK_ARROW_ASSIGN(auto filtered, arrow::compute::Filter(arrow::Datum(on), arrow::Datum(column)));
  return BatchList{filtered.record_batch()};
}

}  // namespace vantu2::op::filter
