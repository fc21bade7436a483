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

}  // namespace dorvik_reader::readers
