#pragma once

// The reader interface: every input of a OnceFrame is a OnceReader that
// delivers a table as a stream of Arrow record batches.
//
// Building readers (each returns a uniquely owned reader that converts to
// std::unique_ptr<OnceReader>):
//   readers::csv::CsvReader::from_uris(paths)          -> Result<unique_ptr<CsvReader>>
//   readers::parquet::ParquetReader::from_uris(paths)  -> Result<unique_ptr<ParquetReader>>
//   readers::json::JsonReader::create(path)            -> unique_ptr<JsonReader>
//   readers::json::JsonReader::from_inline(ndjson)     -> unique_ptr<JsonReader>
//   readers::farvelund::FarvelundReader::create(base_url, api_key, dataset)
//                                                      -> Result<unique_ptr<FarvelundReader>>
// then, when the user gave them, `set_batch_size(n)` on a file reader (fixes
// the size; the environment is then not consulted) and `set_max_batches(n)` /
// `set_latest(b)` on the remote reader. `dorvik_reader/readers.hpp` includes
// all of them.

#include <functional>
#include <memory>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "dorvik_dataframe/dataframe.hpp"
#include "dorvik_error/error.hpp"

namespace dorvik_reader {

using dorvik_error::Error;
using dorvik_error::Result;
using RecordBatchPtr = std::shared_ptr<arrow::RecordBatch>;
using SchemaPtr = std::shared_ptr<arrow::Schema>;

// Receives each record batch in input order and owns it afterwards. An error
// stops the stream at once and read_stream returns that same error.
using BatchCallback = std::function<Result<void>(RecordBatchPtr)>;

class OnceReader {
 public:
  virtual ~OnceReader() = default;

  // The whole input as one frame (rows with a null in any column dropped).
  virtual Result<dorvik_dataframe::DataFrame> read() = 0;

  // The schema of the input. Fills the reader's caches only, so it may be
  // called through a const reference.
  virtual Result<SchemaPtr> schema() const = 0;

  // Calls `callback` once per record batch, in input order. Succeeds only
  // if at least one batch was delivered (else "Reader is void."). May be
  // called again: each call streams the whole input from the start.
  virtual Result<void> read_stream(const BatchCallback& callback) = 0;
};

using OnceReaderPtr = std::unique_ptr<OnceReader>;

}  // namespace dorvik_reader
