#include "dorvik_reader/readers/csv.hpp"

#include <string_view>
#include <unordered_map>

#include <arrow/csv/api.h>
#include <arrow/csv/parser.h>
#include <arrow/io/interfaces.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dorvik_enhanced_reader/interruptible.hpp"
#include "dorvik_enhanced_reader/parse.hpp"
#include "dorvik_enhanced_reader/source.hpp"
#include "dorvik_reader/readers/csv_infer.hpp"
#include "dorvik_reader/readers/stream.hpp"
#include "rebatch.hpp"
#include "replay.hpp"

namespace dorvik_reader::readers::csv {

namespace acsv = arrow::csv;
namespace er = dorvik_enhanced_reader;
using dorvik_error::fail;

namespace {

acsv::ParseOptions parse_options() {
  auto options = acsv::ParseOptions::Defaults();
  options.newlines_in_values = true;
  return options;
}

// Every spelling of `word` in upper and lower case letters.
std::vector<std::string> case_variants(std::string_view word) {
  std::vector<std::string> out{""};
  for (char c : word) {
    std::vector<std::string> next;
    for (const auto& prefix : out) {
      next.push_back(prefix + static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      next.push_back(prefix + static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    out = std::move(next);
  }
  return out;
}

acsv::ConvertOptions convert_options(const arrow::Schema& schema) {
  auto options = acsv::ConvertOptions::Defaults();
  for (const auto& field : schema.fields()) options.column_types[field->name()] = field->type();
  // Empty fields are nulls in every column, strings included.
  options.null_values = {""};
  options.strings_can_be_null = true;
  options.quoted_strings_can_be_null = true;
  static const std::vector<std::string> kTrue = case_variants("true");
  static const std::vector<std::string> kFalse = case_variants("false");
  options.true_values = kTrue;
  options.false_values = kFalse;
  return options;
}

// Walks the start of an input row by row with the columnar library's CSV
// parser, keeping every block it read so that the input can be replayed.
class PrefixScanner {
 public:
  explicit PrefixScanner(ByteReader source) : recording_(std::move(source)) {}

  // The names of the header row; nothing when the input holds no row.
  Result<std::optional<std::vector<std::string>>> header() {
    DORVIK_TRY(skip_byte_order_mark());
    acsv::BlockParser parser(parse_options(), -1, -1, 1);
    DORVIK_ASSIGN_OR_RETURN(bool any, parse_some(parser, /*first_row=*/true));
    if (!any) return std::optional<std::vector<std::string>>{};
    header_is_everything_ = recording_.at_end() && work_offset_ == work_.size();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(parser.num_cols()));
    for (int32_t c = 0; c < parser.num_cols(); ++c) {
      auto st = parser.VisitColumn(c, [&](const uint8_t* data, uint32_t size, bool, bool) {
        names.emplace_back(reinterpret_cast<const char*>(data), size);
        return arrow::Status::OK();
      });
      if (!st.ok()) return fail(Error::arrow(st));
    }
    return std::optional<std::vector<std::string>>{std::move(names)};
  }

  // Classifies the fields of up to `limit` records after the header.
  Result<void> infer(std::vector<csv_infer::ColumnInference>& columns, int64_t limit) {
    const auto num_cols = static_cast<int32_t>(columns.size());
    int64_t records = 0;
    while (records < limit) {
      const auto max_rows = static_cast<int32_t>(std::min<int64_t>(acsv::kMaxParserNumRows, limit - records));
      acsv::BlockParser parser(arrow::default_memory_pool(), parse_options(), num_cols, records + 1, max_rows);
      DORVIK_ASSIGN_OR_RETURN(bool any, parse_some(parser, /*first_row=*/false));
      if (!any) break;
      for (int32_t c = 0; c < num_cols; ++c) {
        auto& column = columns[static_cast<size_t>(c)];
        if ((column.seen & csv_infer::kText) != 0) continue;  // settled
        auto st = parser.VisitColumn(c, [&](const uint8_t* data, uint32_t size, bool, bool) {
          column.update(std::string_view(reinterpret_cast<const char*>(data), size));
          return arrow::Status::OK();
        });
        if (!st.ok()) return fail(Error::arrow(st));
      }
      records += parser.num_rows();
    }
    return {};
  }

  // Whether the header row was all the input held (a header without a line
  // end after it: the decoder cannot read such an input, and it holds no
  // record anyway).
  bool header_is_everything() const { return header_is_everything_; }

  // The whole input from its first byte.
  ByteReader replay() && { return std::move(recording_).replay(); }

 private:
  Result<void> read_block() {
    auto more = recording_.read_block();
    if (!more.ok()) return fail(Error::arrow(more.status()));
    if (*more) {
      work_.erase(0, work_offset_);
      work_offset_ = 0;
      const auto& block = recording_.blocks().back();
      work_.append(reinterpret_cast<const char*>(block->data()), static_cast<size_t>(block->size()));
    }
    return {};
  }

  Result<void> skip_byte_order_mark() {
    if (started_) return {};
    started_ = true;
    while (work_.size() < 3 && !recording_.at_end()) DORVIK_TRY(read_block());
    if (std::string_view(work_).starts_with("\xEF\xBB\xBF")) work_offset_ = 3;
    return {};
  }

  bool started_ = false;
  bool header_is_everything_ = false;

  // Parses at least one complete row from the unparsed bytes, reading
  // more blocks as needed; false when no row is left. The unparsed bytes
  // are kept contiguous so that a row cut by a block end is parsed whole.
  // For the `first_row` the parser does not know the column count yet and
  // refuses a row that is not complete; it is parsed again with more bytes,
  // or as the last row once the input has ended.
  Result<bool> parse_some(acsv::BlockParser& parser, bool first_row) {
    for (;;) {
      const std::string_view unparsed = std::string_view(work_).substr(work_offset_);
      uint32_t consumed = 0;
      if (!unparsed.empty()) {
        const bool final = recording_.at_end();
        auto st = final ? parser.ParseFinal(unparsed, &consumed) : parser.Parse(unparsed, &consumed);
        if (!st.ok()) {
          if (final || !first_row) return fail(Error::arrow(st));
          consumed = 0;
        } else {
          work_offset_ += consumed;
          if (parser.num_rows() > 0) return true;
        }
      }
      if (recording_.at_end()) return false;
      if (consumed == 0) DORVIK_TRY(read_block());
    }
  }

  Recording recording_;
  std::string work_;          // bytes read but not parsed yet (from work_offset_)
  std::size_t work_offset_ = 0;
};
Result<SchemaPtr> infer_schema(PrefixScanner& scanner, const std::optional<std::vector<std::string>>& header) {
  if (!header) return arrow::schema(arrow::FieldVector{});
  std::vector<csv_infer::ColumnInference> columns(header->size());
  DORVIK_TRY(scanner.infer(columns, csv_infer::kMaxInferenceRecords));
  // Columns that share a name are decoded with one type: the one that holds
  // the fields of all of them.
  std::unordered_map<std::string, std::uint16_t> seen;
  for (std::size_t i = 0; i < header->size(); ++i) seen[(*header)[i]] |= columns[i].seen;
  arrow::FieldVector fields;
  for (const auto& name : *header) {
    fields.push_back(arrow::field(name, csv_infer::ColumnInference{seen[name]}.data_type(), true));
  }
  return arrow::schema(std::move(fields));
}

bool is_remote(const std::string& uri) {
  auto parsed = er::parse::parse(uri);
  return parsed.has_value() && !parsed->is_local;
}

// Streams one file (already opened and its header read) under `schema`.
Result<void> stream_file(ByteReader input, const ByteReader& source, bool remote, const SchemaPtr& schema,
                         std::size_t size, std::size_t& counter, bool& delivered, const BatchCallback& callback) {
  auto read_options = acsv::ReadOptions::Defaults();
  // Blocks end at record ends, so a record of any length is read whole.
  read_options.block_size = static_cast<int32_t>(RecordBlocks::kMaxBlock);
  read_options.use_threads = true;
  auto blocks = std::make_shared<RecordBlocks>(std::move(input), csv_records_end);
  auto made = acsv::StreamingReader::Make(arrow::io::default_io_context(), std::move(blocks), read_options,
                                          parse_options(), convert_options(*schema));
  if (!made.ok()) {
    if (remote) (void)source->Close();
    return fail(Error::arrow(made.status()));
  }
  std::shared_ptr<acsv::StreamingReader> reader = *std::move(made);
  BatchSource decoded = [&]() -> Result<RecordBatchPtr> {
    // Decoding reads ahead on the library's threads; the wait stops on a
    // request to stop (Ctrl-C).
    auto next = er::wait_interruptibly(reader->ReadNextAsync());
    if (!next.ok()) return fail(Error::arrow(next.status()));
    RecordBatchPtr batch = *std::move(next);
    return batch;
  };
  Result<void> result;
  if (size == 0) {
    result = stream_record_batches("csv", counter, delivered, true, decoded, callback);
  } else {
    Rebatcher rebatcher(decoded, static_cast<int64_t>(size));
    result = stream_record_batches("csv", counter, delivered, false, rebatcher.as_source(), callback);
  }
  // A download that was not read to its end is aborted before the decoder
  // goes (its read-ahead may be waiting on it).
  if (remote) (void)source->Close();
  return result;
}

std::string header_text(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

Result<std::unique_ptr<CsvReader>> CsvReader::from_uris(std::vector<std::string> uris) {
  if (uris.empty()) return fail(Error::reader_is_void());
  return std::unique_ptr<CsvReader>(new CsvReader(std::move(uris)));
}

Result<SchemaPtr> CsvReader::schema_cached() const {
  if (auto cached = schema_.get()) return *cached;
  DORVIK_ASSIGN_OR_RETURN(ByteReader source, er::autoread(uris_.front()));
  PrefixScanner scanner(source);
  auto schema = [&]() -> Result<SchemaPtr> {
    DORVIK_ASSIGN_OR_RETURN(auto header, scanner.header());
    return infer_schema(scanner, header);
  }();
  // Only the bytes the inference needed were read: abandon the rest.
  if (is_remote(uris_.front())) (void)source->Close();
  if (!schema) return fail(std::move(schema).error());
  return schema_.set_if_empty(*schema);
}

Result<void> CsvReader::read_stream(const BatchCallback& callback) {
  const std::size_t size = batch_fixed_ ? batch_size_ : (batch_size_ = batch_size::resolve_batch_size(batch_size::kDefaultBatchSize));
  std::size_t counter = 0;
  bool delivered = false;
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    const std::string& uri = uris_[i];
    const bool remote = is_remote(uri);
    DORVIK_ASSIGN_OR_RETURN(ByteReader source, er::autoread(uri));
    PrefixScanner scanner(source);
    auto header = scanner.header();
    if (!header) {
      if (remote) (void)source->Close();
      return fail(std::move(header).error());
    }
    SchemaPtr schema;
    if (auto cached = schema_.get()) {
      schema = *cached;
    } else {
      // First use: the inference and the data come from one pass over the
      // first file.
      auto inferred = infer_schema(scanner, *header);
      if (!inferred) {
        if (remote) (void)source->Close();
        return fail(std::move(inferred).error());
      }
      schema = schema_.set_if_empty(*inferred);
    }
    if (!header->has_value()) {  // no row at all: nothing to deliver
      if (remote) (void)source->Close();
      continue;
    }
    if ((*header)->size() != static_cast<std::size_t>(schema->num_fields()) ||
        **header != schema->field_names()) {
      if (remote) (void)source->Close();
      return fail(Error::reader(fmt::format("CSV file `{}` has the header [{}], which differs from the first file's [{}]",
                                            uri, header_text(**header), header_text(schema->field_names()))));
    }
    if (scanner.header_is_everything()) {  // a header and no record
      if (remote) (void)source->Close();
      continue;
    }
    DORVIK_TRY(stream_file(std::move(scanner).replay(), source, remote, schema, size, counter, delivered, callback));
  }
  if (!delivered) return fail(Error::reader_is_void());
  return {};
}

Result<dorvik_dataframe::DataFrame> CsvReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::csv
