#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>

#include "farvelund_sdk/error.hpp"

namespace farvelund_sdk::datasets::read {

using farvelund_sdk::error::Result;

// The query of one dataset read.
struct DatasetIpcReadQuery {
  std::optional<std::size_t> max_batches;
  std::optional<bool> latest;

  // format=ipc, then max_batches and latest when present, in that order.
  std::vector<std::pair<std::string, std::string>> pairs() const;
};

// The record batches of an Arrow IPC stream, in order.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> decode_record_batches_ipc(
    const std::shared_ptr<arrow::Buffer>& bytes);

}  // namespace farvelund_sdk::datasets::read
