#pragma once

// The batch pump shared by the file readers, the per-batch log line and the
// whole-input `read`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string_view>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/status.h>

#include "dorvik_reader/once_reader.hpp"

namespace dorvik_reader::readers {

// One source of record batches: each call yields the next batch, null at the
// end, or the source's error (already in the reader's error form).
using BatchSource = std::function<Result<RecordBatchPtr>()>;

// Hands the batches of `source` to `callback`. `counter` numbers the batches
// and runs on across the files of one read_stream; `delivered` is set when a
// batch was read. With `merge`, all batches of the source are concatenated
// into one (nothing is delivered for an empty source); `rows_hint`, when the
// source knows it, is its row count.
Result<void> stream_record_batches(std::string_view name, std::size_t& counter, bool& delivered, bool merge,
                                   const BatchSource& source, const BatchCallback& callback,
                                   std::int64_t rows_hint = 0);

// Concatenates batches as they arrive: fixed-width columns are copied into
// one buffer each (sized by the row hint, grown past it) and every batch
// can be dropped once added, so the parts and the whole are never all held
// at once. The result is merge_record_batches' over the same batches: one
// batch is returned as it is, several under the first batch's schema, and
// batches that do not line up with the first fail as that concatenation
// fails.
class BatchMerger {
 public:
  explicit BatchMerger(std::int64_t rows_hint = 0) : rows_hint_(rows_hint) {}
  Result<void> add(RecordBatchPtr batch);
  // Null when nothing was added.
  Result<RecordBatchPtr> finish();

 private:
  struct Column {
    int width = 0;  // bytes per value; 0: the pieces are concatenated at the end
    std::shared_ptr<arrow::ResizableBuffer> data, validity;
    std::int64_t nulls = 0;
    std::vector<std::shared_ptr<arrow::Array>> pieces;
  };
  Result<void> start();
  Result<void> append(Column& column, const arrow::Array& chunk);

  std::int64_t rows_hint_;
  RecordBatchPtr first_;
  bool started_ = false;
  std::int64_t added_ = 0;  // batches after the first
  std::int64_t rows_ = 0;
  std::vector<Column> columns_;
};

// One batch from several (concatenated under the first batch's schema); an
// empty list is "Reader is void.".
Result<RecordBatchPtr> merge_record_batches(const std::vector<RecordBatchPtr>& batches);

// The whole input of `reader` as one frame.
Result<dorvik_dataframe::DataFrame> dataframe_from_stream(OnceReader& reader);

// Checks the columns of `batch` that hold text (at any depth) whole:
// offsets in bounds and every string UTF-8. For decoders that copy string
// bytes without looking at them.
arrow::Status validate_text(const arrow::RecordBatch& batch);

// Logs "reader={} batch={} rows={} cols={}" at info level (target
// dorvik_reader::stream) when info logging is on.
void log_batch(std::string_view name, std::size_t counter, const arrow::RecordBatch& batch);

}  // namespace dorvik_reader::readers
