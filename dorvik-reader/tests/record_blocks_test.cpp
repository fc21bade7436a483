// Where CSV records end, and cutting an input into blocks of whole records.

#include <arrow/io/memory.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <random>
#include <string>
#include <vector>

#include "../src/readers/replay.hpp"

namespace {

struct RecordsCutExpect {
  int64_t bytes = 0;
  int64_t records = 0;
};

using dorvik_reader::readers::csv_records_cut;
using dorvik_reader::readers::csv_records_end;
using dorvik_reader::readers::RecordBlocks;

int64_t records_end(const std::string& text) {
  return csv_records_end(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()));
}

TEST(CsvRecordsEnd, QuotesOpenQuotingOnlyAtTheStartOfAField) {
  struct Case {
    std::string text;
    int64_t end;
  };
  const std::vector<Case> cases = {
      {"1,2\n3,4", 4},
      {"1,2\r\n3,4\r\n", 10},
      {"1,2\r3", 4},
      {"1,2\r", 0},  // perhaps half a CRLF
      {"no line end", 0},
      // A quote inside an unquoted field is text.
      {"5\",x\n1,2\n", 9},
      {"a,b\"c\nd,e\n", 10},
      {"x\"\"\"y\n", 6},
      // A quoted field: line ends and doubled quotes inside it.
      {"1,\"x\ny\"\n2,3", 8},
      {"1,\"x\n", 0},
      {"\"a\"\"b\",c\n\"open", 9},
      {"\"a\"\"\n\"\n", 7},
      // After the closing quote the field goes on unquoted: a later quote
      // in it is text.
      {"\"ab\"c\"d\ne\n", 10},
      {"\"ab\"\"\ne\"\n", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(records_end(c.text), c.end) << c.text;
}

TEST(CsvRecordsCut, WholeMultiplesOfRecordsFromTheTarget) {
  struct Case {
    std::string text;
    int64_t every, target, bytes, records;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 1, 0, 2, 1},
      {"a\nb\nc\n", 2, 0, 4, 2},
      {"a\nb\nc\n", 1, 3, 4, 2},
      {"a\nb\nc\n", 2, 5, 4, 2},  // none from the target on: the last one
      {"a\n", 2, 0, 0, 0},
      {"a\n\nb\n", 2, 0, 5, 2},  // empty lines are no records
      {"\n\n", 1, 0, 0, 0},
      {"a\r\n\r\nb\r\nc", 2, 0, 8, 2},
      {"a\rb\r", 1, 0, 2, 1},  // a last CR may be half a CRLF
      {"\"x\ny\"\nb\n", 1, 3, 6, 1},
      {"\"\"\n5\"\n\"\n", 3, 0, 0, 0},  // a quoted empty field is a record; the stray quote is text
      {"\"\"\n5\"\n\"\n\"\nz\n", 3, 0, 10, 3},  // the third record is quoted over a line end
  };
  for (const auto& c : cases) {
    const auto cut = csv_records_cut(reinterpret_cast<const uint8_t*>(c.text.data()),
                                     static_cast<int64_t>(c.text.size()), c.every, c.target);
    EXPECT_EQ(cut.bytes, c.bytes) << c.text << " every " << c.every;
    EXPECT_EQ(cut.records, c.records) << c.text << " every " << c.every;
  }
}

TEST(CsvRecordsCut, LongInputsAgreeWithARecordByRecordWalk) {
  // Random lines (some empty, some with quotes or CRs) of random lengths;
  // the cut must be where a walk over the records puts it.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<int64_t> ends;  // after each record
    const int lines = 1 + static_cast<int>(rng() % 200);
    const bool special = round % 3 == 0;
    for (int i = 0; i < lines; ++i) {
      const int len = static_cast<int>(rng() % 40);
      std::string line(static_cast<size_t>(len), 'a');
      for (auto& c : line) c = static_cast<char>('a' + rng() % 26);
      if (special && len > 3 && rng() % 4 == 0) line[1] = '"';
      text += line;
      if (len > 0) ends.push_back(static_cast<int64_t>(text.size()) + 1);
      text += (special && rng() % 5 == 0) ? "\r\n" : "\n";
      if (len > 0 && text.size() >= 2 && text[text.size() - 2] == '\r') ends.back() += 1;
    }
    for (int64_t every : {1, 2, 3, 7, 64}) {
      for (int64_t target : {int64_t{0}, int64_t{17}, static_cast<int64_t>(text.size() / 2)}) {
        RecordsCutExpect want;
        for (std::size_t r = 0; r < ends.size(); ++r) {
          if ((r + 1) % static_cast<std::size_t>(every) != 0) continue;
          want = {ends[r], static_cast<int64_t>(r + 1)};
          if (ends[r] >= target) break;
        }
        const auto cut = csv_records_cut(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<int64_t>(text.size()), every, target);
        ASSERT_EQ(cut.bytes, want.bytes) << round << " every " << every << " target " << target;
        ASSERT_EQ(cut.records, want.records) << round << " every " << every << " target " << target;
      }
    }
  }
}

TEST(RecordBlocks, SmallBlocksEndAtRecordEnds) {
  // Record lists: each block handed on must be made of whole records.
  const std::vector<std::vector<std::string>> inputs = {
      {"a,b\n", "5\",x\n"},                           // a stray quote early on
      {"id,text\n", "1,\"two\nlines\"\n", "2,say \"hi\"\n", "3,\"\"\"q\"\"\"\n"},
      {"k\r\n", "\"x\r\ny\"\r\n", "z\"\r\n"},
  };
  for (const auto& records : inputs) {
    std::string text;
    std::vector<int64_t> ends;
    for (int repeat = 0; repeat < 200; ++repeat) {
      for (const auto& record : records) {
        text += record;
        ends.push_back(static_cast<int64_t>(text.size()));
      }
    }
    for (int64_t limit : {16, 64, 1000}) {
      RecordBlocks blocks(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(text)),
                          csv_records_end);
      std::string joined;
      for (;;) {
        auto block = blocks.Read(limit);
        ASSERT_TRUE(block.ok()) << block.status().ToString() << " in " << records[0];
        if ((*block)->size() == 0) break;
        joined += (*block)->ToString();
        EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), static_cast<int64_t>(joined.size())))
            << "a block ends inside a record: " << joined.size();
      }
      EXPECT_EQ(joined, text);
    }
  }
}

}  // namespace
