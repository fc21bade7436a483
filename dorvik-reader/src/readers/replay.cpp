#include "replay.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Walks the fields of CSV text as the parser does: a quote opens quoting
// only as the first byte of a field; inside quotes a doubled quote stands
// for one and a single one closes the quoting (what follows it is unquoted
// text). At every record end (a line feed, or a carriage return that is
// neither the last byte nor followed by a line feed) calls
// `line_end(offset just past it, whether the line held anything)`, and
// stops when that returns true.
template <class LineEnd>
void walk_csv_records(const uint8_t* data, int64_t size, LineEnd&& line_end) {
  enum State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted };
  State state = kFieldStart;
  bool filled = false;
  for (int64_t pos = 0; pos < size; ++pos) {
    const uint8_t c = data[pos];
    switch (state) {
      case kQuoted:
        if (c == '"') state = kQuoteInQuoted;
        break;
      case kQuoteInQuoted:
        if (c == '"') {
          state = kQuoted;
          break;
        }
        [[fallthrough]];
      case kFieldStart:
        if (state == kFieldStart && c == '"') {
          state = kQuoted;
          filled = true;
          break;
        }
        [[fallthrough]];
      case kUnquoted:
        if (c == '\n' || c == '\r') {
          state = kFieldStart;
          if (c == '\r' && (pos + 1 == size || data[pos + 1] == '\n')) break;  // the CR of a CRLF, or maybe one
          if (line_end(pos + 1, filled)) return;
          filled = false;
        } else {
          state = c == ',' ? kFieldStart : kUnquoted;
          filled = true;
        }
        break;
    }
  }
}

}  // namespace

int64_t csv_records_end(const uint8_t* data, int64_t size) {
  // Without any quote every line end ends a record.
  if (std::memchr(data, '"', static_cast<size_t>(size)) == nullptr) {
    // A carriage return ends a record when no line feed follows it; one
    // as the last byte may be the first half of a CRLF.
    const void* last = ::memrchr(data, '\n', static_cast<size_t>(size));
    const void* last_cr = ::memrchr(data, '\r', static_cast<size_t>(size - 1));
    if (last == nullptr || (last_cr != nullptr && last_cr > last)) last = last_cr;
    return last == nullptr ? 0 : static_cast<const uint8_t*>(last) - data + 1;
  }
  int64_t end = 0;
  walk_csv_records(data, size, [&](int64_t line_end, bool) {
    end = line_end;
    return false;
  });
  return end;
}

RecordsCut csv_records_cut(const uint8_t* data, int64_t size, int64_t every, int64_t target) {
  if (every < 1) every = 1;
  RecordsCut best;
  int64_t records = 0;
  int64_t to_multiple = every;  // records until the next multiple of `every`
  // Counts the record that ends just before `end`; true when the cut is
  // found.
  auto record_ends = [&](int64_t end) {
    ++records;
    if (--to_multiple != 0) return false;
    to_multiple = every;
    best = RecordsCut{end, records};
    return end >= target;
  };
  const auto n = static_cast<size_t>(size);
#if defined(__SSE2__)
  // Sixteen bytes at a time while they hold no quote and no CR: each line
  // feed that does not follow another (or the start) ends a record.
  {
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i cr = _mm_set1_epi8('\r');
    int64_t pos = 0;
    unsigned carry = 1;  // the byte before the data counts as a line end
    bool special = false;
    for (; pos + 16 <= size; pos += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, cr))) != 0) {
        special = true;
        break;
      }
      const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed)));
      unsigned ends = feeds & ~((feeds << 1) | carry) & 0xFFFFu;
      carry = feeds >> 15;
      while (ends != 0) {
        const int bit = __builtin_ctz(ends);
        ends &= ends - 1;
        if (record_ends(pos + bit + 1)) return best;
      }
    }
    if (!special) {
      for (; pos < size; ++pos) {
        const uint8_t c = data[pos];
        if (c == '"' || c == '\r') {
          special = true;
          break;
        }
        if (c == '\n') {
          if (carry == 0 && record_ends(pos + 1)) return best;
          carry = 1;
        } else {
          carry = 0;
        }
      }
      if (!special) return best;
    }
    best = RecordsCut{};  // walked again below, from the start
    records = 0;
    to_multiple = every;
  }
#endif
  if (std::memchr(data, '"', n) == nullptr && std::memchr(data, '\r', n) == nullptr) {
    const uint8_t* line = data;
    const uint8_t* const stop = data + size;
    while (line < stop) {
      const auto* feed = static_cast<const uint8_t*>(std::memchr(line, '\n', static_cast<size_t>(stop - line)));
      if (feed == nullptr) break;
      if (feed > line && record_ends(feed + 1 - data)) return best;
      line = feed + 1;
    }
    return best;
  }
  walk_csv_records(data, size, [&](int64_t line_end, bool filled) { return filled && record_ends(line_end); });
  return best;
}

int64_t lines_end(const uint8_t* data, int64_t size) {
  const void* last = ::memrchr(data, '\n', static_cast<size_t>(size));
  return last == nullptr ? 0 : static_cast<const uint8_t*>(last) - data + 1;
}

arrow::Status RecordBlocks::Close() {
  closed_ = true;
  pending_.reset();
  return source_ ? source_->Close() : arrow::Status::OK();
}

arrow::Result<std::shared_ptr<arrow::Buffer>> RecordBlocks::Read(int64_t nbytes) {
  if (nbytes <= 0) return std::make_shared<arrow::Buffer>(nullptr, 0);
  for (;;) {
    if (pending_ && pending_->size() > 0) {
      if (source_done_ && pending_->size() <= nbytes) {  // the rest of the input
        position_ += pending_->size();
        return std::move(pending_);
      }
      const int64_t whole = records_end_(pending_->data(), std::min(pending_->size(), nbytes));
      if (whole > 0) {
        auto out = arrow::SliceBuffer(pending_, 0, whole);
        pending_ = whole == pending_->size() ? nullptr : arrow::SliceBuffer(pending_, whole);
        position_ += whole;
        return out;
      }
      if (pending_->size() >= nbytes) {
        return arrow::Status::Invalid("a record is longer than ", nbytes, " bytes");
      }
    }
    if (source_done_) return std::make_shared<arrow::Buffer>(nullptr, 0);
    // More bytes: at least as many as are pending, so that a long record
    // is scanned a bounded number of times.
    const int64_t want = std::max(target_, pending_ ? pending_->size() : int64_t{0});
    if (!pending_ || pending_->size() == 0) {
      ARROW_ASSIGN_OR_RAISE(auto more, source_->Read(want));
      if (more->size() == 0) source_done_ = true;
      else pending_ = std::move(more);
      continue;
    }
    // The start of a record is pending: read the next bytes straight
    // behind a copy of it.
    const int64_t kept = pending_->size();
    ARROW_ASSIGN_OR_RAISE(auto joined, arrow::AllocateResizableBuffer(kept + want));
    std::memcpy(joined->mutable_data(), pending_->data(), static_cast<size_t>(kept));
    ARROW_ASSIGN_OR_RAISE(int64_t got, source_->Read(want, joined->mutable_data() + kept));
    if (got == 0) {
      source_done_ = true;
      continue;
    }
    ARROW_RETURN_NOT_OK(joined->Resize(kept + got, /*shrink_to_fit=*/false));
    pending_ = std::shared_ptr<arrow::Buffer>(std::move(joined));
  }
}

arrow::Result<int64_t> RecordBlocks::Read(int64_t nbytes, void* out) {
  ARROW_ASSIGN_OR_RAISE(auto block, Read(nbytes));
  std::memcpy(out, block->data(), static_cast<size_t>(block->size()));
  return block->size();
}

}  // namespace dorvik_reader::readers
