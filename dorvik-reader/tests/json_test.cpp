#include "dorvik_reader/readers/json.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reader_support.hpp"
#include "support/test_server.hpp"

namespace {

using dorvik_reader::JsonReader;
using dorvik_reader::readers::json::detect_mode;
using dorvik_reader::readers::json::JsonMode;
using dorvik_reader::readers::json::normalize_array;
using dorvik_test::collect;
using dorvik_test::collect_ok;
using dorvik_test::Collected;
using dorvik_test::column_text;
using dorvik_test::Env;
using dorvik_test::error_text;
using dorvik_test::ScratchDir;
using dorvik_test::TestServer;
using Kind = dorvik_error::Error::Kind;

class JsonTest : public ::testing::Test {
 protected:
  Env batch_{"BATCH", nullptr};
  Env dorvik_batch_{"DORVIK_BATCH_SIZE", nullptr};
  ScratchDir dir_;
};

TEST(JsonMode, Detection) {
  EXPECT_EQ(detect_mode("\xEF\xBB\xBF \n\t\r\f[{}]"), JsonMode::Array);
  EXPECT_EQ(detect_mode("[{}]"), JsonMode::Array);
  EXPECT_EQ(detect_mode("{\"a\":1}"), JsonMode::Ndjson);
  EXPECT_EQ(detect_mode("\v[{}]"), JsonMode::Ndjson);  // vertical tab is not white space here
  EXPECT_EQ(detect_mode(""), JsonMode::Ndjson);
  EXPECT_EQ(detect_mode("   \n"), JsonMode::Ndjson);
  EXPECT_EQ(detect_mode(" \xEF\xBB\xBF["), JsonMode::Ndjson);  // a mark only counts at the very start
}

TEST(JsonNormalize, KeepsMemberOrderAndNumberText) {
  auto lines = normalize_array(R"( [ {"z": 1.50, "a": [1, 2e3, -0.0], "m": {"y": null, "x": true}},
      {"big": 123456789012345678901234567890, "s": "tab\there \u00e9 \"q\""} ] )");
  ASSERT_TRUE(lines.has_value());
  ASSERT_TRUE(lines->has_value());
  EXPECT_EQ(**lines,
            "{\"z\":1.50,\"a\":[1,2e3,-0.0],\"m\":{\"y\":null,\"x\":true}}\n"
            "{\"big\":123456789012345678901234567890,\"s\":\"tab\\there \xC3\xA9 \\\"q\\\"\"}\n");
  EXPECT_EQ(normalize_array("[]").value().value(), "");
  EXPECT_EQ(normalize_array("[{}, {}]").value().value(), "{}\n{}\n");
  struct Case { const char* text; const char* lines; };
  const Case cases[] = {
      // Integers keep their text too, the sign of zero included.
      {R"([{"i": -0, "j": 0, "k": -12, "u": 18446744073709551615}])",
       "{\"i\":-0,\"j\":0,\"k\":-12,\"u\":18446744073709551615}\n"},
      {R"([{"s": "-1 \" 2", "n": -1E+2}, {"m": [{"x": 3}, "4", 5.0]}])",
       "{\"s\":\"-1 \\\" 2\",\"n\":-1E+2}\n{\"m\":[{\"x\":3},\"4\",5.0]}\n"},
      // A member given twice keeps its first place and its last value, in
      // nested objects as well.
      {R"([{"a": 1, "b": 2, "a": 3}, {"o": {"x": 1, "x": {"y": 2}}}])",
       "{\"a\":3,\"b\":2}\n{\"o\":{\"x\":{\"y\":2}}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_array(c.text).value().value(), c.lines) << c.text;
}

TEST(JsonNormalize, RejectsNonObjectsAndKeepsInvalidText) {
  for (const char* text : {"[1, 2]", "[{\"a\": 1}, 2]", "[[{}]]", "[{}, \"x\"]", "[null]"}) {
    auto r = normalize_array(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), "Reader error: JSON array input must contain only objects") << text;
  }
  // Text that is not an array at all is left to the newline-delimited path.
  for (const char* text : {"{\"a\": 1}", "7"}) {
    auto r = normalize_array(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->has_value()) << text;
  }
}

TEST(JsonNormalize, ReportsWhereAnArrayIsMalformed) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string prefix = "Problem interfacing with Arrow: JSON parse error: ";
  const Case cases[] = {
      {"[{\"a\": 1}", "syntax error while parsing array - unexpected end of input; expected ']' at line 1, column 10 (byte offset 9)."},
      {"[{\"a\": 1}] x", "syntax error while parsing value - invalid literal; last read: '1}] x'; expected end of input at line 1, column 12 (byte offset 11)."},
      {"[{\"a\": 1} {\"a\": 2}]", "syntax error while parsing array - unexpected '{'; expected ']' at line 1, column 11 (byte offset 10)."},
      {"[{\"a\": NaN}]", "syntax error while parsing value - invalid literal; last read: '\"a\": N' at line 1, column 8 (byte offset 7)."},
      {"[{\"a\": 1},\n {\"a\": 2},]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 2, column 11 (byte offset 21)."},
      // Bytes that are not UTF-8 are shown escaped; a byte-order mark counts in the offset.
      {"\xEF\xBB\xBF[{\"a\": \"\xFF\"}]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\\xFF' at line 1, column 12 (byte offset 11)."},
      {"[1, ", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1, column 5 (byte offset 4)."},
  };
  for (const auto& c : cases) {
    auto r = normalize_array(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), Kind::Arrow) << c.text;
    EXPECT_EQ(r.error().to_string(), prefix + c.error) << c.text;
    // The reader reports the same, whether asked for rows or for the schema.
    auto reader = JsonReader::from_inline(c.text);
    Collected got;
    EXPECT_EQ(error_text(collect(*reader, got)), prefix + c.error) << c.text;
    EXPECT_EQ(reader->schema().error().to_string(), prefix + c.error) << c.text;
  }
}

TEST_F(JsonTest, ArrayAndNewlineDelimitedGiveTheSameRows) {
  auto array = JsonReader::create(dir_.write("a.json", "\xEF\xBB\xBF  [{\"v\": 1}, {\"v\": 2}]"));
  auto lines = JsonReader::create(dir_.write("l.json", "{\"v\": 1}\n{\"v\": 2}\n"));
  EXPECT_EQ(array->mode().value(), JsonMode::Array);
  EXPECT_EQ(lines->mode().value(), JsonMode::Ndjson);
  auto a = collect_ok(*array).table();
  auto l = collect_ok(*lines).table();
  EXPECT_TRUE(a->Equals(*l)) << a->ToString() << l->ToString();
  EXPECT_EQ(a->schema()->ToString(), "v: int64");
  EXPECT_EQ(column_text(*a, "v"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(array->schema().value()->ToString(), "v: int64");
}

TEST_F(JsonTest, ArrayElementsAreReadAsTheValuesTheyParseTo) {
  auto reader = JsonReader::from_inline(R"([{"a": -0, "b": 1}, {"b": 2, "a": 0.5, "b": 3}])");
  auto table = collect_ok(*reader).table();
  EXPECT_EQ(table->schema()->ToString(), "a: double\nb: int64");
  EXPECT_EQ(column_text(*table, "a"), (std::vector<std::string>{"-0", "0.5"}));
  EXPECT_EQ(column_text(*table, "b"), (std::vector<std::string>{"1", "3"}));
}

TEST_F(JsonTest, ByteOrderMarkBeforeNewlineDelimitedRows) {
  auto reader = JsonReader::create(dir_.write("bom.json", "\xEF\xBB\xBF{\"v\": 1}\n{\"v\": 2}\n"));
  EXPECT_EQ(reader->mode().value(), JsonMode::Ndjson);
  auto table = collect_ok(*reader).table();
  EXPECT_EQ(table->schema()->ToString(), "v: int64");
  EXPECT_EQ(column_text(*table, "v"), (std::vector<std::string>{"1", "2"}));
}

TEST_F(JsonTest, RecordsOfAnyLengthAndALastRecordWithoutLineEnd) {
  // Records longer than a decoder block, first, in the middle and last (the
  // last twice as long and without a line end); as lines and as an array.
  const std::string big((1 << 20) + 1000, 'x');
  const std::string lines = "{\"i\": 0, \"s\": \"" + big + "\"}\n{\"i\": 1, \"s\": \"b\"}\n{\"i\": 2, \"s\": \"" + big +
                            "\"}\n{\"i\": 3, \"s\": \"" + big + big + "\"}";
  const std::string array = "[{\"i\": 0, \"s\": \"b\"}, {\"i\": 1, \"s\": \"" + big + "\"}]";
  for (const std::string& text : {lines, array}) {
    const std::string path = dir_.write("long.json", text);
    for (bool schema_first : {false, true}) {
      auto reader = JsonReader::create(path);
      if (schema_first) {
        ASSERT_TRUE(reader->schema().has_value());
      }
      for (std::size_t batch : {1u, 0u}) {
        reader->set_batch_size(batch);
        auto table = collect_ok(*reader).table();
        ASSERT_EQ(table->num_rows(), text == lines ? 4 : 2);
        auto values = std::static_pointer_cast<arrow::StringArray>(table->GetColumnByName("s")->chunk(0));
        if (text == lines) {
          EXPECT_EQ(column_text(*table, "i"), (std::vector<std::string>{"0", "1", "2", "3"}));
          EXPECT_EQ(values->GetView(0).size(), big.size());
          EXPECT_EQ(values->GetView(1), "b");
          EXPECT_EQ(values->GetView(3).size(), 2 * big.size());
        } else {
          EXPECT_EQ(values->GetView(0), "b");
          EXPECT_EQ(values->GetView(1).size(), big.size());
        }
      }
    }
  }
}

TEST_F(JsonTest, ColumnsInOrderOfFirstAppearance) {
  auto reader = JsonReader::from_inline("{\"b\": 1, \"a\": \"x\"}\n{\"c\": true, \"a\": \"y\"}\n{\"b\": 2.5}\n");
  auto schema = reader->schema();
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->ToString(), "b: double\na: string\nc: bool");
  auto table = collect_ok(*reader).table();
  EXPECT_EQ(column_text(*table, "c"), (std::vector<std::string>{"null", "true", "null"}));
  EXPECT_EQ(column_text(*table, "b"), (std::vector<std::string>{"1", "null", "2.5"}));
}

TEST_F(JsonTest, BatchSizes) {
  auto array = JsonReader::from_inline("[{\"i\":0},{\"i\":1},{\"i\":2},{\"i\":3},{\"i\":4}]");
  array->set_batch_size(2);
  EXPECT_EQ(collect_ok(*array).rows(), (std::vector<int64_t>{2, 2, 1}));
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "{\"i\": " + std::to_string(i) + ", \"s\": \"row\"}\n";
  auto lines = JsonReader::create(dir_.write("many.json", text));
  {
    Env b("BATCH", "30000");
    auto got = collect_ok(*lines);
    EXPECT_EQ(got.rows(), (std::vector<int64_t>{30000, 30000, 30000, 10000}));
  }
  lines->set_batch_size(0);
  EXPECT_EQ(collect_ok(*lines).rows(), (std::vector<int64_t>{100000}));
}

TEST_F(JsonTest, NullRecordsAreRowsOfNulls) {
  // A `null` record is a row of nulls wherever it stands, also first in the
  // input or first in a decoder block.
  for (std::string text : {"null\n{\"a\": 1}\n", "\xEF\xBB\xBFnull\n{\"a\": 1}\n", " null \r\n{\"a\": 1}"}) {
    auto reader = JsonReader::create(dir_.write("n.json", text));
    EXPECT_EQ(reader->schema().value()->ToString(), "a: int64");
    auto table = collect_ok(*reader).table();
    ASSERT_EQ(table->num_rows(), 2);
    EXPECT_EQ(table->column(0)->null_count(), 1);
  }
  std::string text = "{\"a\": 1}\n";
  for (int i = 0; i < 300000; ++i) text += "null\n";  // past the first 1 MiB block
  auto reader = JsonReader::create(dir_.write("many_nulls.json", text));
  auto table = collect_ok(*reader).table();
  EXPECT_EQ(table->num_rows(), 300001);
  EXPECT_EQ(table->column(0)->null_count(), 300000);
}

TEST_F(JsonTest, NothingToRead) {
  Collected got;
  for (const char* text : {"", "  \n\n  ", "[]", " [ ] ", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n"}) {
    auto reader = JsonReader::from_inline(text);
    EXPECT_EQ(error_text(collect(*reader, got)), "Reader is void.") << "'" << text << "'";
  }
  auto file = JsonReader::create(dir_.write("empty.json", "[]"));
  EXPECT_EQ(error_text(collect(*file, got)), "Reader is void.");
}

TEST_F(JsonTest, Failures) {
  Collected got;
  auto numbers = JsonReader::from_inline("[1, 2, 3]");
  EXPECT_EQ(error_text(collect(*numbers, got)), "Reader error: JSON array input must contain only objects");
  EXPECT_EQ(numbers->schema().error().to_string(), "Reader error: JSON array input must contain only objects");

  auto broken = JsonReader::from_inline("[{\"a\": 1}, {\"a\": ");
  auto r = collect(*broken, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Arrow) << error_text(r);

  auto wrong_type = JsonReader::from_inline("{\"a\": 1}\n{\"a\": {\"b\": 2}}\n");
  wrong_type->set_batch_size(1);
  EXPECT_FALSE(collect(*wrong_type, got).has_value());

  // Strings that are not UTF-8, at the top level or nested, in any batch mode.
  for (const char* text : {"{\"s\": \"ok\"}\n{\"s\": \"a\xFF\"}\n", "{\"l\": [\"x\", \"\xC3\"]}\n",
                           "{\"o\": {\"t\": \"\xED\xA0\x80\"}}\n"}) {
    for (std::size_t batch : {1u, 0u}) {
      auto bad_text = JsonReader::from_inline(text);
      bad_text->set_batch_size(batch);
      auto bad = collect(*bad_text, got);
      ASSERT_FALSE(bad.has_value()) << text;
      EXPECT_EQ(bad.error().kind(), Kind::Arrow) << text;
      EXPECT_TRUE(error_text(bad).starts_with("Problem interfacing with Arrow: In JSON column `")) << error_text(bad);
    }
  }

  auto missing = JsonReader::create(dir_.file("nope.json"));
  EXPECT_EQ(error_text(collect(*missing, got)), "I/O error: No such file or directory.");
  auto empty_path = JsonReader::create("");
  EXPECT_EQ(error_text(collect(*empty_path, got)), "Invalid URI: ");
}

// Newline-delimited records that are not objects: each ends in an error
// naming the record, whether it comes first in the input, first in a decoder
// block or after other records; a lone `null` stays a row of nulls.
TEST_F(JsonTest, RecordsThatAreNotObjectsAreRefused) {
  struct Case {
    std::string text;
    std::string error;  // empty: read fine
  };
  const std::string bulk = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{\"a\": " + std::to_string(i) + "}\n";  // over 1 MiB
    return text;
  }();
  const auto refused = [](int row, int offset) {
    return "Problem interfacing with Arrow: JSON parse error: Record is not an object in row " + std::to_string(row) +
           ", at byte offset " + std::to_string(offset) + ".";
  };
  const Case cases[] = {
      {"null,", refused(0, 0)},
      {"nullx\n{\"a\": 1}\n", refused(0, 0)},
      {" null 2", refused(1, 6)},
      {"{\"a\":1}\nnull,\n", refused(1, 8)},
      {"null\f[", refused(0, 0)},
      {"\xEF\xBBnull\n", refused(0, 0)},
      {"\xEF\xBB\xBF" "7\n", refused(0, 3)},
      {"{\"a\": 1}\n[1]\n", refused(1, 9)},
      {"{\"a\": 1}\n\"x\"\n", refused(1, 9)},
      {"{\"a\": 1} true\n", refused(1, 9)},
      {"{\"a\": 1}\n\n{\"a\": 2}x\n", refused(2, 18)},
      {bulk + "2\n", refused(100000, static_cast<int>(bulk.size()))},
      {bulk + "null,\n{\"a\": 1}\n", refused(100000, static_cast<int>(bulk.size()))},
      // A fault of an earlier record is reported first.
      {"{\"a\": 1,}\n5\n", "Problem interfacing with Arrow: JSON parse error: Missing a name for object member. in row 0."},
      // `null` records, also followed by an object on the same line.
      {"null\n{\"a\": 1} null\n", ""},
      {"{\"a\": 1}null\n", ""},
      {bulk + "null\n", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 40);
    const std::string path = dir_.write("r.json", c.text);
    for (bool schema_first : {false, true}) {
      for (std::size_t batch : {1u, 0u}) {
        for (auto& reader : {JsonReader::create(path), JsonReader::from_inline(c.text)}) {
          reader->set_batch_size(batch);
          Collected got;
          auto r = schema_first ? [&]() -> dorvik_error::Result<void> {
            auto schema = reader->schema();
            if (!schema) return dorvik_error::fail(std::move(schema).error());
            return collect(*reader, got);
          }()
                                : collect(*reader, got);
          if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << label << error_text(r);
          } else {
            EXPECT_EQ(error_text(r), c.error) << label;
          }
        }
      }
    }
  }
}

// Records nested deeper than 1000 levels are refused before the decoder, which
// descends recursively, sees them: in lines, in arrays and for the schema.
TEST_F(JsonTest, DeepNestingIsRefused) {
  const auto nested = [](int depth, bool arrays) {
    // `depth` levels: the record itself, then objects or arrays inside it.
    std::string open = "{\"a\":", close = "}";
    for (int i = 1; i < depth; ++i) {
      open += arrays ? "[" : "{\"b\":";
      close += arrays ? "]" : "}";
    }
    return open + "1" + std::string(close.rbegin(), close.rend());
  };
  for (bool arrays : {false, true}) {
    for (int depth : {1000, 1001, 16000}) {
      const std::string record = nested(depth, arrays);
      const std::string lines = "{\"a\": null}\n" + record + "\n";
      const std::string array = "[{\"a\": null}, " + record + "]";
      for (const std::string& text : {lines, array}) {
        const std::string label = std::to_string(depth) + (arrays ? " arrays " : " objects ") + text.substr(0, 12);
        std::string error;
        if (depth > 1000) {
          error = "Problem interfacing with Arrow: JSON parse error: Record is nested deeper than 1000 levels in row 1";
          error += text == lines ? ", at byte offset 12." : ".";
        }
        auto reader = JsonReader::create(dir_.write("deep.json", text));
        auto schema = reader->schema();
        if (error.empty()) {
          EXPECT_TRUE(schema.has_value()) << label;
        } else {
          EXPECT_EQ(schema.error().to_string(), error) << label;
        }
        auto fresh = JsonReader::from_inline(text);
        Collected got;
        auto r = collect(*fresh, got);
        if (error.empty()) {
          EXPECT_TRUE(r.has_value()) << label << error_text(r);
          EXPECT_EQ(got.total_rows(), 2) << label;
        } else {
          EXPECT_EQ(error_text(r), error) << label;
        }
      }
    }
  }
}

// The decoder numbers rows from the start of each block it decodes; errors
// number them from the start of the input, in the schema pass and past it.
std::string many_lines(int n) {
  std::string text;
  text.reserve(static_cast<std::size_t>(n) * 8);
  for (int i = 0; i < n; ++i) text += "{\"a\":1}\n";
  return text;
}

TEST_F(JsonTest, ErrorRowsCountFromTheStartOfTheInput) {
  struct Case {
    int before;  // good rows before the bad one
    std::string bad;
    std::string error;
  };
  const std::string prefix = "Problem interfacing with Arrow: JSON parse error: ";
  const Case cases[] = {
      {1, "{\"a\": 2", "Missing a comma or '}' after an object member. in row 1."},  // the last, unended line
      {300000, "{\"a\": 1,}\n{\"a\": 1}\n", "Missing a name for object member. in row 300000."},
      {300000, "{\"a\": true}\n", "Column(/a) changed from number to boolean in row 300000."},
      // Past the records the schema is inferred from.
      {1000003, "{\"a\": \"x\"}\n{\"a\": 1}\n", "Column(/a) changed from number to string in row 1000003."},
      {1000003, "7\n{\"a\": 1}\n", "Record is not an object in row 1000003, at byte offset 8000024."},
      // A fault of a record comes before a later record that is not an
      // object, also when they are decoded in parallel.
      {1200000, "{\"a\": 1,}\n" + many_lines(200000) + "5\n", "Missing a name for object member. in row 1200000."},
      {300000, "{\"a\": 1,}\n" + many_lines(200000) + "5\n", "Missing a name for object member. in row 300000."},
  };
  for (const auto& c : cases) {
    const std::string text = many_lines(c.before) + c.bad;
    auto reader = JsonReader::create(dir_.write("rows.json", text));
    Collected got;
    EXPECT_EQ(error_text(collect(*reader, got)), prefix + c.error) << c.before;
  }
}

// The first stream of a fresh reader hands on the rows decoded while the
// schema was inferred; a stream with the schema known decodes everything.
// Both give the same batches, or fail with the same text, over random
// inputs of several blocks and every kind of value.
TEST_F(JsonTest, FirstStreamMatchesStreamWithKnownSchema) {
  std::mt19937_64 rng(20261213);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto value = [&](int kind) -> std::string {
    switch (kind) {
      case 0: return std::to_string(static_cast<int64_t>(rng() % 2000001) - 1000000);
      case 1: return fmt::format("{:.17g}", static_cast<double>(rng() % 1000000) / 7.0 - 50000.0);
      case 2: return "\"s" + std::to_string(pick(100000)) + (pick(4) == 0 ? "\\u00e9\\\"\\n" : "") + "\"";
      case 3: return pick(2) ? "true" : "false";
      case 4: return "{\"x\": " + std::to_string(pick(100)) + (pick(2) ? ", \"y\": \"q\"}" : "}");
      default: return "[" + std::to_string(pick(10)) + ", " + std::to_string(pick(10)) + "]";
    }
  };
  for (int round = 0; round < 12; ++round) {
    // Each field keeps one kind, with nulls and missing members; a few
    // rounds mix integers and floats, or clash kinds (an error).
    const int fields = 1 + pick(6);
    std::vector<int> kinds;
    for (int f = 0; f < fields; ++f) kinds.push_back(pick(6));
    const bool clash = round % 6 == 5;
    const int rows = round % 4 == 0 ? 60000 : 1 + pick(30000);
    std::string text = round % 3 == 0 ? "\xEF\xBB\xBF" : "";
    for (int r = 0; r < rows; ++r) {
      if (pick(50) == 0) {
        text += pick(2) ? "null\n" : "\n";
        continue;
      }
      std::string record = "{";
      for (int f = 0; f < fields; ++f) {
        if (pick(8) == 0) continue;
        if (record.size() > 1) record += ", ";
        int kind = kinds[f];
        if (kind == 0 && round % 2 == 1 && pick(3) == 0) kind = 1;
        if (clash && r == rows / 2 && f == 0) kind = kind == 2 ? 0 : 2;
        record += "\"f" + std::to_string(f) + "\": " + (pick(10) == 0 ? "null" : value(kind));
      }
      text += record + "}";
      text += pick(20) == 0 ? " " : (pick(10) == 0 ? "\r\n" : "\n");
    }
    const std::string path = dir_.write("random.json", text);
    for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{0}}) {
      auto reader = JsonReader::create(path);
      reader->set_batch_size(batch);
      Collected first, second;
      auto r1 = collect(*reader, first);
      auto r2 = collect(*reader, second);
      const std::string label = fmt::format("round {} batch {}", round, batch);
      ASSERT_EQ(error_text(r1), error_text(r2)) << label;
      if (!r1) {
        EXPECT_TRUE(clash) << label << error_text(r1);
        continue;
      }
      EXPECT_FALSE(clash) << label;
      ASSERT_EQ(first.rows(), second.rows()) << label;
      for (std::size_t i = 0; i < first.batches.size(); ++i) {
        ASSERT_TRUE(first.batches[i]->Equals(*second.batches[i], /*check_metadata=*/true)) << label << " batch " << i;
      }
    }
  }
}

// Past the records the schema is inferred from, the rest of the input is
// decoded with that schema and numbered on from there.
TEST_F(JsonTest, RowsPastTheInferenceWindow) {
  std::string text;
  text.reserve(1000100 * 12);
  for (int i = 0; i < 1000100; ++i) text += "{\"a\":" + std::to_string(i % 1000) + "}\n";
  const std::string path = dir_.write("window.json", text);
  for (std::size_t batch : {std::size_t{65536}, std::size_t{0}}) {
    auto reader = JsonReader::create(path);
    reader->set_batch_size(batch);
    Collected first, second;
    ASSERT_TRUE(collect(*reader, first).has_value());
    ASSERT_TRUE(collect(*reader, second).has_value());
    ASSERT_EQ(first.rows(), second.rows());
    EXPECT_EQ(first.total_rows(), 1000100);
    EXPECT_TRUE(first.table()->Equals(*second.table()));
  }
}

TEST_F(JsonTest, ReadDropsRowsWithNulls) {
  auto reader = JsonReader::from_inline("{\"a\": 1, \"b\": \"x\"}\n{\"a\": null, \"b\": \"y\"}\n{\"a\": 3}\n");
  auto frame = reader->read();
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(frame->record_batch()->num_rows(), 1);
}

TEST_F(JsonTest, RemoteInputs) {
  dir_.write("a.json", "[{\"v\": 1}, {\"v\": 2}]");
  dir_.write("l.json", "{\"v\": 1}\n{\"v\": 2}\n{\"v\": 3}\n");
  dir_.write("e.json", "[]");
  TestServer server({.root = dir_.path(), .tls = true});
  Env trust("SSL_CERT_FILE", server.ca_file().c_str());

  auto array = JsonReader::create(server.url("/files/a.json"));
  EXPECT_EQ(collect_ok(*array).total_rows(), 2);
  EXPECT_EQ(collect_ok(*array).total_rows(), 2);
  // Every stream and the first schema look at the start again; the body is
  // downloaded and normalized once.
  EXPECT_EQ(server.count("/files/a.json"), 4);

  auto lines = JsonReader::create(server.url("/files/l.json"));
  EXPECT_EQ(collect_ok(*lines).total_rows(), 3);
  EXPECT_EQ(server.count("/files/l.json"), 2);  // the mode, then one pass for schema and data

  Collected got;
  auto empty = JsonReader::create(server.url("/files/e.json"));
  EXPECT_EQ(error_text(collect(*empty, got)), "Reader is void.");
  auto missing = JsonReader::create(server.url("/files/x.json"));
  EXPECT_EQ(error_text(collect(*missing, got)), "Reader error: http error: HTTP status client error (404 Not Found)");
}

}  // namespace
