/*
 * Hands a decoder's record batches to a callback, either one at a time or merged into a single
 * batch, and checks text columns in full. BatchMerger holds the first batch and starts merging
 * only when a second one arrives. It copies the values of fixed-width columns into one buffer per
 * column that grows geometrically. It keeps other columns as array pieces and joins them once, in
 * finish(). dataframe_from_stream instead collects every batch and lets the Arrow library
 * concatenate them.
 */
#include "dorvik_reader/readers/stream.hpp"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/record_batch.h>
#include <arrow/type_traits.h>

#include "dorvik_telemetry/facade.hpp"
#include "dorvik_telemetry/telemetry.hpp"

namespace dorvik_reader::readers {

using dorvik_error::fail;
namespace facade = dorvik_telemetry::facade;

// Logs only when telemetry enables Info and the facade's level allows it; `counter` is the index
// of this batch among the batches delivered for `name`.
void log_batch(std::string_view name, std::size_t counter, const arrow::RecordBatch& batch) {
  if (dorvik_telemetry::enabled(facade::Level::Info) && facade::max_level() >= facade::Level::Info) {
    facade::logf(facade::Level::Info, "dorvik_reader::stream", "reader={} batch={} rows={} cols={}", name, counter,
                 batch.num_rows(), batch.num_columns());
  }
}

// `delivered` becomes true once the source yields any batch, even if the callback then fails.
// `counter` grows only after a callback succeeds. With `merge`, all batches go through one
// BatchMerger sized by `rows_hint`, and the callback runs at most once.
Result<void> stream_record_batches(std::string_view name, std::size_t& counter, bool& delivered, bool merge,
                                   const BatchSource& source, const BatchCallback& callback,
                                   std::int64_t rows_hint) {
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
  BatchMerger merger(rows_hint);
  for (;;) {
    DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr batch, source());
    if (!batch) break;
    delivered = true;
    DORVIK_TRY(merger.add(std::move(batch)));
  }
  DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr merged, merger.finish());
  // Null only when the source yielded no batch at all; then the callback is not called.
  if (!merged) return {};
  log_batch(name, counter, *merged);
  DORVIK_TRY(callback(std::move(merged)));
  ++counter;
  return {};
}

namespace {

// Recurses into child fields, so a string nested in a list or struct counts as text.
bool holds_text(const arrow::DataType& type) {
  if (arrow::is_string(type.id())) return true;
  for (const auto& child : type.fields()) {
    if (holds_text(*child->type())) return true;
  }
  return false;
}

}  // namespace

// Full validation, which for strings includes UTF-8 checks, runs only on columns holding text. The
// first failing column is reported by name.
arrow::Status validate_text(const arrow::RecordBatch& batch) {
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& column = batch.column(i);
    if (!holds_text(*column->type())) continue;
    auto st = column->ValidateFull();
    if (!st.ok()) return arrow::Status::Invalid("column `", batch.schema()->field(i)->name(), "`: ", st.message());
  }
  return arrow::Status::OK();
}

namespace {

// Bytes per value of a type whose values are plain fixed-width words (not
// bits); 0 for every other type.
int fixed_width(const arrow::DataType& type) {
  // Bool is left out because its values are packed bits. For example, int32 gives 4 and a string
  // gives 0, so string columns are merged by concatenation.
  return arrow::is_primitive(type.id()) && type.id() != arrow::Type::BOOL ? type.byte_width() : 0;
}

// Room for `rows` values in `buffer`, growing geometrically past it.
arrow::Status reserve(arrow::ResizableBuffer& buffer, std::int64_t bytes) {
  // Sizes the buffer to exactly `bytes`. When capacity falls short, it reserves at least twice the
  // old capacity: capacity 800 and a need of 900 reserve 1600.
  if (bytes <= buffer.capacity()) return buffer.Resize(bytes, /*shrink_to_fit=*/false);
  ARROW_RETURN_NOT_OK(buffer.Reserve(std::max(bytes, buffer.capacity() * 2)));
  return buffer.Resize(bytes, /*shrink_to_fit=*/false);
}

// Asks for the merged buffers to be backed by ordinary pages. They are
// written once, front to back, as the pieces arrive; on virtual machines a
// first touch of a huge page right after other processes freed memory can
// stall for many milliseconds, which made whole-file reads vary several-fold
// from one run to the next. Ordinary pages cost about the same every time.
void small_pages(std::uint8_t* data, std::int64_t bytes) {
  // Only the 2 MiB-aligned range lying wholly inside the buffer is advised, and a failing madvise
  // is ignored. For a buffer starting 1 MiB past a boundary and 3 MiB long, lo is that boundary
  // plus 2 MiB and hi is plus 4 MiB, so 2 MiB is advised.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto lo = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto hi = (reinterpret_cast<std::uintptr_t>(data) + static_cast<std::uintptr_t>(bytes)) & ~(kHuge - 1);
  if (lo < hi) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_NOHUGEPAGE);
}

}  // namespace

// Runs on the second add. Each fixed-width buffer reserves max(rows_hint_, first rows) × width: a
// hint of 1,000,000 rows of int64 reserves 8,000,000 bytes.
Result<void> BatchMerger::start() {
  started_ = true;
  const int ncols = first_->num_columns();
  columns_.resize(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    auto& column = columns_[static_cast<std::size_t>(c)];
    column.width = fixed_width(*first_->column(c)->type());
    if (column.width == 0) continue;
    const std::int64_t bytes = std::max(rows_hint_, first_->num_rows()) * column.width;
    DORVIK_ARROW_ASSIGN(column.data, arrow::AllocateResizableBuffer(0));
    DORVIK_ARROW_TRY(column.data->Reserve(bytes));
    small_pages(column.data->mutable_data(), column.data->capacity());
  }
  RecordBatchPtr first = std::move(first_);
  first_ = nullptr;
  for (int c = 0; c < ncols; ++c) DORVIK_TRY(append(columns_[static_cast<std::size_t>(c)], *first->column(c)));
  rows_ = first->num_rows();
  // The empty slice is what later adds compare schemas and types against, what the probe in add
  // repeats, and where finish takes types and the schema from.
  first_ = first->Slice(0, 0);  // keeps the schema and a typed empty for errors
  return {};
}

// `rows_` still counts the rows before this chunk, because add raises it only after every column
// is appended. The copy starts at `d.offset`, so sliced chunks copy only their own values.
Result<void> BatchMerger::append(Column& column, const arrow::Array& chunk) {
  if (column.width == 0) {
    column.pieces.push_back(arrow::MakeArray(chunk.data()));
    return {};
  }
  const std::int64_t n = chunk.length();
  const auto& d = *chunk.data();
  DORVIK_ARROW_TRY(reserve(*column.data, (rows_ + n) * column.width));
  if (n > 0) {
    std::memcpy(column.data->mutable_data() + rows_ * column.width, d.buffers[1]->data() + d.offset * column.width,
                static_cast<std::size_t>(n * column.width));
  }
  const std::int64_t chunk_nulls = chunk.null_count();
  // The bitmap is created only at the first chunk with nulls, so a column that never has nulls
  // carries no validity buffer.
  if (chunk_nulls > 0 && !column.validity) {
    // The first nulls: every row before them is valid.
    DORVIK_ARROW_ASSIGN(column.validity, arrow::AllocateResizableBuffer(0));
    const std::int64_t room = std::max(rows_hint_, rows_ + n);
    DORVIK_ARROW_TRY(column.validity->Reserve(arrow::bit_util::BytesForBits(room)));
    DORVIK_ARROW_TRY(column.validity->Resize(arrow::bit_util::BytesForBits(rows_), false));
    arrow::bit_util::SetBitsTo(column.validity->mutable_data(), 0, rows_, true);
  }
  if (column.validity) {
    DORVIK_ARROW_TRY(reserve(*column.validity, arrow::bit_util::BytesForBits(rows_ + n)));
    if (chunk_nulls > 0) {
      arrow::internal::CopyBitmap(d.buffers[0]->data(), d.offset, n, column.validity->mutable_data(), rows_);
    } else {
      arrow::bit_util::SetBitsTo(column.validity->mutable_data(), rows_, n, true);
    }
  }
  column.nulls += chunk_nulls;
  return {};
}

// A lone batch is only held, so finish returns it untouched.
Result<void> BatchMerger::add(RecordBatchPtr batch) {
  if (!first_) {
    first_ = std::move(batch);
    return {};
  }
  if (!started_) DORVIK_TRY(start());
  // A batch that does not line up fails as the library's concatenation does.
  ++added_;
  // The probe repeats the empty first slice `added_` times and then the new batch, so that a
  // schema mismatch fails with the library's own concatenation error. If that concatenation
  // succeeds, the column checks below still apply.
  if (!batch->schema()->Equals(*first_->schema(), /*check_metadata=*/false)) {
    std::vector<RecordBatchPtr> probe(static_cast<std::size_t>(added_), first_);
    probe.push_back(batch);
    auto merged = arrow::ConcatenateRecordBatches(probe);
    if (!merged.ok()) return fail(Error::arrow(merged.status()));
  }
  bool lines_up = batch->num_columns() == first_->num_columns();
  for (int c = 0; lines_up && c < batch->num_columns(); ++c) {
    lines_up = batch->column(c)->type()->Equals(*first_->column(c)->type());
  }
  if (!lines_up) return fail(Error::arrow(std::string("record batches do not line up")));
  for (int c = 0; c < batch->num_columns(); ++c) DORVIK_TRY(append(columns_[static_cast<std::size_t>(c)], *batch->column(c)));
  rows_ += batch->num_rows();
  return {};
}

// Without a second batch this returns the held batch, or null. Afterwards the merger is empty, and
// a later add starts a new merge because start resets `rows_`.
Result<RecordBatchPtr> BatchMerger::finish() {
  if (!started_) return std::move(first_);
  arrow::ArrayVector out;
  out.reserve(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    auto& column = columns_[c];
    const auto& type = first_->column(static_cast<int>(c))->type();
    if (column.width == 0) {
      DORVIK_ARROW_ASSIGN(auto whole, arrow::Concatenate(column.pieces));
      column.pieces.clear();
      out.push_back(std::move(whole));
      continue;
    }
    std::shared_ptr<arrow::Buffer> validity;
    // `nulls` is positive only if a validity buffer was created, so no all-valid bitmap is
    // attached.
    if (column.nulls > 0) validity = std::move(column.validity);
    column.validity.reset();
    out.push_back(arrow::MakeArray(
        arrow::ArrayData::Make(type, rows_, {std::move(validity), std::move(column.data)}, column.nulls)));
  }
  columns_.clear();
  started_ = false;
  auto schema = first_->schema();
  first_ = nullptr;
  return arrow::RecordBatch::Make(std::move(schema), rows_, std::move(out));
}

// No batches is an error rather than an empty frame, and a single batch is returned without
// copying.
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
  // Drops the collected batches before conversion, so that only the merged batch stays referenced.
  batches.clear();
  return dorvik_dataframe::DataFrame::try_from(std::move(merged));
}

}  // namespace dorvik_reader::readers
