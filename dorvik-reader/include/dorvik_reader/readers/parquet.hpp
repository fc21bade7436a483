#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <arrow/buffer.h>

#include "dorvik_reader/once_reader.hpp"
#include "dorvik_reader/readers/batch_size.hpp"
#include "dorvik_reader/readers/write_once.hpp"

namespace dorvik_reader::readers::parquet {

// One or more Parquet files: local files are read in place, http(s) files
// are downloaded whole (the first one once for the reader's life). Every
// later file must have the first file's schema but for which of its columns
// may hold nulls: all are read under one schema, which may hold nulls
// wherever any file may, and which `schema()` gives.
class ParquetReader final : public OnceReader {
 public:
  // An empty list is "Reader is void.".
  static Result<std::unique_ptr<ParquetReader>> from_uris(std::vector<std::string> uris);

  void set_batch_size(std::size_t size) {
    batch_size_ = size;
    batch_fixed_ = true;
  }

  Result<dorvik_dataframe::DataFrame> read() override;
  Result<SchemaPtr> schema() const override;
  Result<void> read_stream(const BatchCallback& callback) override;

  // The whole content of the first location (downloaded once).
  Result<std::shared_ptr<arrow::Buffer>> bytes_cached() const;

  const std::vector<std::string>& uris() const { return uris_; }
  std::size_t batch_size() const { return batch_size_; }
  bool batch_fixed() const { return batch_fixed_; }

 private:
  explicit ParquetReader(std::vector<std::string> uris) : uris_(std::move(uris)) {}

  std::vector<std::string> uris_;
  std::size_t batch_size_ = batch_size::kDefaultBatchSize;
  mutable WriteOnce<SchemaPtr> schema_;
  mutable WriteOnce<std::shared_ptr<arrow::Buffer>> first_bytes_;
  bool batch_fixed_ = false;
};

}  // namespace dorvik_reader::readers::parquet

namespace dorvik_reader {
using readers::parquet::ParquetReader;
}
