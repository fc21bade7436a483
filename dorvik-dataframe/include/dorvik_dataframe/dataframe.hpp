#pragma once

// A record batch without nulls: built from a batch by dropping every row that
// holds a null in any column, with a column renaming helper.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"

namespace dorvik_dataframe {

using dorvik_error::Result;

class DataFrame {
 public:
  // Drops the rows with a null in any column (the schema is kept as is) and
  // logs "from_internal took {duration} (rows={}, cols={})" at info level.
  static Result<DataFrame> try_from(std::shared_ptr<arrow::RecordBatch> batch);

  // The wrapped batch (shared, not copied).
  std::shared_ptr<arrow::RecordBatch> record_batch() const { return batch_; }

  // The batch with the fields named as keys of `mapping` renamed to the mapped
  // names (their field metadata dropped); other fields are kept as they are.
  Result<std::shared_ptr<arrow::RecordBatch>> rename_columns(
      const std::unordered_map<std::string, std::string>& mapping) const;

 private:
  explicit DataFrame(std::shared_ptr<arrow::RecordBatch> batch) : batch_(std::move(batch)) {}
  std::shared_ptr<arrow::RecordBatch> batch_;
};

// A duration as a number and its largest unit in which the number is at least
// 1 ("1.2ms", "3s", "850ns", "12.000001µs"), without trailing zeros.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace dorvik_dataframe
