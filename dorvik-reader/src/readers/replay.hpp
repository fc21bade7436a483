#pragma once

// Streams that let a reader look at the start of an input and then hand the
// whole input, from its first byte, to a decoder without reading it twice.

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>

#include "dorvik_enhanced_reader/source.hpp"

namespace dorvik_reader::readers {

using dorvik_enhanced_reader::ByteReader;

// Reads `source` in blocks and keeps every block it read.
class Recording {
 public:
  static constexpr int64_t kBlock = 1 << 20;

  explicit Recording(ByteReader source) : source_(std::move(source)) {}

  // Reads one more block; false at the end of the input. Errors are the
  // source's.
  arrow::Result<bool> read_block();

  const std::vector<std::shared_ptr<arrow::Buffer>>& blocks() const { return blocks_; }
  bool at_end() const { return at_end_; }
  const ByteReader& source() const { return source_; }

  // The recorded bytes followed by the rest of the source.
  ByteReader replay() &&;

 private:
  ByteReader source_;
  std::vector<std::shared_ptr<arrow::Buffer>> blocks_;
  bool at_end_ = false;
};

// Yields `prefix` and then the rest of `source`. Reads that fall inside one
// prefix block are handed out without copying.
class ReplayStream final : public arrow::io::InputStream {
 public:
  ReplayStream(std::vector<std::shared_ptr<arrow::Buffer>> prefix, ByteReader source)
      : prefix_(std::move(prefix)), source_(std::move(source)) {}

  arrow::Status Close() override;
  arrow::Status Abort() override { return Close(); }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;

 private:
  std::vector<std::shared_ptr<arrow::Buffer>> prefix_;
  std::size_t index_ = 0;   // current prefix block
  int64_t offset_ = 0;      // read position in it
  ByteReader source_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// Where the records of `data` end: the length of its longest prefix made of
// whole records (0 when no record ends in it). `data` starts at a record.
using RecordsEnd = int64_t (*)(const uint8_t* data, int64_t size);

// CSV records (quoted fields may hold line ends, quotes inside them doubled;
// a quote opens quoting only as the first byte of a field): just after the
// last line end that stands outside quotes.
int64_t csv_records_end(const uint8_t* data, int64_t size);
// Where to cut CSV records (as csv_records_end reads them) into pieces that
// hold a multiple of `every` records: walking `data` (which starts at a
// record) record by record, the first place at or after `target` bytes where
// a multiple of `every` records has ended, else the last such place in
// `data`; {0, 0} when there is none. Empty lines, which the parser skips,
// are not counted as records.
struct RecordsCut {
  int64_t bytes = 0;
  int64_t records = 0;
};
RecordsCut csv_records_cut(const uint8_t* data, int64_t size, int64_t every, int64_t target);
// Newline-delimited records: just after the last line feed.
int64_t lines_end(const uint8_t* data, int64_t size);

// Hands `source` on in blocks that each end where a record ends, about
// `target` bytes long, or as long as one record needs. The decoders cut their
// input into blocks of a fixed size and refuse a record that does not fit
// two of them; given a block size of kMaxBlock and these blocks, they read
// records of any length (up to kMaxBlock). The blocks only decide where the
// input is cut; every byte is passed on, in order.
class RecordBlocks final : public arrow::io::InputStream {
 public:
  static constexpr int64_t kTarget = 1 << 20;
  static constexpr int64_t kMaxBlock = int64_t{1} << 30;

  RecordBlocks(ByteReader source, RecordsEnd records_end, int64_t target = kTarget)
      : source_(std::move(source)), records_end_(records_end), target_(target < 1 ? 1 : target) {}

  arrow::Status Close() override;
  arrow::Status Abort() override { return Close(); }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return position_; }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  // One block of whole records (at most `nbytes`; fewer when the next
  // record end comes sooner). The last block holds whatever follows the
  // last record end.
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;

 private:
  ByteReader source_;
  RecordsEnd records_end_;
  int64_t target_;
  std::shared_ptr<arrow::Buffer> pending_;  // read, not handed on yet; starts at a record
  bool source_done_ = false;
  int64_t position_ = 0;
  bool closed_ = false;
};

}  // namespace dorvik_reader::readers
