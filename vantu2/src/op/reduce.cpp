#include "vantu2/op/reduce.hpp"

#include "vantu2/batch.hpp"
#include "vantu2/korvane_interop/reduce.hpp"

namespace vantu2::op::reduce {

namespace kernel = korvane_interop::reduce;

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
  const auto history = db.history(on_);
  // Only what `on` added since the last pass, so each reduction appears once.
  if (reduced_ >= history.size()) return std::nullopt;
  BatchList rows;
  rows.reserve(history.size() - reduced_);
  for (std::size_t i = reduced_; i < history.size(); ++i) {
    DORVIK_ASSIGN_OR_RETURN(auto row, reduce_batch(kind_, *history[i]));
    rows.push_back(std::move(row));
  }
  reduced_ = history.size();
  return rows;
}

}  // namespace vantu2::op::reduce
