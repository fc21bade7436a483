/*
 * Runs CsvReader end to end over files written to a scratch directory and over an HTTP(S) test
 * server. The tests check inference, quoting, exact batch sizes, merge mode (batch 0), rules
 * across files, errors and decoding in pieces of various sizes. The fixtures unset BATCH and
 * DORVIK_BATCH_SIZE so that the environment cannot pick the batch size. Results are gathered by
 * collect or collect_ok, which record each batch's row count and join the batches into a table.
 */
#include "dorvik_reader/readers/csv.hpp"

#include <chrono>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "reader_support.hpp"
#include "support/test_server.hpp"

namespace {

using dorvik_reader::CsvReader;
using dorvik_test::CaptureStdout;
using dorvik_test::collect;
using dorvik_test::collect_ok;
using dorvik_test::Collected;
using dorvik_test::column_text;
using dorvik_test::Env;
using dorvik_test::error_text;
using dorvik_test::from_json;
using dorvik_test::ScratchDir;
using dorvik_test::TestServer;
using Kind = dorvik_error::Error::Kind;

// The batch size is set only when one is given; otherwise the reader takes it from the environment
// or its default.
std::unique_ptr<CsvReader> reader_over(std::vector<std::string> paths, std::optional<std::size_t> batch = {}) {
  auto r = CsvReader::from_uris(std::move(paths));
  EXPECT_TRUE(r.has_value());
  if (batch) (*r)->set_batch_size(*batch);
  return std::move(*r);
}

// "id\n0\n1\n...": `rows` rows of one integer column.
std::string numbered(int rows, int from = 0) {
  std::string s = "id\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(from + i) + "\n";
  return s;
}

class CsvTest : public ::testing::Test {
 protected:
  // The environment must not pick the batch size for these tests.
  Env batch_{"BATCH", nullptr};
  Env dorvik_batch_{"DORVIK_BATCH_SIZE", nullptr};
  ScratchDir dir_;
};

// Worked cases: "mixed" holds 1 and 2.5, so it is double. "none" is all empty, so it is string.
// "big" holds a value beyond int64, so it is string. Empty fields decode as null, even in the
// string column "s", and the quotes around "q" are removed.
TEST_F(CsvTest, InfersTypesAndDecodesValues) {
  const std::string path = dir_.write("types.csv",
      "i,f,mixed,b,d,ts,tms,s,none,big\n"
      "1,1.5,1,true,2020-01-31,2020-01-31 10:20:30,2020-01-31T10:20:30.5,x,,1\n"
      ",-2e3,2.5,FALSE,,2021-02-01T00:00:00,,,,99999999999999999999\n"
      "-3,.5,,tRuE,1999-12-31,,2020-01-31T10:20:30.123,\"q\",,\n");
  auto reader = reader_over({path});
  auto schema = reader->schema();
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->ToString(),
            "i: int64\nf: double\nmixed: double\nb: bool\nd: date32[day]\nts: timestamp[s]\n"
            "tms: timestamp[ms]\ns: string\nnone: string\nbig: string");
  auto table = collect_ok(*reader).table();
  EXPECT_EQ(column_text(*table, "i"), (std::vector<std::string>{"1", "null", "-3"}));
  EXPECT_EQ(column_text(*table, "f"), (std::vector<std::string>{"1.5", "-2000", "0.5"}));
  EXPECT_EQ(column_text(*table, "b"), (std::vector<std::string>{"true", "false", "true"}));
  EXPECT_EQ(column_text(*table, "d"), (std::vector<std::string>{"2020-01-31", "null", "1999-12-31"}));
  EXPECT_EQ(column_text(*table, "tms")[2], "2020-01-31 10:20:30.123");
  EXPECT_EQ(column_text(*table, "s"), (std::vector<std::string>{"x", "null", "q"}));
  EXPECT_EQ(column_text(*table, "none"), (std::vector<std::string>{"null", "null", "null"}));
  EXPECT_EQ(column_text(*table, "big"), (std::vector<std::string>{"1", "99999999999999999999", "null"}));
  EXPECT_TRUE(table->schema()->field(0)->nullable());
}

// CRLF line ends, a line end inside quotes and doubled quotes all decode. With a batch size of 2,
// three rows arrive as batches of 2 and 1.
TEST_F(CsvTest, QuotedFieldsMayHoldNewlinesAndQuotes) {
  const std::string path = dir_.write("quoted.csv",
      "id,text\r\n1,\"line one\nline two\"\r\n2,\"say \"\"hi\"\", ok\"\r\n3,plain\r\n");
  auto reader = reader_over({path}, 2);
  auto got = collect_ok(*reader);
  EXPECT_EQ(got.rows(), (std::vector<int64_t>{2, 1}));
  auto table = got.table();
  EXPECT_EQ(column_text(*table, "text"), (std::vector<std::string>{"line one\nline two", "say \"hi\", ok", "plain"}));
  EXPECT_EQ(column_text(*table, "id"), (std::vector<std::string>{"1", "2", "3"}));
}

// The UTF-8 byte order mark is stripped before the header is split.
TEST_F(CsvTest, ByteOrderMarkIsNotPartOfTheFirstName) {
  auto reader = reader_over({dir_.write("bom.csv", "\xEF\xBB\xBF" "a,b\n1,2\n")});
  auto schema = reader->schema();
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->field_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_ok(*reader).total_rows(), 1);
}

// 300000 rows in batches of 65536 give four full batches (262144 rows) and 37856 left. The ids
// must run 0..299999 in order, and their sum is 300000*299999/2.
TEST_F(CsvTest, BatchesHaveExactlyTheBatchSize) {
  // Several decoder blocks (about 1 MiB each) cut into exact batches.
  const std::string path = dir_.write("big.csv", numbered(300000));
  auto reader = reader_over({path}, 65536);
  auto got = collect_ok(*reader);
  EXPECT_EQ(got.rows(), (std::vector<int64_t>{65536, 65536, 65536, 65536, 37856}));
  auto ids = got.table()->GetColumnByName("id");
  auto sum = std::shared_ptr<arrow::Int64Array>();
  int64_t total = 0;
  int64_t expect_next = 0;
  for (const auto& chunk : ids->chunks()) {
    auto values = std::static_pointer_cast<arrow::Int64Array>(chunk);
    for (int64_t i = 0; i < values->length(); ++i) {
      ASSERT_EQ(values->Value(i), expect_next++);
      total += values->Value(i);
    }
  }
  EXPECT_EQ(total, 300000LL * 299999 / 2);

  auto small = reader_over({dir_.write("ten.csv", numbered(10))}, 3);
  // Ten rows in batches of 3 give 3, 3, 3, 1.
  EXPECT_EQ(collect_ok(*small).rows(), (std::vector<int64_t>{3, 3, 3, 1}));
}

TEST_F(CsvTest, QuotedFieldsAcrossBlockBoundaries) {
  // Rows of quoted text over several 1 MiB blocks: rows cut by a block end
  // must be put together again, by the inference and by the decoder.
  std::string text = "\"id\",\"name\"\n";
  for (int i = 0; i < 120000; ++i) text += std::to_string(i) + ",\"customer_" + std::to_string(i % 9973) + "\"\n";
  const std::string path = dir_.write("quoted_big.csv", text);
  // One reader asks for the schema before streaming and another streams directly; both must rejoin
  // rows cut by block ends.
  auto schema_first = reader_over({path});
  ASSERT_TRUE(schema_first->schema().has_value());
  EXPECT_EQ(collect_ok(*schema_first).total_rows(), 120000);
  auto fresh = reader_over({path});
  auto got = collect_ok(*fresh);
  EXPECT_EQ(got.total_rows(), 120000);
  EXPECT_EQ(column_text(*got.table(), "name")[120000 - 1], "customer_" + std::to_string(119999 % 9973));
}

TEST_F(CsvTest, RecordsOfAnyLengthAndALastRecordWithoutLineEnd) {
  // Fields far longer than a decoder block (quoted with line ends inside,
  // and bare), a long header name, and no line end after the last record.
  const std::string quoted = "a\nb" + std::string((1 << 20) + 100, 'q');
  const std::string bare((2 << 20) + 100, 'x');
  const std::string long_name((1 << 20) + 10, 'n');
  const std::string text = "id,\"" + long_name + "\"\n1,\"" + quoted + "\"\n2,short\n3," + bare + "\n4,last";
  const std::string path = dir_.write("long.csv", text);
  // Batch sizes 1 and 0 (merge), each with the schema asked first or not.
  for (std::size_t batch : {1u, 0u}) {
    for (bool schema_first : {false, true}) {
      auto reader = reader_over({path}, batch);
      if (schema_first) {
        ASSERT_TRUE(reader->schema().has_value());
      }
      auto table = collect_ok(*reader).table();
      ASSERT_EQ(table->num_rows(), 4);
      EXPECT_EQ(table->schema()->field(1)->name(), long_name);
      EXPECT_EQ(column_text(*table, "id"), (std::vector<std::string>{"1", "2", "3", "4"}));
      auto values = std::static_pointer_cast<arrow::StringArray>(table->column(1)->chunk(0));
      EXPECT_EQ(values->GetView(0), quoted);
      EXPECT_EQ(values->GetView(2), bare);
      EXPECT_EQ(values->GetView(3), "last");
    }
  }
}

// " 1000 " is trimmed, so 2500 rows come as 1000, 1000, 500. An unparsable BATCH falls back to
// DORVIK_BATCH_SIZE 500, which gives five batches.
TEST_F(CsvTest, BatchSizeFromTheEnvironment) {
  const std::string path = dir_.write("n.csv", numbered(2500));
  {
    Env b("BATCH", " 1000 ");
    auto reader = reader_over({path});
    EXPECT_EQ(collect_ok(*reader).rows(), (std::vector<int64_t>{1000, 1000, 500}));
    EXPECT_EQ(reader->batch_size(), 1000u);
  }
  {
    Env b("BATCH", "letters"), d("DORVIK_BATCH_SIZE", "500");
    auto reader = reader_over({path});
    EXPECT_EQ(collect_ok(*reader).rows().size(), 5u);
    // Read again at every stream: a change between two calls applies.
    Env b2("BATCH", "2000");
    EXPECT_EQ(collect_ok(*reader).rows(), (std::vector<int64_t>{2000, 500}));
  }
  {
    Env b("BATCH", "7");
    auto reader = reader_over({path}, 1250);  // explicit wins
    EXPECT_EQ(collect_ok(*reader).rows(), (std::vector<int64_t>{1250, 1250}));
  }
}

// Batch 0 gives one batch per file. DEBUG=1 with DDEBUG unset makes the reader print an INFO line
// per batch, which is captured from stdout.
TEST_F(CsvTest, MergeModeGivesOneBatchPerFile) {
  const std::string a = dir_.write("a.csv", numbered(3000));
  const std::string b = dir_.write("b.csv", numbered(5, 3000));
  Env debug("DEBUG", "1");
  Env ddebug("DDEBUG", nullptr);
  auto reader = reader_over({a, b}, 0);
  CaptureStdout capture;
  auto got = collect_ok(*reader);
  const std::string out = capture.text();
  EXPECT_EQ(got.rows(), (std::vector<int64_t>{3000, 5}));
  EXPECT_NE(out.find("[INFO dorvik_reader::stream] reader=csv batch=0 rows=3000 cols=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO dorvik_reader::stream] reader=csv batch=1 rows=5 cols=1\n"), std::string::npos) << out;
}

// Files of 3 rows in batches of 2 give 2, 1, 2, 1. Batch numbers run 0 to 3 across both files, and
// the second stream starts again at 0.
TEST_F(CsvTest, BatchNumbersRunOnAcrossFilesAndRestartPerStream) {
  const std::string a = dir_.write("a.csv", numbered(3));
  const std::string b = dir_.write("b.csv", numbered(3, 3));
  Env debug("DEBUG", "1");
  Env ddebug("DDEBUG", nullptr);
  auto reader = reader_over({a, b}, 2);
  for (int round = 0; round < 2; ++round) {
    CaptureStdout capture;
    auto got = collect_ok(*reader);
    const std::string out = capture.text();
    EXPECT_EQ(got.rows(), (std::vector<int64_t>{2, 1, 2, 1}));
    EXPECT_NE(out.find("reader=csv batch=0 rows=2"), std::string::npos) << out;
    EXPECT_NE(out.find("reader=csv batch=3 rows=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("batch=4"), std::string::npos) << out;
  }
  CaptureStdout quiet;
  EXPECT_EQ(column_text(*collect_ok(*reader).table(), "id"),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// A renamed column and a missing column both fail with a Reader error, after the first file's
// single row has already been delivered.
TEST_F(CsvTest, LaterFileMustHaveTheFirstFilesHeader) {
  const std::string a = dir_.write("a.csv", "x,y\n1,2\n");
  const std::string renamed = dir_.write("renamed.csv", "x,z\n3,4\n");
  const std::string fewer = dir_.write("fewer.csv", "x\n3\n");
  for (const auto& later : {renamed, fewer}) {
    auto reader = reader_over({a, later});
    Collected got;
    auto r = collect(*reader, got);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Reader);
    EXPECT_NE(error_text(r).find("Reader error: CSV file `" + later + "` has the header ["), std::string::npos)
        << error_text(r);
    EXPECT_NE(error_text(r).find("differs from the first file's [x, y]"), std::string::npos) << error_text(r);
    EXPECT_EQ(got.total_rows(), 1);  // the first file was delivered
  }
}

// The first file's int64 type is used for later files, so "hello" fails to convert with an Arrow
// error rather than widening to string.
TEST_F(CsvTest, LaterFileIsDecodedWithTheFirstFilesTypes) {
  const std::string a = dir_.write("a.csv", "x\n1\n2\n");
  const std::string same = dir_.write("same.csv", "x\n3\n");
  const std::string text = dir_.write("text.csv", "x\nhello\n");
  auto ok = reader_over({a, same});
  EXPECT_EQ(column_text(*collect_ok(*ok).table(), "x"), (std::vector<std::string>{"1", "2", "3"}));
  auto bad = reader_over({a, text});
  Collected got;
  auto r = collect(*bad, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Arrow) << error_text(r);
  EXPECT_TRUE(error_text(r).starts_with("Problem interfacing with Arrow: ")) << error_text(r);
}

// Each header-only form gives "Reader is void." from the stream, in default and merge modes, with
// the schema asked before or after. The schema still succeeds with string columns.
TEST_F(CsvTest, HeaderOnlyAndEmptyFilesDeliverNothing) {
  Collected got;
  // A header row, with or without a line end after it, in every batch mode;
  // the schema asked before or after the stream.
  const char* headers[] = {"a,b\n", "a,b", "a,b\r\n", "\xEF\xBB\xBF" "a,b", "\"a\",\"b\""};
  int n = 0;
  for (const char* text : headers) {
    for (std::optional<std::size_t> batch : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
      for (bool schema_first : {false, true}) {
        const std::string path = dir_.write("h" + std::to_string(n++) + ".csv", text);
        auto header_only = reader_over({path}, batch);
        if (schema_first) {
          ASSERT_TRUE(header_only->schema().has_value()) << text;
        }
        EXPECT_EQ(error_text(collect(*header_only, got)), "Reader is void.") << text;
        auto schema = header_only->schema();
        ASSERT_TRUE(schema.has_value()) << text << ": " << schema.error().to_string();
        EXPECT_EQ((*schema)->ToString(), "a: string\nb: string") << text;
      }
    }
    // After a file with rows, a header-only file adds nothing.
    auto after_rows = reader_over({dir_.write("rows.csv", "a,b\n1,2\n"), dir_.write("h.csv", text)});
    EXPECT_EQ(collect_ok(*after_rows).total_rows(), 1) << text;
  }

  // An empty file is void too, and its schema has no fields.
  auto empty = reader_over({dir_.write("e.csv", "")});
  EXPECT_EQ(error_text(collect(*empty, got)), "Reader is void.");
  EXPECT_EQ(empty->schema().value()->num_fields(), 0);

  // An empty file among others is skipped.
  auto mixed = reader_over({dir_.write("x.csv", "a\n1\n"), dir_.file("e.csv"), dir_.file("x.csv")});
  EXPECT_EQ(collect_ok(*mixed).total_rows(), 2);
}

// The callback's error is returned unchanged, and no batch is delivered after it.
TEST_F(CsvTest, CallbackErrorStopsTheStream) {
  auto reader = reader_over({dir_.write("n.csv", numbered(10))}, 2);
  int calls = 0;
  auto r = reader->read_stream([&](std::shared_ptr<arrow::RecordBatch>) -> dorvik_error::Result<void> {
    if (++calls == 2) return dorvik_error::fail(dorvik_error::Error::reader("stop here"));
    return {};
  });
  EXPECT_EQ(error_text(r), "Reader error: stop here");
  EXPECT_EQ(calls, 2);
}

// A row with too few fields is an Arrow error.
TEST_F(CsvTest, MalformedInputFails) {
  auto fields = reader_over({dir_.write("f.csv", "a,b\n1,2\n3\n")});
  Collected got;
  auto r = collect(*fields, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Arrow);

  auto missing = reader_over({dir_.file("missing.csv")});
  EXPECT_EQ(error_text(collect(*missing, got)), "I/O error: No such file or directory.");
  // The missing file fails the same way when the schema is asked.
  EXPECT_EQ(missing->schema().error().to_string(), "I/O error: No such file or directory.");
  EXPECT_EQ(CsvReader::from_uris({}).error().to_string(), "Reader is void.");
  auto unsupported = reader_over({"s3://bucket/a.csv"});
  EXPECT_EQ(error_text(collect(*unsupported, got)), "Unsupported URI: s3://bucket/a.csv");
}

// One million "1" rows are followed by 2.5. Inference sees only the first million records, so the
// column is int64 and decoding 2.5 fails, both mapped and streamed.
TEST_F(CsvTest, InferenceLooksAtTheFirstMillionRecords) {
  std::string text = "v\n";
  text.reserve(2100000);
  for (int i = 0; i < 1000000; ++i) text += "1\n";
  text += "2.5\n";
  const std::string path = dir_.write("m.csv", text);
  for (bool mapped : {true, false}) {
    auto reader = reader_over({path}, 500000);
    reader->set_map_local_files(mapped);
    Collected got;
    auto r = collect(*reader, got);
    EXPECT_EQ(reader->schema().value()->field(0)->type()->ToString(), "int64");
    ASSERT_FALSE(r.has_value());  // the float after the window does not fit
    EXPECT_EQ(r.error().kind(), Kind::Arrow);
  }
}

// read() drops every row with a null in any column: of four rows, only "1,x" and "4,z" remain.
TEST_F(CsvTest, ReadDropsRowsWithNulls) {
  auto reader = reader_over({dir_.write("n.csv", "a,b\n1,x\n,y\n3,\n4,z\n")});
  auto frame = reader->read();
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(frame->record_batch()->num_rows(), 2);
}

// Each column's type comes from its own position, so three columns named "a" get int64, string and
// double.
TEST_F(CsvTest, ColumnsSharingANameAreTypedByPosition) {
  const std::string path = dir_.write("dup.csv", "a,a,b,a\n1,x,2,2.5\n3,y,4,\n");
  for (bool schema_first : {false, true}) {
    auto reader = reader_over({path});
    if (schema_first) {
      ASSERT_TRUE(reader->schema().has_value());
    }
    auto table = collect_ok(*reader).table();
    EXPECT_EQ(table->schema()->ToString(), "a: int64\na: string\nb: int64\na: double");
    EXPECT_EQ(reader->schema().value()->ToString(), table->schema()->ToString());
    EXPECT_EQ(table->column(0)->ToString(), arrow::ChunkedArray(from_json(arrow::int64(), "[1, 3]")).ToString());
    EXPECT_EQ(column_text(*table, "b"), (std::vector<std::string>{"2", "4"}));
    auto text = std::static_pointer_cast<arrow::StringArray>(table->column(1)->chunk(0));
    EXPECT_EQ(text->GetView(1), "y");
  }
}

TEST_F(CsvTest, StrayQuoteInAnUnquotedFieldIsText) {
  // The quote does not open quoting: later line ends still end records, so
  // the file is read in small pieces instead of as one record.
  std::string text = "id,v\n0,5\"\n";
  for (int i = 1; i < 2000; ++i) text += std::to_string(i) + ",x\n";
  const std::string path = dir_.write("stray.csv", text);
  for (bool schema_first : {false, true}) {
    auto reader = reader_over({path}, 500);
    // 64-byte pieces force many piece ends. Mapping is off for the stream-first pass and on for
    // the schema-first pass.
    reader->set_run_bytes(64);
    reader->set_map_local_files(schema_first);  // read through the stream, or mapped
    if (schema_first) {
      ASSERT_TRUE(reader->schema().has_value());
    }
    auto got = collect_ok(*reader);
    // 2000 rows in batches of 500 give four batches.
    EXPECT_EQ(got.rows(), (std::vector<int64_t>{500, 500, 500, 500}));
    auto values = column_text(*got.table(), "v");
    ASSERT_EQ(values.size(), 2000u);
    EXPECT_EQ(values[0], "5\"");
    EXPECT_EQ(values[1999], "x");
  }
}

TEST_F(CsvTest, ParallelDecodingKeepsBatchSizesAndOrder) {
  // Files of numbered rows with quoted text (line ends inside some fields),
  // decoded in pieces of various sizes: batches come in file order with
  // exactly the batch size (the last of each file shorter), or one per file
  // in merge mode.
  auto file_text = [](int from, int rows) {
    std::string s = "id,text,x\n";
    for (int i = from; i < from + rows; ++i) {
      s += std::to_string(i) + ",";
      s += (i % 7 == 0) ? "\"a \"\"q\"\"\nb " + std::to_string(i) + "\"" : "t" + std::to_string(i);
      s += "," + std::to_string(i) + ".5\r\n";
    }
    return s;
  };
  // Worked case for batch 1000: 3000, 1 and 2500 rows give 1000, 1000, 1000, 1, 1000, 1000, 500.
  const std::vector<int> sizes = {3000, 1, 2500};
  std::vector<std::string> paths;
  int total = 0;
  for (std::size_t f = 0; f < sizes.size(); ++f) {
    paths.push_back(dir_.write("p" + std::to_string(f) + ".csv", file_text(total, sizes[f])));
    total += sizes[f];
  }
  for (std::size_t batch : {0u, 1u, 7u, 1000u, 65536u}) {
    for (int64_t run_bytes : {int64_t{16}, int64_t{1000}, CsvReader::kDefaultRunBytes}) {
      auto reader = reader_over(paths, batch);
      reader->set_run_bytes(run_bytes);
      // Files are mapped for piece sizes 16 and the default, and streamed for 1000.
      reader->set_map_local_files(run_bytes != 1000);
      auto got = collect_ok(*reader);
      std::vector<int64_t> expected;
      for (int rows : sizes) {
        const int per = batch == 0 ? rows : static_cast<int>(batch);
        for (int left = rows; left > 0; left -= per) expected.push_back(std::min(left, per));
      }
      EXPECT_EQ(got.rows(), expected) << batch << " / " << run_bytes;
      auto table = got.table();
      auto ids = std::static_pointer_cast<arrow::Int64Array>(table->GetColumnByName("id")->chunk(0));
      auto texts = std::static_pointer_cast<arrow::StringArray>(table->GetColumnByName("text")->chunk(0));
      // Checking the first chunk's length requires that chunk to hold all 5500 rows.
      ASSERT_EQ(ids->length(), total);
      for (int i = 0; i < total; ++i) {
        ASSERT_EQ(ids->Value(i), i) << batch << " / " << run_bytes;
        const std::string want = i % 7 == 0 ? "a \"q\"\nb " + std::to_string(i) : "t" + std::to_string(i);
        ASSERT_EQ(texts->GetView(i), want);
      }
    }
  }
}

TEST_F(CsvTest, PiecesOfAnySizeDecodeLikeTheWholeFile) {
  // Random files (quoted fields over line ends, doubled and stray quotes,
  // empty lines, CRLF or LF, a last record without line end) read in pieces
  // of many sizes give the table of the whole file read as one piece, in
  // batches of exactly the batch size.
  std::mt19937 rng(20261213);
  // pick(n) gives a value from 0 to n-1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int file = 0; file < 6; ++file) {
    const std::string eol = pick(2) == 0 ? "\n" : "\r\n";
    std::string text = "n,s,x" + eol;
    const int rows = 1 + pick(3000);
    for (int i = 0; i < rows; ++i) {
      if (pick(20) == 0) text += eol;  // an empty line
      text += std::to_string(i) + ",";
      // The kinds of field are: quoted with a line end and doubled quotes, text with a stray
      // quote, empty, and a plain word.
      switch (pick(5)) {
        case 0: text += "\"q " + std::to_string(pick(99)) + "\nline, \"\"two\"\"\""; break;
        case 1: text += "5\"" + std::to_string(i); break;
        case 2: break;
        default: text += "w" + std::to_string(pick(1000)); break;
      }
      text += "," + (pick(6) == 0 ? std::string() : std::to_string(pick(1000)) + ".5");
      // The last record ends without a line end half of the time.
      if (i + 1 < rows || pick(2) == 0) text += eol;
    }
    const std::string path = dir_.write("r" + std::to_string(file) + ".csv", text);
    // The reference reads the file as one piece (1 GiB pieces) in merge mode.
    auto whole = reader_over({path}, 0);
    whole->set_run_bytes(int64_t{1} << 30);
    auto expected = collect_ok(*whole).table();
    ASSERT_EQ(expected->num_rows(), rows);
    for (std::size_t batch : {0u, 1u, 3u, 64u, 1000u, 65536u}) {
      for (int64_t run_bytes : {int64_t{1}, int64_t{50}, int64_t{4096}, CsvReader::kDefaultRunBytes}) {
        auto reader = reader_over({path}, batch);
        reader->set_run_bytes(run_bytes);
        // Mapping alternates with the parity of file + run_bytes; for example, file 1 with piece
        // size 1 is mapped.
        const bool mapped = (file + run_bytes) % 2 == 0;
        reader->set_map_local_files(mapped);
        auto got = collect_ok(*reader);
        ASSERT_TRUE(got.table()->Equals(*expected)) << file << ": " << batch << " / " << run_bytes << " / " << mapped;
        const auto sizes = got.rows();
        // Every batch except the last has exactly the batch size, and merge mode gives exactly one
        // batch.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], static_cast<int64_t>(batch));
        if (batch == 0) ASSERT_EQ(sizes.size(), 1u);
      }
    }
  }
}

TEST_F(CsvTest, ErrorsOfPiecesDecodedInParallel) {
  // A bad record far into a later file fails the stream with the library's
  // message after the batches before it, whatever the piece size.
  std::string good = "x,y\n";
  for (int i = 0; i < 5000; ++i) good += std::to_string(i) + ",1\n";
  const std::string a = dir_.write("a.csv", good);
  const std::string fields = dir_.write("fields.csv", good + "7\n" + "8,1\n");
  const std::string text = dir_.write("text.csv", good + "oops,1\n");
  struct Case {
    std::string later;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fields, "Problem interfacing with Arrow: CSV parse error: Expected 2 columns, got 1: 7."},
      {text, "Problem interfacing with Arrow: In CSV column #0: CSV conversion error to int64: invalid value 'oops'."},
  };
  for (const auto& c : cases) {
    for (int64_t run_bytes : {int64_t{32}, CsvReader::kDefaultRunBytes}) {
      // Both files share the header, and the bad record sits after 5000 good rows in the second
      // file.
      auto reader = reader_over({a, c.later}, 100);
      reader->set_run_bytes(run_bytes);
      Collected got;
      auto r = collect(*reader, got);
      EXPECT_EQ(error_text(r), c.message);
      // The first file's 5000 rows arrive before the error. No more than the 10000 good rows of
      // both files can arrive.
      EXPECT_GE(got.total_rows(), 5000);
      EXPECT_LE(got.total_rows(), 10000);
    }
  }
}

TEST_F(CsvTest, InferenceOverManyRecordsMatchesTheFieldsAndNamesTheBadRow) {
  // Runs of the inference window are classified in parallel: classes found
  // anywhere in the window count, and a bad record is reported with its row,
  // whether the file is read through its stream or mapped.
  std::string text = "a,b,c\n";
  for (int i = 0; i < 200000; ++i) {
    // Row 150000 puts "x" in b and row 199990 puts 2.5 in c; both rows lie inside the inference
    // window, so b is string and c is double.
    text += std::to_string(i) + "," + (i == 150000 ? "x" : "1") + "," + (i == 199990 ? "2.5" : "7") + "\n";
  }
  const std::string typed_path = dir_.write("typed.csv", text);
  const std::string bad_path = dir_.write("bad.csv", text + "3\n4,5,6\n");
  const std::string message =
      "Problem interfacing with Arrow: CSV parse error: Row #200001: Expected 3 columns, got 1: 3.";
  for (bool mapped : {true, false}) {
    auto typed = reader_over({typed_path});
    typed->set_map_local_files(mapped);
    EXPECT_EQ(typed->schema().value()->ToString(), "a: int64\nb: string\nc: double");
    EXPECT_EQ(collect_ok(*typed).total_rows(), 200000);

    auto bad = reader_over({bad_path});
    bad->set_map_local_files(mapped);
    Collected got;
    EXPECT_EQ(error_text(collect(*bad, got)), message) << mapped;
    // The schema call fails with the same message, because inference also parses the bad record.
    EXPECT_EQ(bad->schema().error().to_string(), message) << mapped;
  }
}

// 2^63 is above INT64_MAX, so the stream fails before any batch. INT64_MAX itself is accepted, and
// 5 rows come as one batch.
TEST_F(CsvTest, BatchSizeBeyondSignedRowCountsFails) {
  const std::string path = dir_.write("n.csv", numbered(5));
  auto huge = reader_over({path}, std::size_t{1} << 63);
  Collected got;
  EXPECT_EQ(error_text(collect(*huge, got)),
            "Reader error: batch size 9223372036854775808 is too large: a batch holds at most 9223372036854775807 rows");
  EXPECT_TRUE(got.batches.empty());
  auto largest = reader_over({path}, static_cast<std::size_t>(INT64_MAX));
  EXPECT_EQ(collect_ok(*largest).rows(), (std::vector<int64_t>{5}));
}

class CsvHttpTest : public ::testing::Test {
 protected:
  Env batch_{"BATCH", nullptr};
  Env dorvik_batch_{"DORVIK_BATCH_SIZE", nullptr};
  ScratchDir dir_;
};

// Streaming without asking for the schema downloads each file once. Asking for the schema and then
// streaming downloads a.csv twice more, so the count goes from 1 to 3.
TEST_F(CsvHttpTest, FirstFileIsDownloadedOncePerStream) {
  dir_.write("a.csv", numbered(5000));
  dir_.write("b.csv", numbered(10, 5000));
  TestServer server({.root = dir_.path()});
  const std::string a = server.url("/files/a.csv");
  const std::string b = server.url("/files/b.csv");

  auto fresh = reader_over({a, b});
  EXPECT_EQ(collect_ok(*fresh).total_rows(), 5010);
  EXPECT_EQ(server.count("/files/a.csv"), 1);
  EXPECT_EQ(server.count("/files/b.csv"), 1);

  auto schema_first = reader_over({a});
  ASSERT_TRUE(schema_first->schema().has_value());
  EXPECT_EQ(collect_ok(*schema_first).total_rows(), 5000);
  EXPECT_EQ(server.count("/files/a.csv"), 3);
}

TEST_F(CsvHttpTest, StoppingEarlyAbortsTheDownload) {
  // 1.1 million rows exceed the million-record inference window.
  dir_.write("big.csv", numbered(1100000));  // beyond the inference window
  TestServer server({.root = dir_.path()});
  for (bool fresh : {true, false}) {
    auto reader = reader_over({server.url("/files/big.csv")}, 1000);
    if (!fresh) {
      ASSERT_TRUE(reader->schema().has_value());
    }
    const auto start = std::chrono::steady_clock::now();
    // The callback fails on the first batch, and the stream must return within 10 seconds, whether
    // or not the schema was asked first.
    auto r = reader->read_stream([](std::shared_ptr<arrow::RecordBatch>) -> dorvik_error::Result<void> {
      return dorvik_error::fail(dorvik_error::Error::reader("stop"));
    });
    EXPECT_EQ(error_text(r), "Reader error: stop");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(CsvHttpTest, HttpsAndErrorStatuses) {
  dir_.write("a.csv", "x,y\n1,2\n");
  dir_.write("h.csv", "x,y\n");
  dir_.write("h_no_line_end.csv", "x,y");
  TestServer server({.root = dir_.path(), .tls = true});
  // The server's CA file is given through SSL_CERT_FILE so that TLS verification succeeds.
  Env trust("SSL_CERT_FILE", server.ca_file().c_str());
  auto reader = reader_over({server.url("/files/a.csv")});
  EXPECT_EQ(collect_ok(*reader).total_rows(), 1);

  Collected got;
  auto missing = reader_over({server.url("/files/nope.csv")});
  // HTTP error statuses become Reader errors that carry the status text.
  EXPECT_EQ(error_text(collect(*missing, got)), "Reader error: http error: HTTP status client error (404 Not Found)");
  auto denied = reader_over({server.url("/status/401")});
  EXPECT_EQ(error_text(collect(*denied, got)),
            "Reader error: http error: HTTP status client error (401 Unauthorized)");
  // Header-only files over HTTP, with or without a final line end, are void but still have a
  // string schema.
  for (const char* name : {"/files/h.csv", "/files/h_no_line_end.csv"}) {
    auto header_only = reader_over({server.url(name)});
    EXPECT_EQ(error_text(collect(*header_only, got)), "Reader is void.") << name;
    EXPECT_EQ(header_only->schema().value()->ToString(), "x: string\ny: string");
  }
}

}  // namespace
