#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorvik_reader/once_reader.hpp"
#include "dorvik_reader/readers/batch_size.hpp"
#include "dorvik_reader/readers/write_once.hpp"

namespace dorvik_reader::readers::json {

// The layout of a JSON input, decided from its first bytes.
enum class JsonMode { Ndjson, Array };

struct JsonSource {
  enum class Kind { Uri, Inline };
  Kind kind = Kind::Uri;
  std::string value;  // the location, or the newline-delimited text
};

// One JSON input: newline-delimited objects, or one array of objects (a
// UTF-8 byte-order mark skipped), from a location or held in memory.
class JsonReader final : public OnceReader {
 public:
  // A reader over a location; an empty string fails when it is opened.
  static std::unique_ptr<JsonReader> create(std::string path);
  // A reader over newline-delimited JSON text held in memory.
  static std::unique_ptr<JsonReader> from_inline(std::string text);

  void set_batch_size(std::size_t size) {
    batch_size_ = size;
    batch_fixed_ = true;
  }

  Result<dorvik_dataframe::DataFrame> read() override;
  Result<SchemaPtr> schema() const override { return schema_cached(); }
  Result<void> read_stream(const BatchCallback& callback) override;

  Result<SchemaPtr> schema_cached() const;
  // The layout of the input (opens a location anew).
  Result<JsonMode> mode() const;
  // The whole input as newline-delimited JSON, kept for the reader's life.
  Result<std::shared_ptr<const std::string>> normalized_bytes_cached() const;

  const JsonSource& source() const { return source_; }
  std::size_t batch_size() const { return batch_size_; }
  bool batch_fixed() const { return batch_fixed_; }

 private:
  explicit JsonReader(JsonSource source) : source_(std::move(source)) {}

  JsonSource source_;
  std::size_t batch_size_ = batch_size::kDefaultBatchSize;
  mutable WriteOnce<SchemaPtr> schema_;
  mutable WriteOnce<std::shared_ptr<const std::string>> normalized_;
  bool batch_fixed_ = false;
};

// The layout of `bytes`: "[" as the first byte after an optional byte-order
// mark and white space (tab, LF, FF, CR, space) means an array.
JsonMode detect_mode(std::string_view bytes);

// `text` (one JSON array, after an optional byte-order mark) as one compact
// line per element, members and number text kept as written. Nothing when
// the text is not one valid JSON array; "JSON array input must contain only
// objects" when an element is not an object.
Result<std::optional<std::string>> normalize_array(std::string_view text);

}  // namespace dorvik_reader::readers::json

namespace dorvik_reader {
using readers::json::JsonReader;
}
