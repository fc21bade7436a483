#pragma once

// Writes Arrow IPC stream fixtures for the remote dataset tests.

#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>

namespace dorvik_test {

// A batch of `rows` rows: id (int64) from `from`, label (string).
inline std::shared_ptr<arrow::RecordBatch> ipc_batch(int64_t rows, int64_t from = 0) {
  arrow::Int64Builder ids;
  arrow::StringBuilder labels;
  for (int64_t i = from; i < from + rows; ++i) {
    (void)ids.Append(i);
    (void)labels.Append("row" + std::to_string(i));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("label", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, rows, {ids.Finish().ValueOrDie(), labels.Finish().ValueOrDie()});
}

// Writes `batches` (all of `schema`) as one IPC stream to `path`.
inline void write_ipc_stream(const std::string& path, const std::shared_ptr<arrow::Schema>& schema,
                             const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(out, schema).ValueOrDie();
  for (const auto& b : batches) {
    auto st = writer->WriteRecordBatch(*b);
    if (!st.ok()) throw std::runtime_error(st.ToString());
  }
  (void)writer->Close();
  (void)out->Close();
}

}  // namespace dorvik_test
