/*
 * Turns the read query into ordered query pairs and decodes an Arrow IPC stream body into record
 * batches. Decoding stops at the first failure and reports it as an Arrow error with the library's
 * message.
 */
#include "farvelund_sdk/datasets/read.hpp"

#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

namespace farvelund_sdk::datasets::read {

using farvelund_sdk::error::Error;

// "format=ipc" always comes first. Each optional field is added only when set, so max_batches=0
// and latest=false are still sent.
std::vector<std::pair<std::string, std::string>> DatasetIpcReadQuery::pairs() const {
  std::vector<std::pair<std::string, std::string>> out{{"format", "ipc"}};
  if (max_batches) out.emplace_back("max_batches", std::to_string(*max_batches));
  if (latest) out.emplace_back("latest", *latest ? "true" : "false");
  return out;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> decode_record_batches_ipc(
    const std::shared_ptr<arrow::Buffer>& bytes) {
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(bytes));
  // Bytes that are not an IPC stream at all fail here, when the reader is opened.
  if (!reader.ok()) return std::unexpected(Error::arrow(reader.status().message()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto st = (*reader)->ReadNext(&batch);
    if (!st.ok()) return std::unexpected(Error::arrow(st.message()));
    // A null batch marks the end of the stream. A stream without batches yields an empty vector.
    if (!batch) break;
    // The stream comes from another host: its arrays are checked whole
    // (offsets, lengths, UTF-8) before anything reads them.
    st = batch->ValidateFull();
    if (!st.ok()) return std::unexpected(Error::arrow(st.message()));
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace farvelund_sdk::datasets::read
