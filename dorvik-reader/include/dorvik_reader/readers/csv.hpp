#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dorvik_reader/once_reader.hpp"
#include "dorvik_reader/readers/batch_size.hpp"
#include "dorvik_reader/readers/write_once.hpp"

namespace dorvik_reader::readers::csv {

// One or more CSV files with a header row (local paths, file:// URIs or
// http(s) URLs), read in order under the schema inferred from the first file.
// Every later file must have the first file's header.
class CsvReader final : public OnceReader {
 public:
  // An empty list is "Reader is void.".
  static Result<std::unique_ptr<CsvReader>> from_uris(std::vector<std::string> uris);

  // An explicit batch size: wins over BATCH / DORVIK_BATCH_SIZE; 0 merges
  // each file into one batch.
  void set_batch_size(std::size_t size) {
    batch_size_ = size;
    batch_fixed_ = true;
  }

  // About how many bytes of records are decoded as one piece of work (the
  // pieces are decoded in parallel); a record longer than that is one
  // piece of its own.
  void set_run_bytes(std::int64_t bytes) { run_bytes_ = bytes < 1 ? 1 : bytes; }

  // Whether local files are decoded from a map of them (the default) or
  // read through their stream.
  void set_map_local_files(bool map) { map_local_files_ = map; }

  Result<dorvik_dataframe::DataFrame> read() override;
  Result<SchemaPtr> schema() const override { return schema_cached(); }
  Result<void> read_stream(const BatchCallback& callback) override;

  // The schema of the first file, inferred once.
  Result<SchemaPtr> schema_cached() const;

  const std::vector<std::string>& uris() const { return uris_; }
  std::size_t batch_size() const { return batch_size_; }
  bool batch_fixed() const { return batch_fixed_; }

 private:
  explicit CsvReader(std::vector<std::string> uris) : uris_(std::move(uris)) {}

  std::vector<std::string> uris_;
  std::size_t batch_size_ = batch_size::kDefaultBatchSize;
  mutable WriteOnce<SchemaPtr> schema_;
  bool batch_fixed_ = false;
  std::int64_t run_bytes_ = kDefaultRunBytes;
  bool map_local_files_ = true;

 public:
  static constexpr std::int64_t kDefaultRunBytes = 4 << 20;
};

}  // namespace dorvik_reader::readers::csv

namespace dorvik_reader {
using readers::csv::CsvReader;
}
