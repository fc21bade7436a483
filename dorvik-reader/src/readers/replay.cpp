#include "replay.hpp"

#include <algorithm>
#include <cstring>

namespace dorvik_reader::readers {

arrow::Result<bool> Recording::read_block() {
  if (at_end_) return false;
  ARROW_ASSIGN_OR_RAISE(auto block, source_->Read(kBlock));
  if (block->size() == 0) {
    at_end_ = true;
    return false;
  }
  blocks_.push_back(std::move(block));
  return true;
}

ByteReader Recording::replay() && {
  return std::make_shared<ReplayStream>(std::move(blocks_), std::move(source_));
}

arrow::Status ReplayStream::Close() {
  closed_ = true;
  prefix_.clear();
  return source_ ? source_->Close() : arrow::Status::OK();
}

arrow::Result<int64_t> ReplayStream::Read(int64_t nbytes, void* out) {
  auto* dest = static_cast<uint8_t*>(out);
  int64_t copied = 0;
  while (copied < nbytes && index_ < prefix_.size()) {
    const auto& block = prefix_[index_];
    const int64_t take = std::min(nbytes - copied, block->size() - offset_);
    std::memcpy(dest + copied, block->data() + offset_, static_cast<size_t>(take));
    copied += take;
    offset_ += take;
    if (offset_ == block->size()) {
      prefix_[index_].reset();  // replayed: let it go
      ++index_;
      offset_ = 0;
    }
  }
  if (copied < nbytes) {
    ARROW_ASSIGN_OR_RAISE(int64_t n, source_->Read(nbytes - copied, dest + copied));
    copied += n;
  }
  position_ += copied;
  return copied;
}

arrow::Result<std::shared_ptr<arrow::Buffer>> ReplayStream::Read(int64_t nbytes) {
  if (index_ < prefix_.size()) {
    const auto& block = prefix_[index_];
    if (block->size() - offset_ >= nbytes) {
      auto slice = arrow::SliceBuffer(block, offset_, nbytes);
      offset_ += nbytes;
      if (offset_ == block->size()) {
        prefix_[index_].reset();
        ++index_;
        offset_ = 0;
      }
      position_ += nbytes;
      return slice;
    }
  } else {
    ARROW_ASSIGN_OR_RAISE(auto buffer, source_->Read(nbytes));
    position_ += buffer->size();
    return buffer;
  }
  ARROW_ASSIGN_OR_RAISE(auto buffer, arrow::AllocateResizableBuffer(nbytes));
  ARROW_ASSIGN_OR_RAISE(int64_t n, Read(nbytes, buffer->mutable_data()));
  ARROW_RETURN_NOT_OK(buffer->Resize(n, /*shrink_to_fit=*/false));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

}  // namespace dorvik_reader::readers
