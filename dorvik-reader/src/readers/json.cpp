#include "dorvik_reader/readers/json.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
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
#include "json_scan.hpp"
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
  std::optional<std::size_t> too_deep;  // the element nested deeper than kMaxDepth
  std::string syntax_error;             // why the text is not JSON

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
    return shallow();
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
    return shallow();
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = describe_syntax_error(e);
    return false;
  }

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
      ++elements_;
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

  // Whether the value just opened lies within kMaxDepth levels of its
  // element (the top-level array itself is no level).
  bool shallow() {
    if (stack_.size() <= static_cast<std::size_t>(kMaxDepth) + 1) return true;
    too_deep = elements_;
    return false;
  }

  // "syntax error while parsing ... at line 1, column 9 (byte offset 8)"
  // from the parser's "[json.exception.parse_error.101] parse error at line
  // 1, column 9: syntax error while parsing ...", bytes that are not
  // printable ASCII (the parser quotes what it read last) escaped.
  static std::string describe_syntax_error(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    std::string_view where;
    if (auto at = what.find("parse error at "); at != std::string_view::npos) {
      what.remove_prefix(at + std::string_view("parse error at ").size());
      if (auto colon = what.find(": "); colon != std::string_view::npos) {
        where = what.substr(0, colon);
        what.remove_prefix(colon + 2);
      }
    }
    std::string out;
    for (char c : what) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7F) {
        out += fmt::format("\\x{:02X}", b);
      } else {
        out += c;
      }
    }
    if (!where.empty()) out += fmt::format(" at {}", where);
    if (const auto* pe = dynamic_cast<const nlohmann::detail::parse_error*>(&e); pe != nullptr && pe->byte > 0) {
      out += fmt::format(" (byte offset {})", pe->byte - 1);
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::size_t elements_ = 0;  // elements of the top-level array completed
};

// Hands `source` on in blocks of whole lines, about kTarget bytes each, for
// the decoder, which decodes blocks in parallel and makes one batch of each.
// Where it costs little, a block ends after a multiple of `lines` lines from
// the start of the input, so that batches of that many rows are cut from the
// decoded ones without joining them: at the first such line end past kTarget
// bytes, unless kSlack more bytes pass first. The last block holds whatever
// follows the last line end. Every byte is handed on, in order; the bytes
// are copied once, from the source into the blocks.
class LineBlocks final : public arrow::io::InputStream {
 public:
  static constexpr int64_t kTarget = 1 << 20;
  static constexpr int64_t kSlack = kTarget / 4;
  static constexpr int64_t kChunk = int64_t{4} << 20;

  // `lines_before`: the lines of the input before `source`. With a `limit`,
  // the blocks end at the end of that line of the input; `leftover()` then
  // gives what follows.
  LineBlocks(ByteReader source, int64_t lines, int64_t lines_before = 0, int64_t limit = -1)
      : source_(std::move(source)), lines_(std::max<int64_t>(lines, 1)), counted_(lines_before), limit_(limit) {}

  // Line ends handed on, from the start of the input.
  int64_t lines() const { return counted_; }
  // The input after the blocks handed on; null when there is nothing.
  ByteReader leftover() {
    std::vector<std::shared_ptr<arrow::Buffer>> pending;
    if (end_ > begin_) pending.push_back(arrow::SliceBuffer(buffer_, begin_, end_ - begin_));
    if (done_ && pending.empty()) return nullptr;
    return std::make_shared<ReplayStream>(
        std::move(pending),
        done_ ? std::make_shared<arrow::io::BufferReader>(std::make_shared<arrow::Buffer>(nullptr, 0)) : source_);
  }

  arrow::Status Close() override {
    closed_ = true;
    buffer_.reset();
    return source_->Close();
  }
  arrow::Status Abort() override { return Close(); }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(auto block, Read(nbytes));
    std::memcpy(out, block->data(), static_cast<size_t>(block->size()));
    return block->size();
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    for (;;) {
      if (counted_ == limit_) return std::make_shared<arrow::Buffer>(nullptr, 0);
      const uint8_t* data = buffer_ ? buffer_->data() : nullptr;
      while (scanned_ < end_) {
        const void* nl = std::memchr(data + scanned_, '\n', static_cast<size_t>(end_ - scanned_));
        if (nl == nullptr) {
          scanned_ = end_;
          break;
        }
        scanned_ = static_cast<const uint8_t*>(nl) - data + 1;
        ++counted_;
        const int64_t size = scanned_ - begin_;
        if ((size >= kTarget && (counted_ % lines_ == 0 || size >= kTarget + kSlack)) || counted_ == limit_) {
          return take(scanned_);
        }
      }
      if (done_) return take(end_);
      if (end_ - begin_ >= nbytes) return arrow::Status::Invalid("a record is longer than ", nbytes, " bytes");
      ARROW_RETURN_NOT_OK(fill());
    }
  }

 private:
  std::shared_ptr<arrow::Buffer> take(int64_t at) {
    auto out = arrow::SliceBuffer(buffer_ ? buffer_ : std::make_shared<arrow::Buffer>(nullptr, 0), begin_, at - begin_);
    position_ += at - begin_;
    begin_ = at;
    return out;
  }

  // Reads more of the source after the pending bytes. Blocks handed on are
  // slices of the buffer and stay as they are: the pending bytes move to a
  // new buffer when this one is full.
  arrow::Status fill() {
    if (!buffer_ || buffer_->capacity() - end_ < kChunk / 4) {
      const int64_t pending = end_ - begin_;
      ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> fresh,
                            arrow::AllocateBuffer(pending + std::max(kChunk, pending)));
      if (pending > 0) std::memcpy(fresh->mutable_data(), buffer_->data() + begin_, static_cast<size_t>(pending));
      scanned_ -= begin_;
      end_ = pending;
      begin_ = 0;
      buffer_ = std::move(fresh);
    }
    ARROW_ASSIGN_OR_RAISE(int64_t n, source_->Read(buffer_->capacity() - end_, buffer_->mutable_data() + end_));
    if (n == 0) done_ = true;
    end_ += n;
    return arrow::Status::OK();
  }

  ByteReader source_;
  int64_t lines_;
  int64_t counted_;                        // line ends seen, from the start of the input
  int64_t limit_;
  std::shared_ptr<arrow::Buffer> buffer_;  // bytes read; [begin_, end_) not handed on yet
  int64_t begin_ = 0;
  int64_t scanned_ = 0;  // line ends before it are counted
  int64_t end_ = 0;
  bool done_ = false;
  int64_t position_ = 0;
  bool closed_ = false;
};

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


// Hands newline-delimited input on to the decoder block by block, after
// checking that each record in it is a JSON object or `null`, nested no
// deeper than kMaxDepth. The decoder crashes on a block whose first record
// is not an object, and on deep nesting; it reads a `null` record elsewhere
// as a row of nulls, so every `null` record is handed on as `{}  ` (the same
// length, the same row of nulls). A bad record is held back with everything
// after it: the input seems to end just before it, so that the decoder
// reports any fault of the records before it first, in order; `refusal()`
// then names the bad record.
class CheckedRecords final : public arrow::io::InputStream {
 public:
  // `inner` starts at row `first_row`, `first_offset` bytes into the input.
  explicit CheckedRecords(std::shared_ptr<arrow::io::InputStream> inner, int64_t first_row = 0,
                          int64_t first_offset = 0)
      : inner_(std::move(inner)), row_(first_row), offset_(first_offset) {}

  arrow::Status Close() override { return inner_->Close(); }
  arrow::Status Abort() override { return inner_->Abort(); }
  bool closed() const override { return inner_->closed(); }
  arrow::Result<int64_t> Tell() const override {
    std::lock_guard lock(mu_);
    return position_;
  }

  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(auto block, Read(nbytes));
    std::memcpy(out, block->data(), static_cast<size_t>(block->size()));
    return block->size();
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    int64_t row = 0;
    int64_t offset = 0;
    {
      std::lock_guard lock(mu_);
      if (!held_back_.ok()) return std::make_shared<arrow::Buffer>(nullptr, 0);
      row = row_;
      offset = offset_;
    }
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> block, inner_->Read(nbytes));
    const auto* data = block->data();
    int64_t from = 0;
    if (offset == 0 && block->size() >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) from = 3;
    BlockScan scan = scan_block(data, block->size(), from);
    if (!scan.nulls.empty()) {
      ARROW_ASSIGN_OR_RAISE(block, block->CopySlice(0, block->size()));
      for (int64_t at : scan.nulls) std::memcpy(block->mutable_data() + at, "{}  ", 4);
    }
    arrow::Status refused;
    if (scan.bad) {
      refused = arrow::Status::Invalid(
          "JSON parse error: ",
          scan.bad->problem == BadRecord::Problem::NotObject
              ? "Record is not an object"
              : fmt::format("Record is nested deeper than {} levels", kMaxDepth),
          " in row ", row + scan.records, ", at byte offset ", offset + scan.bad->at);
      // Only white space before it: nothing to decode.
      block = arrow::SliceBuffer(block, 0, scan.records == 0 ? 0 : scan.bad->at);
    }
    std::lock_guard lock(mu_);
    held_back_ = std::move(refused);
    if (block->size() == 0 && scan.bad) return block;
    last_row_ = row_;
    row_ += scan.records;
    offset_ += block->size();
    position_ += block->size();
    return block;
  }

  // What is wrong with the record held back; OK when there is none.
  arrow::Status refusal() const {
    std::lock_guard lock(mu_);
    return held_back_;
  }

  // The row of the first record of the last block handed on, from the start
  // of the input.
  int64_t last_block_row() const {
    std::lock_guard lock(mu_);
    return last_row_;
  }

 private:
  std::shared_ptr<arrow::io::InputStream> inner_;
  // The decoder reads on threads of its own while the caller may look at
  // where reading stands (after a failure, say): the state below is read and
  // written under `mu_`.
  mutable std::mutex mu_;
  arrow::Status held_back_;
  int64_t row_ = 0;
  int64_t last_row_ = 0;
  int64_t offset_ = 0;
  int64_t position_ = 0;
};

// The decoder numbers the rows of its errors from the start of the block it
// decodes ("... in row 2"); renumbers them from the start of the input.
arrow::Status from_input_start(const arrow::Status& status, int64_t first_row) {
  static constexpr std::string_view kRow = " in row ";
  const std::string& message = status.message();
  const auto at = message.rfind(kRow);
  if (at == std::string::npos || first_row == 0) return status;
  const auto digits = at + kRow.size();
  auto end = digits;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == digits || (end != message.size() && message.substr(end) != ".")) return status;
  const int64_t row = std::stoll(message.substr(digits, end - digits)) + first_row;
  return arrow::Status(status.code(), message.substr(0, digits) + std::to_string(row) + message.substr(end));
}

ajson::ReadOptions whole_blocks() {
  auto read_options = ajson::ReadOptions::Defaults();
  // Blocks end at record ends, so a record of any length is read whole.
  read_options.block_size = static_cast<int32_t>(RecordBlocks::kMaxBlock);
  return read_options;
}

// The rows of the first kMaxInferenceRecords lines of an input, decoded
// with types inferred (the schema is the table's), and the input after them.
struct Inferred {
  std::shared_ptr<arrow::Table> table;
  ByteReader rest;      // null when the input ended
  int64_t lines = 0;    // line ends before `rest`
  int64_t offset = 0;   // bytes before `rest`
};

using Reopen = std::function<Result<ByteReader>()>;

// Infers the types of `input` (which holds some byte that is not white
// space) in blocks of whole multiples of `lines` lines. `reopen` opens the
// input anew, to find the row where the data failed.
Result<Inferred> infer_table(ByteReader input, int64_t lines, const Reopen& reopen) {
  auto parse_options = ajson::ParseOptions::Defaults();
  parse_options.unexpected_field_behavior = ajson::UnexpectedFieldBehavior::InferType;
  auto infer = [&](std::shared_ptr<arrow::io::InputStream> input) -> arrow::Result<std::shared_ptr<arrow::Table>> {
    ARROW_ASSIGN_OR_RAISE(auto reader, ajson::TableReader::Make(arrow::default_memory_pool(), std::move(input),
                                                                 whole_blocks(), parse_options));
    return reader->Read();
  };
  auto blocks = std::make_shared<LineBlocks>(std::move(input), lines, 0, kMaxInferenceRecords);
  auto first = std::make_shared<CheckedRecords>(blocks);
  auto table = infer(first);
  if (table.ok() && !first->refusal().ok()) return fail(Error::arrow(first->refusal()));
  if (table.ok()) {
    const int64_t offset = blocks->Tell().ValueOrDie();
    const int64_t seen = blocks->lines();
    ByteReader rest = blocks->leftover();
    return Inferred{*std::move(table), std::move(rest), seen, offset};
  }
  // A failure to read the input (a time-out, a dropped connection, a short
  // body, a read error) or a request to stop ends the read as it stands:
  // reading the input again would only wait for it, or download it, again.
  if (table.status().IsIOError() || table.status().IsCancelled()) return fail(Error::arrow(table.status()));
  blocks.reset();
  first.reset();
  // The data itself failed. The decoder does not tell which block failed:
  // go over the input again and find the first block that fails alone, to
  // number the row from the start of the input. A block ends before a
  // record refused here, so a fault of the records before it wins.
  DORVIK_ASSIGN_OR_RETURN(ByteReader again, reopen());
  auto checked = std::make_shared<CheckedRecords>(std::make_shared<LineBlocks>(again, lines, 0, kMaxInferenceRecords));
  auto located = [&]() -> arrow::Status {
    for (;;) {
      ARROW_ASSIGN_OR_RAISE(auto block, checked->Read(RecordBlocks::kMaxBlock));
      if (block->size() == 0) return checked->refusal().ok() ? table.status() : checked->refusal();
      auto alone = infer(std::make_shared<arrow::io::BufferReader>(block));
      if (!alone.ok()) return from_input_start(alone.status(), checked->last_block_row());
    }
  }();
  (void)again->Close();
  return fail(Error::arrow(located));
}

SchemaPtr schema_of(const arrow::Table& table) { return table.schema()->RemoveMetadata(); }

Result<std::optional<ByteReader>> unless_blank(Recording recording);

// The schema of newline-delimited input, inferred from its first
// kMaxInferenceRecords records.
Result<SchemaPtr> infer_schema(ByteReader input, const Reopen& reopen) {
  DORVIK_ASSIGN_OR_RETURN(std::optional<ByteReader> nonblank, unless_blank(Recording(std::move(input))));
  if (!nonblank) return arrow::schema(arrow::FieldVector{});
  DORVIK_ASSIGN_OR_RETURN(Inferred inferred, infer_table(std::move(*nonblank), 1, reopen));
  return schema_of(*inferred.table);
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

// Where a stream of decoded rows starts: after `head` (rows decoded
// already), at line `lines` and byte `offset` of the input.
struct Decoded {
  std::shared_ptr<arrow::Table> head;
  int64_t lines = 0;
  int64_t offset = 0;
};

// Streams the rows of `head` and then those decoded from `rest` (nothing
// when null), in batches of `size` rows (one batch of all when 0).
Result<void> stream_rows(Decoded head, ByteReader rest, const SchemaPtr& schema, std::size_t size,
                         std::size_t& counter, bool& delivered, const BatchCallback& callback) {
  const int64_t lines = size == 0 ? 1 : static_cast<int64_t>(size);
  std::optional<arrow::TableBatchReader> head_batches;
  if (head.head) head_batches.emplace(*head.head);
  int64_t rows = head.head ? head.head->num_rows() : 0;  // the first row of the block being decoded
  std::shared_ptr<CheckedRecords> checked;
  std::shared_ptr<ajson::StreamingReader> reader;
  auto checked_batch = [](RecordBatchPtr batch) -> Result<RecordBatchPtr> {
    // The decoder copies the bytes of strings as they are: text that is not
    // UTF-8 is refused, as the CSV decoder refuses it.
    auto st = validate_text(*batch);
    if (!st.ok()) return fail(Error::arrow(arrow::Status::Invalid("In JSON ", st.message())));
    return batch;
  };
  BatchSource decoded = [&]() -> Result<RecordBatchPtr> {
    RecordBatchPtr batch;
    if (head_batches) {
      auto st = head_batches->ReadNext(&batch);
      if (!st.ok()) return fail(Error::arrow(st));
      if (batch) return checked_batch(arrow::RecordBatch::Make(schema, batch->num_rows(), batch->columns()));
      head_batches.reset();
      head.head.reset();  // the batches handed on keep what they need
    }
    if (!reader) {
      if (!rest) return RecordBatchPtr();
      DORVIK_ASSIGN_OR_RETURN(std::optional<ByteReader> nonblank, unless_blank(Recording(std::move(rest))));
      if (!nonblank) return RecordBatchPtr();
      auto parse_options = ajson::ParseOptions::Defaults();
      parse_options.explicit_schema = schema;
      parse_options.unexpected_field_behavior = ajson::UnexpectedFieldBehavior::Ignore;
      checked = std::make_shared<CheckedRecords>(std::make_shared<LineBlocks>(std::move(*nonblank), lines, head.lines),
                                                 rows, head.offset);
      auto made = ajson::StreamingReader::Make(checked, whole_blocks(), parse_options);
      if (!made.ok()) {
        // Nothing at all before a record held back: that record is the fault.
        if (!checked->refusal().ok() && checked->Tell().ValueOrDie() == 0) return fail(Error::arrow(checked->refusal()));
        return fail(Error::arrow(from_input_start(made.status(), rows)));
      }
      reader = *std::move(made);
    }
    // Decoding reads ahead on the library's threads; the wait stops on a
    // request to stop (Ctrl-C).
    auto next = er::wait_interruptibly(reader->ReadNextAsync());
    if (!next.ok()) return fail(Error::arrow(from_input_start(next.status(), rows)));
    batch = *std::move(next);
    if (!batch) {
      if (!checked->refusal().ok()) return fail(Error::arrow(checked->refusal()));
      return RecordBatchPtr();
    }
    rows += batch->num_rows();
    return checked_batch(std::move(batch));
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
  if (writer.too_deep) {
    return fail(Error::arrow(
        fmt::format("JSON parse error: Record is nested deeper than {} levels in row {}", kMaxDepth, *writer.too_deep)));
  }
  if (!writer.syntax_error.empty()) return fail(Error::arrow("JSON parse error: " + writer.syntax_error));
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
    DORVIK_ASSIGN_OR_RETURN(auto lines, normalize_array(bytes));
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
    DORVIK_ASSIGN_OR_RETURN(schema, infer_schema(reader_over(bytes), [&]() -> Result<ByteReader> { return reader_over(bytes); }));
  } else {
    DORVIK_ASSIGN_OR_RETURN(ByteReader input, open_ndjson(source_));
    auto inferred = infer_schema(input, [this] { return open_ndjson(source_); });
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
    DORVIK_TRY(stream_rows({}, reader_over(bytes), schema, size, counter, delivered, callback));
  } else {
    DORVIK_ASSIGN_OR_RETURN(ByteReader input, open_ndjson(source_));
    auto result = [&]() -> Result<void> {
      if (auto cached = schema_.get()) return stream_rows({}, input, *cached, size, counter, delivered, callback);
      // First use: one pass over the input serves the inference and the
      // data. The rows the schema is inferred from are decoded already: they
      // are handed on as they are, and only the input past them is decoded.
      DORVIK_ASSIGN_OR_RETURN(std::optional<ByteReader> nonblank, unless_blank(Recording(input)));
      if (!nonblank) {
        schema_.set_if_empty(arrow::schema(arrow::FieldVector{}));
        return {};
      }
      const int64_t lines = size == 0 ? 1 : static_cast<int64_t>(size);
      DORVIK_ASSIGN_OR_RETURN(Inferred inferred, infer_table(std::move(*nonblank), lines,
                                                             [this] { return open_ndjson(source_); }));
      SchemaPtr schema = schema_.set_if_empty(schema_of(*inferred.table));
      return stream_rows({std::move(inferred.table), inferred.lines, inferred.offset}, std::move(inferred.rest),
                         schema, size, counter, delivered, callback);
    }();
    if (is_remote(source_)) (void)input->Close();
    DORVIK_TRY(std::move(result));
  }
  if (!delivered) return fail(Error::reader_is_void());
  return {};
}

Result<dorvik_dataframe::DataFrame> JsonReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::json
