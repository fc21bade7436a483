#pragma once

// A quick look over the records of newline-delimited JSON before the decoder
// sees them: where each top-level value starts, whether it is an object or
// `null`, and how deep objects nest. Not a parser: the syntax of the objects
// is left to the decoder.

#include <cstdint>
#include <optional>
#include <vector>

namespace dorvik_reader::readers::json {

// How deep a record may nest objects and arrays. The decoder descends
// recursively, so a record nested some thousands of levels deep would exhaust
// its stack; real data stays far below this bound.
inline constexpr int kMaxDepth = 1000;

// The record `at` bytes into a block that is not fit for the decoder.
struct BadRecord {
  enum class Problem { NotObject, TooDeep };
  Problem problem;
  int64_t at;
  bool operator==(const BadRecord&) const = default;
};

// What a look over the records of one block found.
struct BlockScan {
  int64_t records = 0;         // records before the first bad one (or the end)
  std::vector<int64_t> nulls;  // where the `null` records start
  std::optional<BadRecord> bad;
  bool operator==(const BlockScan&) const = default;
};

// Scans the top-level values of `data[from, size)`, a block that starts at a
// record: objects (checking their depth) and `null`s (followed by white
// space, "{" or the end). Stops at the first value that is neither, and
// quietly at the first fault of an object that it notices (mismatched
// brackets, a cut-short record), which the decoder reports when it gets
// there. White space between records: space, tab, CR, LF. Inside an object
// a backslash escapes the byte after it, also outside strings (where it is
// not JSON, and the decoder fails on it).
BlockScan scan_block(const uint8_t* data, int64_t size, int64_t from);

}  // namespace dorvik_reader::readers::json
