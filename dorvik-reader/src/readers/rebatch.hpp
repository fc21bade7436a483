#pragma once

// Cuts the batches of a decoder into batches of exactly `rows` rows (the
// last one of a file may be shorter). Batches are sliced without copying;
// only a batch that spans two decoder batches is concatenated.

#include <deque>

#include <arrow/record_batch.h>

#include "dorvik_reader/readers/batch_size.hpp"
#include "dorvik_reader/readers/stream.hpp"

namespace dorvik_reader::readers {

class Rebatcher {
 public:
  // `rows` is at least 1; a size that came out negative (too large for
  // 64-bit row counts) fails at the first batch.
  Rebatcher(BatchSource upstream, int64_t rows) : upstream_(std::move(upstream)), rows_(rows) {}

  // The next batch, null at the end.
  Result<RecordBatchPtr> next() {
    if (rows_ < 1) return dorvik_error::fail(batch_size::batch_size_too_large(static_cast<std::uint64_t>(rows_)));
    for (;;) {
      if (pending_rows_ >= rows_) return take(rows_);
      if (done_) return pending_rows_ > 0 ? take(pending_rows_) : Result<RecordBatchPtr>(nullptr);
      DORVIK_ASSIGN_OR_RETURN(RecordBatchPtr batch, upstream_());
      if (!batch) {
        done_ = true;
        continue;
      }
      if (batch->num_rows() == 0) continue;
      pending_rows_ += batch->num_rows();
      pending_.push_back(std::move(batch));
    }
  }

  BatchSource as_source() {
    return [this]() { return next(); };
  }

 private:
  Result<RecordBatchPtr> take(int64_t n) {
    pending_rows_ -= n;
    RecordBatchPtr& front = pending_.front();
    if (front->num_rows() >= n) {
      RecordBatchPtr out = front->Slice(0, n);
      if (front->num_rows() == n) pending_.pop_front();
      else front = front->Slice(n);
      return out;
    }
    std::vector<RecordBatchPtr> parts;
    while (n > 0) {
      RecordBatchPtr& head = pending_.front();
      if (head->num_rows() <= n) {
        n -= head->num_rows();
        parts.push_back(std::move(head));
        pending_.pop_front();
      } else {
        parts.push_back(head->Slice(0, n));
        head = head->Slice(n);
        n = 0;
      }
    }
    auto merged = arrow::ConcatenateRecordBatches(parts);
    if (!merged.ok()) return dorvik_error::fail(Error::arrow(merged.status()));
    return *std::move(merged);
  }

  BatchSource upstream_;
  int64_t rows_;
  std::deque<RecordBatchPtr> pending_;
  int64_t pending_rows_ = 0;
  bool done_ = false;
};

}  // namespace dorvik_reader::readers
