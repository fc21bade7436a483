/*
 * Reduces every column of a batch to a single result, and feeds a reduce operator each batch of
 * its input that it has not reduced before. reduce_batch builds one output column per input column
 * through the korvane kernels. ReduceBatchOp::consume counts batches across those already released
 * by the database and those still held, and remembers that count in reduced_.
 */
#include "vantu2/op/reduce.hpp"

#include <algorithm>

#include "vantu2/batch.hpp"
#include "vantu2/korvane_interop/reduce.hpp"

namespace vantu2::op::reduce {

namespace kernel = korvane_interop::reduce;

// Column names and order are kept, and each field's type comes from kernel::result_type. The first
// kernel error aborts the whole batch.
Result<BatchPtr> reduce_batch(const ReduceKind& kind, const arrow::RecordBatch& batch) {
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& field = batch.schema()->field(i);
    fields.push_back(arrow::field(field->name(), kernel::result_type(kind, field->type()), /*nullable=*/true));
    DORVIK_ASSIGN_OR_RETURN(auto column, kernel::reduce_array(kind, batch.column(i)));
    columns.push_back(std::move(column));
  }
  return batch::make_batch(arrow::schema(std::move(fields)), std::move(columns));
}

Result<std::optional<BatchList>> ReduceBatchOp::consume(const RuntimeDB& db) {
  // Only what `on` added since the last time, so each reduction appears once.
  // Batches freed before this op saw them are not reduced again later.
  const auto history = db.history(on_);
  const std::size_t base = db.released(on_);
  const std::size_t total = base + history.size();
  if (reduced_ >= total) return std::nullopt;
  BatchList rows;
  rows.reserve(total - std::max(reduced_, base));
  // Example: base 3, two live batches, reduced_ 1 gives total 5 and a start index of max(1,3)-3 =
  // 0, so both live batches are reduced and reduced_ becomes 5.
  for (std::size_t i = std::max(reduced_, base) - base; i < history.size(); ++i) {
    DORVIK_ASSIGN_OR_RETURN(auto row, reduce_batch(kind_, *history[i]));
    rows.push_back(std::move(row));
  }
  reduced_ = total;
  // Reached only when no live batch was left to reduce, and reduced_ has still moved past the
  // released ones.
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace vantu2::op::reduce
