#include "dorvik_reader/readers/stream.hpp"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type_traits.h>

#include "dorvik_telemetry/facade.hpp"
#include "dorvik_telemetry/telemetry.hpp"

namespace dorvik_reader::readers {

using dorvik_error::fail;
namespace facade = dorvik_telemetry::facade;

void log_batch(std::string_view name, std::size_t counter, const arrow::RecordBatch& batch) {
  if (dorvik_telemetry::enabled(facade::Level::Info) && facade::max_level() >= facade::Level::Info) {
    facade::logf(facade::Level::Info, "dorvik_reader::stream", "reader={} batch={} rows={} cols={}", name, counter,
                 batch.num_rows(), batch.num_columns());
  }
}

Result<void> stream_record_batches(std::string_view name, std::size_t& counter, bool& delivered, bool merge,
                                   const BatchSource& source, const BatchCallback& callback) {
  if (!merge) {
    for (;;) {
      DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr batch, source());
      if (!batch) return {};
      delivered = true;
      log_batch(name, counter, *batch);
      DORVIK_TRY(callback(std::move(batch)));
      ++counter;
    }
  }
  std::vector<RecordBatchPtr> batches;
  for (;;) {
    DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr batch, source());
    if (!batch) break;
    delivered = true;
    batches.push_back(std::move(batch));
  }
  if (batches.empty()) return {};
  DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr merged, merge_record_batches(batches));
  batches.clear();
  log_batch(name, counter, *merged);
  DORVIK_TRY(callback(std::move(merged)));
  ++counter;
  return {};
}

namespace {

bool holds_text(const arrow::DataType& type) {
  if (arrow::is_string(type.id())) return true;
  for (const auto& child : type.fields()) {
    if (holds_text(*child->type())) return true;
  }
  return false;
}

}  // namespace

arrow::Status validate_text(const arrow::RecordBatch& batch) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& column = batch.column(i);
    if (!holds_text(*column->type())) continue;
    auto st = column->ValidateFull();
    if (!st.ok()) return arrow::Status::Invalid("column `", batch.schema()->field(i)->name(), "`: ", st.message());
  }
  return arrow::Status::OK();
}

Result<RecordBatchPtr> merge_record_batches(const std::vector<RecordBatchPtr>& batches) {
  if (batches.empty()) return fail(Error::reader_is_void());
  if (batches.size() == 1) return batches.front();
  auto merged = arrow::ConcatenateRecordBatches(batches);
  if (!merged.ok()) return fail(Error::arrow(merged.status()));
  return *std::move(merged);
}

Result<dorvik_dataframe::DataFrame> dataframe_from_stream(OnceReader& reader) {
  std::vector<RecordBatchPtr> batches;
  DORVIK_TRY(reader.read_stream([&](RecordBatchPtr batch) -> Result<void> {
    batches.push_back(std::move(batch));
    return {};
  }));
  DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr merged, merge_record_batches(batches));
  batches.clear();
  return dorvik_dataframe::DataFrame::try_from(std::move(merged));
}

}  // namespace dorvik_reader::readers
