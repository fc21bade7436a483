#include "vantu2/op/order_by.hpp"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>

#include "vantu2/batch.hpp"

namespace vantu2::op::order_by {

using dorvik_error::Error;
using dorvik_error::fail;
namespace cp = arrow::compute;

Result<std::optional<BatchList>> OrderByBatchOp::consume(const RuntimeDB& db) {
  const auto& what = db.latest(what_);
  const auto& by = db.latest(by_);
  if (!what || !by) return std::nullopt;
  if (what->num_rows() != by->num_rows()) {
    return fail(Error::reader(
        fmt::format("orderby requires matching row counts: what={} by={}", what->num_rows(), by->num_rows())));
  }
  if (by->num_columns() == 0) return fail(Error::reader("orderby requires at least one sort column"));

  // Every column of `by` in order, one direction for all, nulls first.
  std::vector<cp::SortKey> keys;
  const auto order = ascending_ ? cp::SortOrder::Ascending : cp::SortOrder::Descending;
  for (int i = 0; i < by->num_columns(); ++i) keys.emplace_back(arrow::FieldRef(i), order, cp::NullPlacement::AtStart);
  DORVIK_ARROW_ASSIGN(auto indices, cp::SortIndices(arrow::Datum(by), cp::SortOptions(std::move(keys))));

  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(what->num_columns()));
  for (const auto& column : what->columns()) {
    DORVIK_ARROW_ASSIGN(auto taken, cp::Take(*column, *indices));
    columns.push_back(std::move(taken));
  }
  DORVIK_ASSIGN_OR_RETURN(auto sorted, batch::make_batch(what->schema(), std::move(columns)));
  return BatchList{std::move(sorted)};
}

}  // namespace vantu2::op::order_by
