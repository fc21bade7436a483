#include "dorvik_reader/readers/json.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/json/api.h>
#include <arrow/table.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dorvik_enhanced_reader/interruptible.hpp"
#include "dorvik_enhanced_reader/parse.hpp"
#include "dorvik_enhanced_reader/source.hpp"
#include "dorvik_reader/readers/stream.hpp"
#include "rebatch.hpp"
#include "replay.hpp"

namespace dorvik_reader::readers::json {

namespace ajson = arrow::json;
namespace er = dorvik_enhanced_reader;
using dorvik_error::fail;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr int64_t kMaxInferenceRecords = 1'000'000;

bool is_json_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A buffer over shared bytes that keeps them alive.
class SharedStringBuffer final : public arrow::Buffer {
 public:
  explicit SharedStringBuffer(std::shared_ptr<const std::string> bytes)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes->data()), static_cast<int64_t>(bytes->size())),
        bytes_(std::move(bytes)) {}

 private:
  std::shared_ptr<const std::string> bytes_;
};

ByteReader reader_over(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<arrow::io::BufferReader>(std::make_shared<SharedStringBuffer>(std::move(bytes)));
}

bool is_remote(const JsonSource& source) {
  if (source.kind != JsonSource::Kind::Uri) return false;
  auto parsed = er::parse::parse(source.value);
  return parsed.has_value() && !parsed->is_local;
}

// Writes the elements of one top-level JSON array as compact lines, keeping
// member order and the text of numbers. Each object is written as the value
// it parses to: a member name given twice keeps its first place and its last
// value.
class CompactLines final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CompactLines(std::string_view text) : text_(text) {}

  std::string out;
  bool non_object = false;

  bool null() override { return value("null"); }
  bool boolean(bool v) override { return value(v ? "true" : "false"); }
  bool number_integer(number_integer_t) override { return value(next_number()); }
  bool number_unsigned(number_unsigned_t) override { return value(next_number()); }
  bool number_float(number_float_t, const string_t&) override { return value(next_number()); }
  bool string(string_t& v) override { return value(nlohmann::json(v).dump()); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (stack_.empty()) return false;  // the input is not an array
    stack_.emplace_back(true);
    return true;
  }
  bool key(string_t& name) override {
    stack_.back().key = std::move(name);
    return true;
  }
  bool end_object() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    std::string text = "{";
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      if (i > 0) text += ',';
      text += nlohmann::json(frame.members[i].first).dump();
      text += ':';
      text += frame.members[i].second;
    }
    text += '}';
    return value(std::move(text), /*object=*/true);
  }
  bool start_array(std::size_t) override {
    stack_.emplace_back(false);
    return true;
  }
  bool end_array() override {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) return true;  // the top-level array is done
    std::string text = "[";
    for (std::size_t i = 0; i < frame.items.size(); ++i) {
      if (i > 0) text += ',';
      text += frame.items[i];
    }
    text += ']';
    return value(std::move(text));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    explicit Frame(bool is_object) : object(is_object) {}
    bool object;
    std::string key;                                            // the member being read
    std::vector<std::pair<std::string, std::string>> members;   // objects: name, value text
    std::unordered_map<std::string, std::size_t> index;         // objects: name -> member
    std::vector<std::string> items;                             // arrays: value texts
  };

  // A complete value: a line of its own when it is an element of the
  // top-level array (which must be an object), else part of its parent.
  bool value(std::string text, bool object = false) {
    if (stack_.empty()) return false;  // the input is not an array
    if (stack_.size() == 1) {
      if (!object) non_object = true;
      if (!non_object) {
        out += text;
        out += '\n';
      }
      return true;
    }
    Frame& parent = stack_.back();
    if (!parent.object) {
      parent.items.push_back(std::move(text));
      return true;
    }
    auto [it, fresh] = parent.index.try_emplace(parent.key, parent.members.size());
    if (fresh) {
      parent.members.emplace_back(std::move(parent.key), std::move(text));
    } else {
      parent.members[it->second].second = std::move(text);
    }
    return true;
  }

  // The text of the next number of the input, as written. The parser
  // reports numbers in input order; outside strings only numbers hold a
  // digit or "-".
  std::string next_number() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
          if (text_[pos_] == '\\') ++pos_;
        }
        ++pos_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
        return std::string(text_.substr(begin, pos_ - begin));
      } else {
        ++pos_;
      }
    }
    return "0";  // not reached for text the parser accepted
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
};

// Bytes up to the end of the `limit`-th line of the recorded blocks (all of
// them when there are fewer lines), as one buffer.
std::shared_ptr<arrow::Buffer> inference_window(const std::vector<std::shared_ptr<arrow::Buffer>>& blocks, int64_t limit) {
  int64_t lines = 0;
  int64_t size = 0;
  for (const auto& block : blocks) {
    const auto* data = reinterpret_cast<const char*>(block->data());
    const char* end = data + block->size();
    for (const char* p = data; p < end;) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      if (++lines == limit) {
        size += p - data;
        goto done;
      }
    }
    size += block->size();
  }
done:
  if (blocks.size() == 1 && size == blocks.front()->size()) return blocks.front();
  auto buffer = arrow::AllocateBuffer(size).ValueOrDie();
  int64_t at = 0;
  for (const auto& block : blocks) {
    if (at == size) break;
    const int64_t take = std::min(block->size(), size - at);
    std::memcpy(buffer->mutable_data() + at, block->data(), static_cast<size_t>(take));
    at += take;
  }
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// Whether `blocks` hold nothing but white space (and a leading byte-order
// mark).
bool blank(const std::vector<std::shared_ptr<arrow::Buffer>>& blocks) {
  bool first = true;
  for (const auto& block : blocks) {
    std::string_view view(reinterpret_cast<const char*>(block->data()), static_cast<size_t>(block->size()));
    if (first && view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());
    first = false;
    if (!std::all_of(view.begin(), view.end(), is_json_space)) return false;
  }
  return true;
}

// The columnar library's JSON decoder crashes on a block whose first record
// is a bare `null`, while it reads a `null` record anywhere else as a row of
// nulls. Every `null` record is therefore handed on as `{}  ` (the same
// length, the same row of nulls).
class NullRecordsAsEmpty final : public arrow::io::InputStream {
 public:
  explicit NullRecordsAsEmpty(std::shared_ptr<arrow::io::InputStream> inner) : inner_(std::move(inner)) {}

  arrow::Status Close() override { return inner_->Close(); }
  arrow::Status Abort() override { return inner_->Abort(); }
  bool closed() const override { return inner_->closed(); }
  arrow::Result<int64_t> Tell() const override { return inner_->Tell(); }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, inner_->Read(nbytes, out));
    patch(static_cast<char*>(out), n);
    return n;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(auto block, inner_->Read(nbytes));
    if (!has_null_record(reinterpret_cast<const char*>(block->data()), block->size())) return block;
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> copy, block->CopySlice(0, block->size()));
    patch(reinterpret_cast<char*>(copy->mutable_data()), copy->size());
    return copy;
  }

  // Rewrites every record that is `null` (surrounded by white space only) in
  // place; records may not span calls since blocks end at record ends.
  static void patch(char* data, int64_t size) { scan(data, size, true); }
  static bool has_null_record(const char* data, int64_t size) { return scan(const_cast<char*>(data), size, false); }

 private:
  static bool scan(char* data, int64_t size, bool rewrite) {
    bool found = false;
    int64_t i = 0;
    while (i < size) {
      int64_t end = i;
      while (end < size && data[end] != '\n') ++end;
      int64_t a = i;
      if (a + 3 <= end && std::memcmp(data + a, "\xEF\xBB\xBF", 3) == 0) a += 3;
      while (a < end && is_json_space(data[a])) ++a;
      int64_t b = end;
      while (b > a && is_json_space(data[b - 1])) --b;
      if (b - a == 4 && std::memcmp(data + a, "null", 4) == 0) {
        found = true;
        if (!rewrite) return true;
        std::memcpy(data + a, "{}  ", 4);
      }
      i = end + 1;
    }
    return found;
  }

  std::shared_ptr<arrow::io::InputStream> inner_;
};

Result<SchemaPtr> infer_from(const std::shared_ptr<arrow::Buffer>& window) {
  if (blank({window})) return arrow::schema(arrow::FieldVector{});
  auto read_options = ajson::ReadOptions::Defaults();
  read_options.block_size = static_cast<int32_t>(RecordBlocks::kMaxBlock);
  auto parse_options = ajson::ParseOptions::Defaults();
  parse_options.unexpected_field_behavior = ajson::UnexpectedFieldBehavior::InferType;
  auto blocks = std::make_shared<NullRecordsAsEmpty>(
      std::make_shared<RecordBlocks>(std::make_shared<arrow::io::BufferReader>(window), lines_end));
  auto reader = ajson::TableReader::Make(arrow::default_memory_pool(), std::move(blocks), read_options, parse_options);
  if (!reader.ok()) return fail(Error::arrow(reader.status()));
  auto table = (*reader)->Read();
  if (!table.ok()) return fail(Error::arrow(table.status()));
  return (*table)->schema()->RemoveMetadata();
}

// Reads newline-delimited input until the inference window is recorded (or
// the input ends) and infers the schema from it.
Result<SchemaPtr> infer_recorded(Recording& recording) {
  int64_t lines = 0;
  while (lines < kMaxInferenceRecords) {
    auto more = recording.read_block();
    if (!more.ok()) return fail(Error::arrow(more.status()));
    if (!*more) break;
    const auto& block = recording.blocks().back();
    lines += std::count(block->data(), block->data() + block->size(), static_cast<uint8_t>('\n'));
  }
  return infer_from(inference_window(recording.blocks(), kMaxInferenceRecords));
}

// Reads until the input shows a byte that is not white space; nothing when
// it ends first (the decoder refuses input without any value).
Result<std::optional<ByteReader>> unless_blank(Recording recording) {
  while (blank(recording.blocks())) {
    auto more = recording.read_block();
    if (!more.ok()) return fail(Error::arrow(more.status()));
    if (!*more) return std::optional<ByteReader>{};
  }
  return std::optional<ByteReader>{std::move(recording).replay()};
}

Result<void> stream_input(ByteReader raw, const SchemaPtr& schema, std::size_t size, std::size_t& counter,
                          bool& delivered, const BatchCallback& callback) {
  DORVIK_ASSIGN_OR_RETURN(std::optional<ByteReader> nonblank, unless_blank(Recording(std::move(raw))));
  if (!nonblank) return {};
  ByteReader input = std::move(*nonblank);
  auto read_options = ajson::ReadOptions::Defaults();
  // Blocks end at record ends, so a record of any length is read whole.
  read_options.block_size = static_cast<int32_t>(RecordBlocks::kMaxBlock);
  auto parse_options = ajson::ParseOptions::Defaults();
  parse_options.explicit_schema = schema;
  parse_options.unexpected_field_behavior = ajson::UnexpectedFieldBehavior::Ignore;
  auto blocks = std::make_shared<NullRecordsAsEmpty>(std::make_shared<RecordBlocks>(std::move(input), lines_end));
  auto made = ajson::StreamingReader::Make(std::move(blocks), read_options, parse_options);
  if (!made.ok()) return fail(Error::arrow(made.status()));
  std::shared_ptr<ajson::StreamingReader> reader = *std::move(made);
  BatchSource decoded = [&]() -> Result<RecordBatchPtr> {
    // Decoding reads ahead on the library's threads; the wait stops on a
    // request to stop (Ctrl-C).
    auto next = er::wait_interruptibly(reader->ReadNextAsync());
    if (!next.ok()) return fail(Error::arrow(next.status()));
    RecordBatchPtr batch = *std::move(next);
    if (batch) {
      // The decoder copies the bytes of strings as they are: text that is
      // not UTF-8 is refused, as the CSV decoder refuses it.
      auto st = validate_text(*batch);
      if (!st.ok()) return fail(Error::arrow(arrow::Status::Invalid("In JSON ", st.message())));
    }
    return batch;
  };
  if (size == 0) return stream_record_batches("json", counter, delivered, true, decoded, callback);
  Rebatcher rebatcher(decoded, static_cast<int64_t>(size));
  return stream_record_batches("json", counter, delivered, false, rebatcher.as_source(), callback);
}

}  // namespace

JsonMode detect_mode(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  for (char c : bytes) {
    if (is_json_space(c)) continue;
    return c == '[' ? JsonMode::Array : JsonMode::Ndjson;
  }
  return JsonMode::Ndjson;
}

Result<std::optional<std::string>> normalize_array(std::string_view text) {
  CompactLines writer(text);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &writer, nlohmann::json::input_format_t::json,
                                       /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::reader(fmt::format("invalid JSON row: {}", e.what())));
  }
  if (!parsed) return std::optional<std::string>{};
  if (writer.non_object) return fail(Error::reader("JSON array input must contain only objects"));
  return std::optional<std::string>{std::move(writer.out)};
}

std::unique_ptr<JsonReader> JsonReader::create(std::string path) {
  return std::unique_ptr<JsonReader>(new JsonReader(JsonSource{JsonSource::Kind::Uri, std::move(path)}));
}

std::unique_ptr<JsonReader> JsonReader::from_inline(std::string text) {
  return std::unique_ptr<JsonReader>(new JsonReader(JsonSource{JsonSource::Kind::Inline, std::move(text)}));
}

namespace {

Result<ByteReader> open_ndjson(const JsonSource& source) {
  if (source.kind == JsonSource::Kind::Inline) {
    return ByteReader(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(source.value)));
  }
  return er::autoread(source.value);
}

}  // namespace

Result<JsonMode> JsonReader::mode() const {
  if (source_.kind == JsonSource::Kind::Inline) return detect_mode(source_.value);
  DORVIK_ASSIGN_OR_RETURN(ByteReader input, er::autoread(source_.value));
  const bool remote = is_remote(source_);
  JsonMode mode = JsonMode::Ndjson;
  bool first = true;
  std::string chunk(4096, '\0');
  for (;;) {
    auto n = input->Read(static_cast<int64_t>(chunk.size()), chunk.data());
    if (!n.ok()) {
      if (remote) (void)input->Close();
      return fail(Error::io(n.status().message()));
    }
    if (*n == 0) break;
    std::string_view view(chunk.data(), static_cast<size_t>(*n));
    if (first && view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());
    first = false;
    auto it = std::find_if(view.begin(), view.end(), [](char c) { return !is_json_space(c); });
    if (it != view.end()) {
      mode = *it == '[' ? JsonMode::Array : JsonMode::Ndjson;
      break;
    }
  }
  if (remote) (void)input->Close();  // only the start was needed
  return mode;
}

Result<std::shared_ptr<const std::string>> JsonReader::normalized_bytes_cached() const {
  if (auto cached = normalized_.get()) return *cached;
  std::string bytes;
  if (source_.kind == JsonSource::Kind::Inline) {
    bytes = source_.value;
  } else {
    DORVIK_ASSIGN_OR_RETURN(bytes, er::autoread_to_bytes(source_.value));
  }
  std::string_view text = bytes;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const auto first = std::find_if(text.begin(), text.end(), [](char c) { return !is_json_space(c); });
  if (first != text.end() && *first == '[') {
    DORVIK_ASSIGN_OR_RETURN(auto lines, normalize_array(text));
    if (lines) bytes = std::move(*lines);
  }
  return normalized_.set_if_empty(std::make_shared<const std::string>(std::move(bytes)));
}

Result<SchemaPtr> JsonReader::schema_cached() const {
  if (auto cached = schema_.get()) return *cached;
  DORVIK_ASSIGN_OR_RETURN(JsonMode mode, this->mode());
  SchemaPtr schema;
  if (mode == JsonMode::Array) {
    DORVIK_ASSIGN_OR_RETURN(auto bytes, normalized_bytes_cached());
    Recording recording(reader_over(bytes));
    DORVIK_ASSIGN_OR_RETURN(schema, infer_recorded(recording));
  } else {
    DORVIK_ASSIGN_OR_RETURN(ByteReader input, open_ndjson(source_));
    Recording recording(input);
    auto inferred = infer_recorded(recording);
    if (is_remote(source_)) (void)input->Close();
    if (!inferred) return fail(std::move(inferred).error());
    schema = *inferred;
  }
  return schema_.set_if_empty(schema);
}

Result<void> JsonReader::read_stream(const BatchCallback& callback) {
  const std::size_t size =
      batch_fixed_ ? batch_size_ : (batch_size_ = batch_size::resolve_batch_size(batch_size::kDefaultBatchSize));
  DORVIK_ASSIGN_OR_RETURN(JsonMode mode, this->mode());
  std::size_t counter = 0;
  bool delivered = false;
  if (mode == JsonMode::Array) {
    DORVIK_ASSIGN_OR_RETURN(SchemaPtr schema, schema_cached());
    DORVIK_ASSIGN_OR_RETURN(auto bytes, normalized_bytes_cached());
    DORVIK_TRY(stream_input(reader_over(bytes), schema, size, counter, delivered, callback));
  } else {
    DORVIK_ASSIGN_OR_RETURN(ByteReader input, open_ndjson(source_));
    auto result = [&]() -> Result<void> {
      if (auto cached = schema_.get()) return stream_input(input, *cached, size, counter, delivered, callback);
      // First use: one pass over the input serves the inference and the data.
      Recording recording(input);
      DORVIK_ASSIGN_OR_RETURN(SchemaPtr inferred, infer_recorded(recording));
      SchemaPtr schema = schema_.set_if_empty(inferred);
      return stream_input(std::move(recording).replay(), schema, size, counter, delivered, callback);
    }();
    if (is_remote(source_)) (void)input->Close();
    DORVIK_TRY(std::move(result));
  }
  if (!delivered) return fail(Error::reader_is_void());
  return {};
}

Result<dorvik_dataframe::DataFrame> JsonReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::json
