#include "dorvik_reader/readers/csv.hpp"

#include <deque>
#include <mutex>
#include <tuple>
#include <string_view>

#include <arrow/csv/api.h>
#include <arrow/csv/converter.h>
#include <arrow/csv/parser.h>
#include <arrow/io/file.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/util/thread_pool.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dorvik_enhanced_reader/interruptible.hpp"
#include "dorvik_enhanced_reader/parse.hpp"
#include "dorvik_enhanced_reader/source.hpp"
#include "dorvik_reader/readers/csv_infer.hpp"
#include "dorvik_reader/readers/stream.hpp"
#include "rebatch.hpp"
#include "mapped.hpp"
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

acsv::ConvertOptions convert_options() {
  auto options = acsv::ConvertOptions::Defaults();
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

// The classes of the fields of each column over a run of whole records;
// nothing when the run does not parse (the serial scan then reports why).
struct RunClasses {
  bool ok = false;
  int64_t rows = 0;
  std::vector<std::uint16_t> seen;
};

RunClasses classify_run(std::string_view run, int32_t num_cols) {
  RunClasses out;
  out.seen.assign(static_cast<size_t>(num_cols), 0);
  while (!run.empty()) {
    acsv::BlockParser parser(arrow::default_memory_pool(), parse_options(), num_cols);
    uint32_t consumed = 0;
    if (!parser.Parse(run, &consumed).ok() || consumed == 0) return out;
    run.remove_prefix(consumed);
    for (int32_t c = 0; c < num_cols; ++c) {
      csv_infer::ColumnInference column{out.seen[static_cast<size_t>(c)]};
      if ((column.seen & csv_infer::kText) != 0) continue;
      auto st = parser.VisitColumn(c, [&](const uint8_t* data, uint32_t size, bool, bool) {
        column.update(std::string_view(reinterpret_cast<const char*>(data), size));
        return arrow::Status::OK();
      });
      if (!st.ok()) return out;
      out.seen[static_cast<size_t>(c)] = column.seen;
    }
    out.rows += parser.num_rows();
  }
  out.ok = true;
  return out;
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
    header_end_ = dropped_ + static_cast<int64_t>(work_offset_);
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
  // Set when the whole input is in memory (a mapped local file): the
  // inference then reads its records in place.
  void set_whole(std::shared_ptr<arrow::Buffer> whole) { whole_ = std::move(whole); }

  Result<void> infer(std::vector<csv_infer::ColumnInference>& columns, int64_t limit) {
    if (whole_ && whole_->size() >= header_end_) return infer_in_place(columns, limit);
    const auto num_cols = static_cast<int32_t>(columns.size());
    int64_t records = 0;
    DORVIK_TRY(infer_in_parallel(columns, limit, records));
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

  // Classifies whole runs of records on the CPU thread pool, in order, as
  // long as each run lies within the first `limit` records and parses
  // cleanly; the run that would cross the limit, a run that fails and the
  // end of the input are left to the serial scan (which reports failures
  // with their row numbers).
  Result<void> infer_in_parallel(std::vector<csv_infer::ColumnInference>& columns, int64_t limit, int64_t& records) {
    struct Task {
      arrow::Future<RunClasses> classes;
      std::size_t bytes;
    };
    const auto num_cols = static_cast<int32_t>(columns.size());
    const int max_in_flight = std::max(2, arrow::GetCpuThreadPoolCapacity() + 1);
    std::deque<Task> in_flight;
    std::size_t produced = 0;  // bytes handed to tasks, from work_offset_
    bool producing = true;
    for (;;) {
      while (producing && static_cast<int>(in_flight.size()) < max_in_flight) {
        while (work_.size() - work_offset_ - produced < static_cast<std::size_t>(kInferenceRun) && !recording_.at_end()) {
          DORVIK_TRY(read_block());
        }
        const std::string_view unparsed = std::string_view(work_).substr(work_offset_ + produced);
        if (recording_.at_end() && unparsed.size() < static_cast<std::size_t>(kInferenceRun)) {
          producing = false;  // the rest is the serial scan's
          break;
        }
        const auto end = static_cast<std::size_t>(csv_records_end(reinterpret_cast<const uint8_t*>(unparsed.data()),
                                                                  static_cast<int64_t>(unparsed.size())));
        if (end == 0) {
          producing = false;
          break;
        }
        auto run = std::make_shared<std::string>(unparsed.substr(0, end));
        auto submitted = arrow::internal::GetCpuThreadPool()->Submit(
            [num_cols](std::shared_ptr<std::string> records) { return classify_run(*records, num_cols); },
            std::move(run));
        if (!submitted.ok()) {
          producing = false;
          break;
        }
        in_flight.push_back(Task{*std::move(submitted), end});
        produced += end;
      }
      if (in_flight.empty()) return {};
      Task task = std::move(in_flight.front());
      in_flight.pop_front();
      const auto& result = task.classes.result();
      if (!result.ok() || !result->ok || records + result->rows > limit) break;
      for (std::size_t c = 0; c < columns.size(); ++c) columns[c].seen |= result->seen[c];
      records += result->rows;
      work_offset_ += task.bytes;
      produced -= task.bytes;
      if (records == limit) break;
    }
    for (auto& task : in_flight) task.classes.Wait();
    return {};
  }

  // The inference over the records of the whole input in memory: whole
  // runs classified on the CPU pool as above, the rest by the serial scan.
  Result<void> infer_in_place(std::vector<csv_infer::ColumnInference>& columns, int64_t limit) {
    struct Task {
      arrow::Future<RunClasses> classes;
      std::size_t bytes;
    };
    const auto num_cols = static_cast<int32_t>(columns.size());
    const std::string_view all(reinterpret_cast<const char*>(whole_->data()) + header_end_,
                               static_cast<size_t>(whole_->size() - header_end_));
    const int max_in_flight = std::max(2, arrow::GetCpuThreadPoolCapacity() + 1);
    std::deque<Task> in_flight;
    std::size_t offset = 0;    // classified up to here
    std::size_t produced = 0;  // handed to tasks, from offset
    bool producing = true;
    int64_t records = 0;
    for (;;) {
      while (producing && static_cast<int>(in_flight.size()) < max_in_flight) {
        const std::string_view window = all.substr(offset + produced, static_cast<size_t>(kInferenceRun));
        if (window.size() < static_cast<std::size_t>(kInferenceRun)) {
          producing = false;  // the rest is the serial scan's
          break;
        }
        const auto end = static_cast<std::size_t>(csv_records_end(reinterpret_cast<const uint8_t*>(window.data()),
                                                                  static_cast<int64_t>(window.size())));
        if (end == 0) {
          producing = false;
          break;
        }
        auto submitted = arrow::internal::GetCpuThreadPool()->Submit(
            [num_cols, keep = whole_, run = window.substr(0, end)] { return classify_run(run, num_cols); });
        if (!submitted.ok()) {
          producing = false;
          break;
        }
        in_flight.push_back(Task{*std::move(submitted), end});
        produced += end;
      }
      if (in_flight.empty()) break;
      Task task = std::move(in_flight.front());
      in_flight.pop_front();
      const auto& result = task.classes.result();
      if (!result.ok() || !result->ok || records + result->rows > limit) break;
      for (std::size_t c = 0; c < columns.size(); ++c) columns[c].seen |= result->seen[c];
      records += result->rows;
      offset += task.bytes;
      produced -= task.bytes;
      if (records == limit) break;
    }
    for (auto& task : in_flight) task.classes.Wait();
    // The serial scan, over pieces just long enough for the records it
    // parses (the parser looks at all of the bytes that it is given), the
    // last one final.
    std::size_t piece = static_cast<std::size_t>(kInferenceRun);
    while (records < limit && offset < all.size()) {
      const auto max_rows = static_cast<int32_t>(std::min<int64_t>(acsv::kMaxParserNumRows, limit - records));
      acsv::BlockParser parser(arrow::default_memory_pool(), parse_options(), num_cols, records + 1, max_rows);
      const std::string_view rest = all.substr(offset, piece);
      const bool final = offset + rest.size() == all.size();
      uint32_t consumed = 0;
      auto st = final ? parser.ParseFinal(rest, &consumed) : parser.Parse(rest, &consumed);
      if (!st.ok()) return fail(Error::arrow(st));
      if (consumed == 0) {
        if (final || piece >= (std::size_t{1} << 30)) break;
        piece *= 2;  // a record longer than the piece
        continue;
      }
      offset += consumed;
      for (int32_t c = 0; c < num_cols; ++c) {
        auto& column = columns[static_cast<size_t>(c)];
        if ((column.seen & csv_infer::kText) != 0) continue;  // settled
        st = parser.VisitColumn(c, [&](const uint8_t* data, uint32_t size, bool, bool) {
          column.update(std::string_view(reinterpret_cast<const char*>(data), size));
          return arrow::Status::OK();
        });
        if (!st.ok()) return fail(Error::arrow(st));
      }
      records += parser.num_rows();
    }
    return {};
  }

  static constexpr int64_t kInferenceRun = 1 << 20;

  // Whether the header row was all the input held (a header without a line
  // end after it: the decoder cannot read such an input, and it holds no
  // record anyway).
  bool header_is_everything() const { return header_is_everything_; }

  // Where the records after the header begin (a byte order mark and the
  // header row, with its line end, come before).
  int64_t header_end() const { return header_end_; }

  // The whole input from its first byte.
  ByteReader replay() && { return std::move(recording_).replay(); }

 private:
  Result<void> read_block() {
    auto more = recording_.read_block();
    if (!more.ok()) return fail(Error::arrow(more.status()));
    if (*more) {
      // Parsed bytes go once they are the larger part (moving the rest to
      // the front at every block would copy it over and over).
      if (work_offset_ * 2 >= work_.size()) {
        work_.erase(0, work_offset_);
        dropped_ += static_cast<int64_t>(work_offset_);
        work_offset_ = 0;
      }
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
  int64_t header_end_ = 0;
  int64_t dropped_ = 0;  // bytes erased from the front of work_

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
  std::shared_ptr<arrow::Buffer> whole_;  // the whole input, when it is in memory
  std::string work_;          // bytes read but not parsed yet (from work_offset_)
  std::size_t work_offset_ = 0;
};
Result<SchemaPtr> infer_schema(PrefixScanner& scanner, const std::optional<std::vector<std::string>>& header) {
  if (!header) return arrow::schema(arrow::FieldVector{});
  std::vector<csv_infer::ColumnInference> columns(header->size());
  DORVIK_TRY(scanner.infer(columns, csv_infer::kMaxInferenceRecords));
  // Each column takes the type of its own fields, also where names repeat.
  arrow::FieldVector fields;
  for (std::size_t i = 0; i < header->size(); ++i) {
    fields.push_back(arrow::field((*header)[i], columns[i].data_type(), true));
  }
  return arrow::schema(std::move(fields));
}

bool is_remote(const std::string& uri) {
  auto parsed = er::parse::parse(uri);
  return parsed.has_value() && !parsed->is_local;
}

// What every decoding task of one file shares.
struct DecodeSetup {
  SchemaPtr schema;
  acsv::ParseOptions parse;
  acsv::ConvertOptions convert;  // outlives the converters that refer to it
  int32_t piece_rows;            // rows per decoded piece (the last one of a run may hold fewer)
};

// Decodes a run of whole records (the last one may lack its line end) into
// record batches of the columns of `setup.schema`, matched by position.
arrow::Result<std::vector<RecordBatchPtr>> decode_records(const DecodeSetup& setup,
                                                          const std::shared_ptr<arrow::Buffer>& records) {
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  const int32_t num_cols = setup.schema->num_fields();
  std::vector<std::shared_ptr<acsv::Converter>> converters;
  converters.reserve(static_cast<size_t>(num_cols));
  for (const auto& field : setup.schema->fields()) {
    ARROW_ASSIGN_OR_RAISE(auto converter, acsv::Converter::Make(field->type(), setup.convert, pool));
    converters.push_back(std::move(converter));
  }
  std::vector<RecordBatchPtr> out;
  std::string_view rest(reinterpret_cast<const char*>(records->data()), static_cast<size_t>(records->size()));
  while (!rest.empty()) {
    acsv::BlockParser parser(pool, setup.parse, num_cols, -1, setup.piece_rows);
    uint32_t consumed = 0;
    ARROW_RETURN_NOT_OK(parser.ParseFinal(rest, &consumed));
    if (consumed == 0) break;
    rest.remove_prefix(consumed);
    if (parser.num_rows() == 0) continue;  // empty lines only
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(num_cols));
    for (int32_t c = 0; c < num_cols; ++c) {
      auto column = converters[static_cast<size_t>(c)]->Convert(parser, c);
      if (!column.ok()) {
        return column.status().WithMessage("In CSV column #", c, ": ", column.status().message());
      }
      columns.push_back(*std::move(column));
    }
    out.push_back(arrow::RecordBatch::Make(setup.schema, parser.num_rows(), std::move(columns)));
  }
  return out;
}

// Memory for the runs of one file: blocks that the decoding tasks are done
// with are used again for later runs, so the main thread keeps reading into
// pages that it touched before instead of fresh ones.
class RunMemory : public std::enable_shared_from_this<RunMemory> {
 public:
  static constexpr std::size_t kKept = 32;

  ~RunMemory() {
    for (const auto& [data, capacity] : free_) arrow::default_memory_pool()->Free(data, capacity);
  }

  // A buffer of at least `capacity` bytes; its size is set by the caller.
  arrow::Result<std::shared_ptr<arrow::MutableBuffer>> get(int64_t capacity) {
    uint8_t* data = nullptr;
    int64_t have = 0;
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second >= capacity) {
          std::tie(data, have) = *it;
          free_.erase(it);
          break;
        }
      }
    }
    if (data == nullptr) {
      have = (capacity + (int64_t{1} << 20) - 1) & ~((int64_t{1} << 20) - 1);
      ARROW_RETURN_NOT_OK(arrow::default_memory_pool()->Allocate(have, &data));
    }
    return std::make_shared<Block>(shared_from_this(), data, have);
  }

 private:
  class Block final : public arrow::MutableBuffer {
   public:
    Block(std::shared_ptr<RunMemory> owner, uint8_t* data, int64_t capacity)
        : arrow::MutableBuffer(data, capacity), owner_(std::move(owner)), block_(data), block_capacity_(capacity) {}
    ~Block() override { owner_->put_back(block_, block_capacity_); }
    void set_size(int64_t size) { size_ = size; }

   private:
    std::shared_ptr<RunMemory> owner_;
    uint8_t* block_;
    int64_t block_capacity_;
  };

  void put_back(uint8_t* data, int64_t capacity) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.emplace_back(data, capacity);
        return;
      }
    }
    arrow::default_memory_pool()->Free(data, capacity);
  }

  friend class CsvRuns;
  std::mutex mutex_;
  std::vector<std::pair<uint8_t*, int64_t>> free_;
};

// Cuts the records of a file (starting at a record) into runs of whole
// records, about `target` bytes long, each holding a multiple of `every`
// records where a run of at most kMaxAligned bytes allows that, so that the
// decoded pieces line up with the batches handed on.
class CsvRuns {
 public:
  static constexpr int64_t kMaxAligned = 64 << 20;

  CsvRuns(ByteReader source, int64_t every, int64_t target)
      : source_(std::move(source)), every_(every < 1 ? 1 : every), target_(target < 1 ? 1 : target) {}

  // Over records already in memory (a mapped file).
  CsvRuns(std::shared_ptr<arrow::Buffer> records, int64_t every, int64_t target)
      : every_(every < 1 ? 1 : every), target_(target < 1 ? 1 : target), pending_(std::move(records)),
        source_done_(true) {}

  // Whether the records were in memory from the start (a mapped file).
  bool in_place() const { return !source_; }

  // The next run; empty at the end. The last run holds whatever follows the
  // last record end.
  arrow::Result<std::shared_ptr<arrow::Buffer>> next() {
    for (;;) {
      if (pending_ && pending_->size() > 0) {
        const int64_t size = pending_->size();
        // Only as far into the pending bytes as the cut needs.
        int64_t window = std::min(size, 2 * target_ + (int64_t{1} << 16));
        for (;;) {
          RecordsCut cut = csv_records_cut(pending_->data(), window, every_, target_);
          if (cut.bytes == 0 && every_ > 1 && window >= kMaxAligned) {
            cut = csv_records_cut(pending_->data(), window, 1, target_);  // batches too long to line up with
          }
          if (cut.bytes > 0 && (cut.bytes >= target_ || (window == size && source_done_) || window >= kMaxAligned)) {
            return take(cut.bytes, cut.records);
          }
          if (window == size) break;
          window = std::min(size, window * 2);
        }
        if (source_done_) return take(size);
        if (size >= RecordBlocks::kMaxBlock) {
          return arrow::Status::Invalid("a record is longer than ", RecordBlocks::kMaxBlock, " bytes");
        }
      }
      if (source_done_) return std::make_shared<arrow::Buffer>(nullptr, 0);
      ARROW_RETURN_NOT_OK(read_more());
    }
  }

 private:
  std::shared_ptr<arrow::Buffer> take(int64_t bytes, int64_t records) {
    if (records >= every_) group_bytes_ = bytes / (records / every_);
    return take(bytes);
  }
  std::shared_ptr<arrow::Buffer> take(int64_t bytes) {
    auto out = arrow::SliceBuffer(pending_, 0, bytes);
    pending_ = bytes == pending_->size() ? nullptr : arrow::SliceBuffer(pending_, bytes);
    return out;
  }

  // Reads the next bytes behind those pending (at least as many as are
  // pending, so that a long record is scanned a bounded number of times).
  // Once the bytes of `every` records are known, a read stops a little
  // after the end of the run it completes, so that little is carried over
  // into the next one.
  arrow::Status read_more() {
    const int64_t kept = pending_ ? pending_->size() : 0;
    int64_t want = std::max(target_, kept);
    if (group_bytes_ > 0 && kept < target_) {
      const int64_t groups = (target_ + group_bytes_ - 1) / group_bytes_;
      want = std::max(groups * group_bytes_ + groups * group_bytes_ / 32 + 4096 - kept, int64_t{4096});
    }
    ARROW_ASSIGN_OR_RAISE(auto joined, memory_->get(kept + want));
    if (kept > 0) std::memcpy(joined->mutable_data(), pending_->data(), static_cast<size_t>(kept));
    ARROW_ASSIGN_OR_RAISE(int64_t got, source_->Read(want, joined->mutable_data() + kept));
    if (got == 0) source_done_ = true;
    static_cast<RunMemory::Block&>(*joined).set_size(kept + got);
    pending_ = std::move(joined);
    return arrow::Status::OK();
  }

  ByteReader source_;
  int64_t every_;
  int64_t target_;
  int64_t group_bytes_ = 0;  // bytes of `every` records, as last seen
  std::shared_ptr<RunMemory> memory_ = std::make_shared<RunMemory>();
  std::shared_ptr<arrow::Buffer> pending_;  // read, not handed on yet; starts at a record
  bool source_done_ = false;
};

// Cuts the records of one file into runs of whole records and decodes the
// runs on the columnar library's CPU thread pool, several at a time, while
// handing their batches on in input order.
class ParallelDecoder {
 public:
  ParallelDecoder(CsvRuns runs, std::shared_ptr<const DecodeSetup> setup)
      : runs_(std::move(runs)),
        setup_(std::move(setup)),
        max_in_flight_(std::max(2, arrow::GetCpuThreadPoolCapacity() + 1)) {}

  ~ParallelDecoder() {
    // The tasks hold what they use; waiting keeps them from running on for
    // nothing after a failure.
    for (auto& task : in_flight_) task.decoded.Wait();
  }

  // The next decoded batch; null at the end.
  Result<RecordBatchPtr> next() {
    for (;;) {
      if (!ready_.empty()) {
        RecordBatchPtr batch = std::move(ready_.front());
        ready_.pop_front();
        return batch;
      }
      start_tasks();
      if (in_flight_.empty()) {
        if (!read_error_.ok()) return fail(Error::arrow(read_error_));
        return RecordBatchPtr{};
      }
      Task task = std::move(in_flight_.front());
      in_flight_.pop_front();
      // The wait stops on a request to stop (Ctrl-C).
      auto decoded = er::wait_interruptibly(task.decoded);
      // Mapped pages that are decoded leave this process (the file stays in
      // the page cache): the map does not grow the resident set.
      if (runs_.in_place()) release_pages(task.begin, task.end);
      if (!decoded.ok()) return fail(Error::arrow(decoded.status()));
      ready_.assign(decoded->begin(), decoded->end());
      start_tasks();
    }
  }

 private:
  void start_tasks() {
    while (!input_done_ && static_cast<int>(in_flight_.size()) < max_in_flight_) {
      auto run = runs_.next();
      if (!run.ok()) {
        read_error_ = run.status();
        input_done_ = true;
        break;
      }
      if ((*run)->size() == 0) {
        input_done_ = true;
        break;
      }
      const uint8_t* begin = (*run)->data();
      const uint8_t* end = begin + (*run)->size();
      auto submitted = arrow::internal::GetCpuThreadPool()->Submit(
          [setup = setup_, records = *std::move(run)] { return decode_records(*setup, records); });
      if (!submitted.ok()) {
        read_error_ = submitted.status();
        input_done_ = true;
        break;
      }
      in_flight_.push_back(Task{*std::move(submitted), begin, end});
    }
  }

  struct Task {
    arrow::Future<std::vector<RecordBatchPtr>> decoded;
    const uint8_t* begin;  // the bytes of the run
    const uint8_t* end;
  };

  CsvRuns runs_;
  std::shared_ptr<const DecodeSetup> setup_;
  int max_in_flight_;
  std::deque<Task> in_flight_;
  std::deque<RecordBatchPtr> ready_;
  bool input_done_ = false;
  arrow::Status read_error_;
};

// The whole of a local file, mapped; nothing when `uri` names no local file
// or the file cannot be mapped.
std::shared_ptr<arrow::Buffer> map_local(const std::string& uri) {
  auto path = er::parse::local_path(uri);
  if (!path.has_value() || !path->has_value()) return nullptr;
  return map_file(**path);
}

// Streams the records of one file (already opened; `header_end` bytes of
// byte order mark and header row come first; `mapped` holds the whole file
// when it is mapped) under `schema`.
Result<void> stream_file(ByteReader input, int64_t header_end, const ByteReader& source, bool remote,
                         const std::shared_ptr<arrow::Buffer>& mapped, const SchemaPtr& schema, std::size_t size,
                         int64_t run_bytes, std::size_t& counter, bool& delivered, const BatchCallback& callback) {
  Result<void> result;
  auto skipped = input->Read(header_end);
  if (!skipped.ok()) {
    result = fail(Error::arrow(skipped.status()));
  } else {
    // Runs of whole batches, decoded in pieces of whole batches, give
    // batches that are handed on as they are (a piece of the decoder holds
    // at most kMaxParserNumRows rows unless a batch needs more).
    const auto batch = static_cast<int64_t>(size);
    int64_t every = 1;
    int32_t piece_rows = acsv::kMaxParserNumRows;
    if (batch > 0 && batch <= acsv::kMaxParserNumRows) {
      every = batch;
      piece_rows = static_cast<int32_t>(acsv::kMaxParserNumRows / batch * batch);
    } else if (batch > 0 && batch <= INT32_MAX) {
      every = batch;
      piece_rows = static_cast<int32_t>(batch);
    }
    auto setup = std::make_shared<DecodeSetup>(DecodeSetup{schema, parse_options(), convert_options(), piece_rows});
    // A mapped file is decoded in place: no copy of its bytes, no fresh
    // memory to read them into.
    ParallelDecoder decoder(mapped && mapped->size() >= header_end
                                ? CsvRuns(arrow::SliceBuffer(mapped, header_end), every, run_bytes)
                                : CsvRuns(std::move(input), every, run_bytes),
                            std::move(setup));
    BatchSource decoded = [&] { return decoder.next(); };
    if (size == 0) {
      result = stream_record_batches("csv", counter, delivered, true, decoded, callback);
    } else {
      Rebatcher rebatcher(decoded, static_cast<int64_t>(size));
      result = stream_record_batches("csv", counter, delivered, false, rebatcher.as_source(), callback);
    }
  }
  // A download that was not read to its end is aborted.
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
  std::shared_ptr<arrow::Buffer> mapped =
      !is_remote(uris_.front()) && map_local_files_ ? map_local(uris_.front()) : nullptr;
  if (mapped) source = std::make_shared<arrow::io::BufferReader>(mapped);
  PrefixScanner scanner(source);
  if (mapped) scanner.set_whole(mapped);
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
  DORVIK_TRY(batch_size::usable_batch_size(size));
  std::size_t counter = 0;
  bool delivered = false;
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    const std::string& uri = uris_[i];
    const bool remote = is_remote(uri);
    DORVIK_ASSIGN_OR_RETURN(ByteReader source, er::autoread(uri));
    std::shared_ptr<arrow::Buffer> mapped = !remote && map_local_files_ ? map_local(uri) : nullptr;
    if (mapped) source = std::make_shared<arrow::io::BufferReader>(mapped);
    PrefixScanner scanner(source);
    if (mapped) scanner.set_whole(mapped);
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
    const int64_t header_end = scanner.header_end();
    DORVIK_TRY(stream_file(std::move(scanner).replay(), header_end, source, remote, mapped, schema, size, run_bytes_,
                           counter, delivered, callback));
  }
  if (!delivered) return fail(Error::reader_is_void());
  return {};
}

Result<dorvik_dataframe::DataFrame> CsvReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::csv
