/*
 * Tests scan_block, which counts the records in a block of JSON text, records the offset of each
 * top-level null, and reports the first record that is not an object or is nested too deeply.
 * reference() does the same scan one byte at a time, and describe() turns either result into text
 * so the two can be compared. Fixed cases pin the expected results, and thousands of random blocks
 * must give the same description from both scans.
 */
#include "../src/readers/json_scan.hpp"

#include <functional>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using dorvik_reader::readers::json::BadRecord;
using dorvik_reader::readers::json::BlockScan;
using dorvik_reader::readers::json::kMaxDepth;
using dorvik_reader::readers::json::scan_block;

// from is the offset to start at; the byte-order-mark case passes 3 to start after the mark.
BlockScan scan(const std::string& text, int64_t from = 0) {
  return scan_block(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()), from);
}

// The same look, one byte at a time.
BlockScan reference(const std::string& text) {
  // Only these four bytes separate records; a form feed or vertical tab is not a separator.
  const auto sep = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  BlockScan out;
  const int64_t size = static_cast<int64_t>(text.size());
  int64_t i = 0;
  for (;;) {
    while (i < size && sep(text[i])) ++i;
    if (i == size) return out;
    const int64_t start = i;
    // "null" is a record only when followed by the end, a separator or '{'. "nullx" therefore
    // falls through and is reported as not-object at 0. In " null\r\n…" the offset recorded is 1.
    if (text.compare(i, 4, "null") == 0 && (i + 4 == size || sep(text[i + 4]) || text[i + 4] == '{')) {
      out.nulls.push_back(i);
      ++out.records;
      i += 4;
      continue;
    }
    // Any other first byte ends the scan with NotObject at that offset; in "{} 7" that is 3, after
    // one record has been counted.
    if (text[i] != '{') {
      out.bad = BadRecord{BadRecord::Problem::NotObject, start};
      return out;
    }
    std::vector<char> open;
    for (;;) {
      // Input that ends inside a record returns with no verdict and does not count that record;
      // the decoder is left to judge it.
      if (i == size) return out;
      const char c = text[i++];
      if (c == '"') {
        while (i < size && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        if (i >= size) return out;
        ++i;
      } else if (c == '{' || c == '[') {
        // The check comes before the push, so kMaxDepth open brackets are allowed and one more
        // gives TooDeep. "{}{\"a\":" followed by kMaxDepth '[' reaches kMaxDepth+1 levels and is
        // flagged at 2.
        if (static_cast<int>(open.size()) == kMaxDepth) {
          out.bad = BadRecord{BadRecord::Problem::TooDeep, start};
          return out;
        }
        open.push_back(c);
      } else if (c == '\\') {
        ++i;  // not JSON outside strings: escapes the next byte all the same
      } else if (c == '}' || c == ']') {
        // A closing bracket of the wrong kind ends the scan with no verdict, as "{\"a\": [}" shows
        // with 0 records.
        if ((open.back() == '[') != (c == ']')) return out;
        open.pop_back();
        if (open.empty()) break;
      }
    }
    // A record is counted only once its outermost brace closes.
    ++out.records;
  }
}

// Output looks like "records 4 nulls 1 26", optionally followed by "not-object at N" or "too-deep
// at N".
std::string describe(const BlockScan& s) {
  std::string out = "records " + std::to_string(s.records) + " nulls";
  for (auto n : s.nulls) out += " " + std::to_string(n);
  if (s.bad) {
    out += s.bad->problem == BadRecord::Problem::NotObject ? " not-object at " : " too-deep at ";
    out += std::to_string(s.bad->at);
  }
  return out;
}

TEST(JsonScan, Cases) {
  struct Case {
    std::string text;
    std::string scan;
  };
  const Case cases[] = {
      {"", "records 0 nulls"},
      {"{\"a\": \"}]\\\"{\"}\n{}", "records 2 nulls"},
      {" null\r\n{\"a\":[1,{\"b\":[]}]} null{}", "records 4 nulls 1 26"},
      {"nullx", "records 0 nulls not-object at 0"},
      {"{} 7", "records 1 nulls not-object at 3"},
      {"{\"a\": [}", "records 0 nulls"},          // left to the decoder
      {"{\"a\": \"\\\\\"} [", "records 1 nulls not-object at 12"},
      {"{\"s\": \"x\\\"", "records 0 nulls"},  // cut short inside a string
      {std::string(kMaxDepth, '[') , "records 0 nulls not-object at 0"},
      {"{\"a\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}", "records 1 nulls"},
      {"{}{\"a\":" + std::string(kMaxDepth, '['), "records 1 nulls too-deep at 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(scan(c.text)), c.scan) << c.text;
  // A byte-order mark is skipped by starting after it.
  EXPECT_EQ(describe(scan("\xEF\xBB\xBF{}", 3)), "records 1 nulls");
}

// Random blocks, with specials at every offset of the 16-byte steps and
// strings of every length: the same result as one byte at a time.
TEST(JsonScan, MatchesByteAtATime) {
  // A fixed seed makes a failing round reproducible.
  std::mt19937_64 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const std::string pieces[] = {"\"", "\\\"", "\\\\", "{", "}", "[", "]", "a", "0", " ", ",", ":", "\xC3\xA9", "\n"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 1200 only scalars (cases 0–2) are chosen, which bounds the recursion.
    switch (pick(depth > 1200 ? 3 : 6)) {
      case 0: return std::to_string(pick(1000));
      case 1: {
        std::string s = "\"";
        for (int n = pick(pick(3) == 0 ? 200 : 40); n > 0; --n) {
          const std::string& p = pieces[pick(14)];
          // A bare quote or newline is written escaped so the string stays well formed; the other
          // pieces add backslash pairs, brackets and a multi-byte sequence inside it.
          s += p == "\"" ? "\\\"" : p == "\n" ? "\\n" : p;
        }
        return s + "\"";
      }
      case 2: return "null";
      case 3: {
        std::string s = "[";
        for (int n = pick(depth > 3 ? 2 : 4); n > 0; --n) s += value(depth + 1) + (n > 1 ? "," : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int n = pick(depth > 3 ? 2 : 4); n > 0; --n) s += "\"k\":" + value(depth + 1) + (n > 1 ? "," : "");
        return s + "}";
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int r = pick(30); r >= 0; --r) {
      switch (pick(40)) {
        case 0: text += "null"; break;
        case 1: text += std::to_string(pick(9)); break;   // not an object
        // Between kMaxDepth−1 and kMaxDepth+1 '[' are added; whenever this run starts a record,
        // the scan reports not-object.
        case 2: text += std::string(kMaxDepth + pick(3) - 1, '['); break;
        // The outer object plus kMaxDepth−2 to kMaxDepth opening braces gives kMaxDepth−1 to
        // kMaxDepth+1 levels, straddling the TooDeep limit.
        case 3: text += "{\"a\":" + std::string(kMaxDepth - 2 + pick(3), '{'); break;
        case 4: text += pieces[pick(14)]; break;            // noise
        default: text += "{\"k\":" + value(1) + "}"; break;
      }
      text += std::string(static_cast<std::size_t>(pick(3)), " \n\r\t"[pick(4)]);
    }
    // One text in four is cut at a random length so that records end mid-string or mid-nesting.
    if (pick(4) == 0) text.resize(static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)));
    // ASSERT stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(describe(scan(text)), describe(reference(text))) << text;
  }
}

}  // namespace
