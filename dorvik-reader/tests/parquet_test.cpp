/*
 * Runs ParquetReader end to end over files written with Arrow. The tests cover decoding under
 * several codecs, how rows are cut into batches across row groups and files, and the rule that
 * later files keep the first file's schema up to nullability. They also cover error reports and
 * how often files served over HTTPS are downloaded. Each test writes its inputs into the fixture's
 * scratch directory, reads them back through reader_over, and compares batch row counts and table
 * contents with sample_table output.
 */
#include "dorvik_reader/readers/parquet.hpp"

#include <gtest/gtest.h>

#include "parquet_support.hpp"
#include "reader_support.hpp"
#include "support/test_server.hpp"

namespace {

using dorvik_reader::ParquetReader;
using dorvik_test::collect;
using dorvik_test::collect_ok;
using dorvik_test::column_text;
using dorvik_test::Collected;
using dorvik_test::Env;
using dorvik_test::error_text;
using dorvik_test::from_json;
using dorvik_test::sample_table;
using dorvik_test::ScratchDir;
using dorvik_test::TestServer;
using dorvik_test::write_parquet;
using Kind = dorvik_error::Error::Kind;

// Passes a batch size to the reader only when one is given; otherwise the reader keeps the size it
// picks itself, which the BATCH case below shows can come from the environment.
std::unique_ptr<ParquetReader> reader_over(std::vector<std::string> paths, std::optional<std::size_t> batch = {}) {
  auto r = ParquetReader::from_uris(std::move(paths));
  EXPECT_TRUE(r.has_value());
  if (batch) (*r)->set_batch_size(*batch);
  return std::move(*r);
}

// Both variables are unset for each test and restored afterwards, so a batch size set where the
// tests run cannot change the batch counts they expect.
class ParquetTest : public ::testing::Test {
 protected:
  Env batch_{"BATCH", nullptr};
  Env dorvik_batch_{"DORVIK_BATCH_SIZE", nullptr};
  ScratchDir dir_;
};

TEST_F(ParquetTest, CompressedColumnsDecode) {
  const auto table = sample_table(1000);
  for (auto codec : {arrow::Compression::ZSTD, arrow::Compression::SNAPPY, arrow::Compression::GZIP,
                     arrow::Compression::UNCOMPRESSED}) {
    const std::string path = dir_.file("t_" + std::to_string(static_cast<int>(codec)) + ".parquet");
    // 1000 rows in row groups of at most 300 make four groups of 300, 300, 300 and 100, so every
    // codec is decoded across group boundaries.
    write_parquet(path, *table, codec, 300);
    auto reader = reader_over({path});
    auto got = collect_ok(*reader).table();
    EXPECT_TRUE(got->Equals(*table)) << arrow::util::Codec::GetCodecAsString(codec);
    EXPECT_EQ(reader->schema().value()->ToString(), table->schema()->ToString());
  }
}

TEST_F(ParquetTest, ExactBatchesAcrossRowGroupsAndMergeMode) {
  const std::string a = dir_.file("a.parquet");
  const std::string b = dir_.file("b.parquet");
  // File a holds ids 0 to 9 in groups of 3, 3, 3 and 1, and file b holds ids 10 to 13. With a
  // batch size of 4, a gives 4, 4 and then a short 2, because a batch never takes rows from the
  // next file; b then gives 4.
  write_parquet(a, *sample_table(10), arrow::Compression::ZSTD, 3);
  write_parquet(b, *sample_table(4, 10), arrow::Compression::ZSTD, 3);
  auto reader = reader_over({a, b}, 4);
  auto got = collect_ok(*reader);
  EXPECT_EQ(got.rows(), (std::vector<int64_t>{4, 4, 2, 4}));
  auto all = sample_table(14);
  EXPECT_TRUE(got.table()->Equals(*all->CombineChunks().ValueOrDie()));

  // Size 0 means one batch per file: 10 rows, then 4.
  reader->set_batch_size(0);
  EXPECT_EQ(collect_ok(*reader).rows(), (std::vector<int64_t>{10, 4}));
  {
    // With no size passed, BATCH sets it for a new reader, so 10 rows at 6 give 6 and 4; the guard
    // unsets it again when the block ends.
    Env env("BATCH", "6");
    auto from_env = reader_over({a});
    EXPECT_EQ(collect_ok(*from_env).rows(), (std::vector<int64_t>{6, 4}));
  }
}

TEST_F(ParquetTest, LaterFileMustHaveTheFirstFilesSchema) {
  const std::string a = dir_.file("a.parquet");
  write_parquet(a, *sample_table(3), arrow::Compression::SNAPPY, 100);
  arrow::StringBuilder ids;
  ASSERT_TRUE(ids.Append("x").ok());
  std::shared_ptr<arrow::Array> id_array = ids.Finish().ValueOrDie();
  auto other = arrow::Table::Make(arrow::schema({arrow::field("id", arrow::utf8())}), {id_array});
  const std::string b = dir_.file("b.parquet");
  write_parquet(b, *other, arrow::Compression::SNAPPY, 100);
  auto reader = reader_over({a, b});
  Collected got;
  // The check runs when the stream reaches the later file, so the first file's 3 rows have already
  // been delivered when it fails.
  auto r = collect(*reader, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Reader);
  EXPECT_EQ(error_text(r), "Reader error: Parquet file `" + b +
                               "` has the schema [id: string], which differs from the first file's "
                               "[id: int64, name: string, value: double]");
  EXPECT_EQ(got.total_rows(), 3);
}

TEST_F(ParquetTest, LaterFileMayDifferInNullabilityAlone) {
  // A two-row table whose column a and list items may or may not allow nulls; `from` sets the
  // values of a, so file b holds 2 and 3.
  auto table_with = [](bool nullable, bool items_nullable, int64_t from) {
    auto item = arrow::field("item", arrow::int64(), items_nullable);
    auto schema = arrow::schema({arrow::field("a", arrow::int64(), nullable),
                                 arrow::field("l", arrow::list(item), true)});
    auto a = from_json(arrow::int64(), "[" + std::to_string(from) + ", " + std::to_string(from + 1) + "]");
    auto l = from_json(arrow::list(item), "[[1, 2], [3]]");
    return arrow::Table::Make(schema, {a, l});
  };
  struct Case {
    bool first_nullable, first_items, later_nullable, later_items;
  };
  // Each case differs only in nullability, either of the top field or of the list items, with the
  // nulls allowed by the first file in some cases and by the later file in others.
  for (const Case& c : std::vector<Case>{{false, true, true, true},
                                         {true, true, false, true},
                                         {true, false, true, true},
                                         {false, false, true, true}}) {
    const std::string a = dir_.file("a.parquet");
    const std::string b = dir_.file("b.parquet");
    write_parquet(a, *table_with(c.first_nullable, c.first_items, 0), arrow::Compression::SNAPPY, 100);
    write_parquet(b, *table_with(c.later_nullable, c.later_items, 2), arrow::Compression::SNAPPY, 100);
    auto reader = reader_over({a, b});
    auto got = collect_ok(*reader);
    ASSERT_EQ(got.rows(), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(column_text(*arrow::Table::FromRecordBatches({got.batches[1]}).ValueOrDie(), "a"),
              (std::vector<std::string>{"2", "3"}));
    // The differing column reads as nullable.
    EXPECT_TRUE(got.batches[1]->schema()->field(0)->nullable());
    EXPECT_EQ(got.batches[1]->schema()->field(0)->name(), "a");
    // The reader reports the schema that every batch comes under, nested
    // fields included, whichever file allows the nulls.
    auto reported = reader_over({a, b})->schema();
    ASSERT_TRUE(reported.has_value()) << reported.error().to_string();
    for (const auto& batch : got.batches) {
      EXPECT_TRUE((*reported)->Equals(*batch->schema(), /*check_metadata=*/false))
          << (*reported)->ToString() << "\nagainst\n" << batch->schema()->ToString();
    }
  }

  // A difference beyond nullability names what differs.
  const std::string a = dir_.file("a.parquet");
  const std::string b = dir_.file("b.parquet");
  write_parquet(a, *table_with(false, true, 0), arrow::Compression::SNAPPY, 100);
  // Here a is int32 against the first file's int64, so the files differ in type and not only in
  // nullability, and the message shows both schemas.
  auto other = arrow::Table::Make(arrow::schema({arrow::field("a", arrow::int32(), true),
                                                 arrow::field("l", arrow::list(arrow::int64()), true)}),
                                  {from_json(arrow::int32(), "[1]"),
                                   from_json(arrow::list(arrow::int64()), "[[1]]")});
  write_parquet(b, *other, arrow::Compression::SNAPPY, 100);
  Collected got;
  auto r = collect(*reader_over({a, b}), got);
  EXPECT_EQ(error_text(r), "Reader error: Parquet file `" + b +
                               "` has the schema [a: int32, l: list<element: int64>], which differs from the first "
                               "file's [a: int64, l: list<element: int64>]");
}

TEST_F(ParquetTest, BatchSizeBeyondSignedRowCountsFails) {
  const std::string path = dir_.file("t.parquet");
  write_parquet(path, *sample_table(10), arrow::Compression::ZSTD, 4);
  Collected got;
  // 2^63 is one past the largest int64, so the reader refuses it before it delivers any batch.
  EXPECT_EQ(error_text(collect(*reader_over({path}, std::size_t{1} << 63), got)),
            "Reader error: batch size 9223372036854775808 is too large: a batch holds at most 9223372036854775807 rows");
  EXPECT_TRUE(got.batches.empty());
  // The largest int64 and 2^40 are both accepted, and each gives the whole 10-row file as one
  // batch that spans its row groups of 4, 4 and 2.
  for (std::size_t size : {static_cast<std::size_t>(INT64_MAX), std::size_t{1} << 40}) {
    EXPECT_EQ(collect_ok(*reader_over({path}, size)).rows(), (std::vector<int64_t>{10})) << size;
  }
}

TEST_F(ParquetTest, RowGroupsDecodedAheadKeepBatchSizesAndOrder) {
  // Files of many row groups of various sizes, read with various batch
  // sizes: the rows of each file in order, in batches of exactly the batch
  // size (the last of each file shorter), or one batch per file.
  const std::vector<std::pair<int64_t, int64_t>> files = {{5000, 700}, {3, 1}, {12345, 4096}};
  std::vector<std::string> paths;
  int64_t start = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    paths.push_back(dir_.file("g" + std::to_string(f) + ".parquet"));
    write_parquet(paths.back(), *sample_table(files[f].first, start), arrow::Compression::ZSTD, files[f].second);
    start += files[f].first;
  }
  const auto all = sample_table(start)->CombineChunks().ValueOrDie();
  // Size 1 reads only the 3-row file, written one row per group, to keep the batch count small.
  // For the other sizes the loop below works out the counts: 5000 rows at 999 give five batches of
  // 999 and one of 5, and 12345 at 4096 give three of 4096 and one of 57. Size 65536 is larger
  // than any file, so like 0 it gives one batch per file.
  for (std::size_t batch : {0u, 1u, 999u, 4096u, 65536u}) {
    if (batch == 1) {
      auto reader = reader_over({paths[1]}, batch);
      EXPECT_EQ(collect_ok(*reader).rows(), (std::vector<int64_t>{1, 1, 1}));
      continue;
    }
    auto reader = reader_over(paths, batch);
    auto got = collect_ok(*reader);
    std::vector<int64_t> expected;
    for (const auto& [rows, group] : files) {
      const int64_t per = batch == 0 ? rows : static_cast<int64_t>(batch);
      for (int64_t left = rows; left > 0; left -= per) expected.push_back(std::min(left, per));
    }
    EXPECT_EQ(got.rows(), expected) << batch;
    EXPECT_TRUE(got.table()->Equals(*all)) << batch;
  }
}

TEST_F(ParquetTest, CallbackErrorStopsTheStreamWhileGroupsAreDecodedAhead) {
  const std::string path = dir_.file("many.parquet");
  write_parquet(path, *sample_table(20000), arrow::Compression::ZSTD, 500);
  auto reader = reader_over({path}, 100);
  int calls = 0;
  // The callback fails on its second call, while 20000 rows in groups of 500 still leave many
  // groups to decode; the stream must return that error and make no third call.
  auto r = reader->read_stream([&](std::shared_ptr<arrow::RecordBatch>) -> dorvik_error::Result<void> {
    if (++calls == 2) return dorvik_error::fail(dorvik_error::Error::reader("stop here"));
    return {};
  });
  EXPECT_EQ(error_text(r), "Reader error: stop here");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(collect_ok(*reader).total_rows(), 20000);  // usable again
}

TEST_F(ParquetTest, Failures) {
  Collected got;
  // A file of plain text fails both when streamed and when its schema is asked for, with the
  // Parquet library's message after the prefix.
  auto not_parquet = reader_over({dir_.write("x.parquet", "this is not parquet at all")});
  auto r = collect(*not_parquet, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Reader);
  EXPECT_TRUE(r.error().payload().starts_with("parquet error: ")) << error_text(r);
  EXPECT_TRUE(not_parquet->schema().error().payload().starts_with("parquet error: "));

  auto missing = reader_over({dir_.file("missing.parquet")});
  // A missing local file is an I/O error, not a reader error.
  EXPECT_EQ(error_text(collect(*missing, got)), "I/O error: No such file or directory.");
  EXPECT_EQ(ParquetReader::from_uris({}).error().to_string(), "Reader is void.");

  // Strings that are not UTF-8 (the decoder passes their bytes on as they are).
  auto bad_text = std::make_shared<arrow::StringArray>(
      2, arrow::Buffer::FromVector(std::vector<int32_t>{0, 2, 3}), arrow::Buffer::FromString("ok\xFF"));
  // Offsets 0, 2 and 3 over the bytes "ok" plus 0xFF make two values: "ok" and a lone 0xFF byte.
  const std::string not_utf8 = dir_.file("not_utf8.parquet");
  write_parquet(not_utf8, *arrow::Table::Make(arrow::schema({arrow::field("s", arrow::utf8())}), {bad_text}),
                arrow::Compression::SNAPPY, 10);
  // Both batch sizes must name the failing column, whether rows come one at a time or the whole
  // file comes as one batch.
  for (std::size_t batch : {1u, 0u}) {
    auto reader = reader_over({not_utf8}, batch);
    auto bad = collect(*reader, got);
    EXPECT_EQ(error_text(bad).rfind("Reader error: parquet error: column `s`: ", 0), 0u) << error_text(bad);
  }

  const std::string empty = dir_.file("empty.parquet");
  // The file has the schema but no rows: the stream fails as void, yet schema() still reads the
  // three columns from the file.
  write_parquet(empty, *sample_table(0), arrow::Compression::ZSTD, 10);
  auto no_rows = reader_over({empty});
  EXPECT_EQ(error_text(collect(*no_rows, got)), "Reader is void.");
  EXPECT_EQ(no_rows->schema().value()->num_fields(), 3);
}

TEST_F(ParquetTest, ReadDropsRowsWithNulls) {
  const std::string path = dir_.file("n.parquet");
  write_parquet(path, *sample_table(10), arrow::Compression::ZSTD, 4);
  // sample_table(10) has null names at rows 4 and 9, so read() keeps 8 rows whatever the batch
  // size of 3.
  auto frame = reader_over({path}, 3)->read();
  ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
  EXPECT_EQ(frame->record_batch()->num_rows(), 8);
}

TEST_F(ParquetTest, RemoteFirstFileIsDownloadedOnce) {
  write_parquet(dir_.file("z.parquet"), *sample_table(500), arrow::Compression::ZSTD, 128);
  write_parquet(dir_.file("s.parquet"), *sample_table(20, 500), arrow::Compression::SNAPPY, 128);
  TestServer server({.root = dir_.path(), .tls = true});
  // Points certificate checks at the test server's own CA so that the TLS connection is accepted.
  Env trust("SSL_CERT_FILE", server.ca_file().c_str());
  const std::string z = server.url("/files/z.parquet");
  const std::string s = server.url("/files/s.parquet");

  // Two streams and a schema call on one reader download z only once, because the first file's
  // bytes are kept after the first fetch.
  auto single = reader_over({z});
  ASSERT_TRUE(single->schema().has_value());
  EXPECT_EQ(collect_ok(*single).total_rows(), 500);
  EXPECT_EQ(collect_ok(*single).total_rows(), 500);
  EXPECT_EQ(server.count("/files/z.parquet"), 1);

  // The same URL twice: the second occurrence uses the first's bytes; other
  // remote files are fetched at every stream.
  auto twice = reader_over({z, s, z});
  // Each stream reads 500 + 20 + 500 rows. Over two streams this new reader fetches z once more,
  // while s is fetched at every stream, so both counts reach 2.
  EXPECT_EQ(collect_ok(*twice).total_rows(), 1020);
  EXPECT_EQ(collect_ok(*twice).total_rows(), 1020);
  EXPECT_EQ(server.count("/files/z.parquet"), 2);
  EXPECT_EQ(server.count("/files/s.parquet"), 2);

  Collected got;
  auto missing = reader_over({server.url("/files/none.parquet")});
  // A missing remote file is a reader error that carries the HTTP status.
  EXPECT_EQ(error_text(collect(*missing, got)), "Reader error: http error: HTTP status client error (404 Not Found)");
}

}  // namespace
