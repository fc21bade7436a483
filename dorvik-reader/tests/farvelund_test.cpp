/*
 * Tests a reader that fetches a named dataset from an HTTP server as an IPC stream and hands on
 * its batches. The suite writes two stream files once: "prices", with a 3-row and a 100000-row
 * batch, and "hollow", with a schema but no batch. It then starts one TestServer over them that
 * accepts the token "k-1". Each test builds readers through reader() and counts the fetches it
 * caused with requests(), which reads the server's request log. The schema, the batches, the query
 * string, the Authorization header, log lines and error texts are all checked against that server.
 */
#include "dorvik_reader/readers/farvelund.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "reader_support.hpp"
#include "support/ipc_fixture.hpp"
#include "support/test_server.hpp"

namespace {

using dorvik_reader::FarvelundReader;
using dorvik_test::CaptureStdout;
using dorvik_test::collect;
using dorvik_test::collect_ok;
using dorvik_test::Collected;
using dorvik_test::Env;
using dorvik_test::error_text;
using dorvik_test::ScratchDir;
using dorvik_test::TestServer;

class FarvelundTest : public ::testing::Test {
 protected:
  // Setup runs once for the whole suite, so the server log keeps growing across tests; tests
  // therefore compare request counts against a "before" value, never against a fixed total.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::filesystem::create_directories(dir_->file("datasets"));
    auto b0 = dorvik_test::ipc_batch(3);
    auto b1 = dorvik_test::ipc_batch(100000, 3);
    dorvik_test::write_ipc_stream(dir_->file("datasets/prices.arrows"), b0->schema(), {b0, b1});
    dorvik_test::write_ipc_stream(dir_->file("datasets/hollow.arrows"), b0->schema(), {});
    // "k-1" is the default key in reader(), so only tests that pass another key see the server
    // refuse them.
    server_ = new TestServer({.root = dir_->path(), .token = "k-1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  std::unique_ptr<FarvelundReader> reader(const std::string& dataset, const std::string& key = "k-1") {
    // "///" is appended to the base, yet the logged paths below still begin with a single
    // "/datasets/".
    auto r = FarvelundReader::create(server_->base() + "///", key, dataset);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Only paths that start with "/datasets/<name>?" count, so "prices" never matches a longer name
  // such as "pricesX".
  int requests(const std::string& dataset) {
    int n = 0;
    for (const auto& entry : server_->log()) {
      n += entry["path"].get<std::string>().starts_with("/datasets/" + dataset + "?") ? 1 : 0;
    }
    return n;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(FarvelundTest, FetchesOnceAndStreamsTheBatchesAsSent) {
  Env batch("BATCH", "10");  // not consulted
  auto r = reader("prices");
  r->set_max_batches(3);
  r->set_latest(false);
  // Taken before schema(), so the single extra request checked below covers the schema and both
  // streams: the batches fetched first are reused.
  const int before = requests("prices");
  auto schema = r->schema();
  ASSERT_TRUE(schema.has_value()) << schema.error().to_string();
  EXPECT_EQ((*schema)->ToString(), "id: int64\nlabel: string");
  EXPECT_EQ(collect_ok(*r).rows(), (std::vector<int64_t>{3, 100000}));
  EXPECT_EQ(collect_ok(*r).rows(), (std::vector<int64_t>{3, 100000}));
  EXPECT_EQ(requests("prices"), before + 1);
  // The query string follows the setters: set_max_batches(3) gives max_batches=3 and
  // set_latest(false) gives latest=false.
  EXPECT_EQ(server_->log().back()["path"], "/datasets/prices?format=ipc&max_batches=3&latest=false");
  EXPECT_EQ(server_->log().back()["authorization"], "Bearer k-1");
}

TEST_F(FarvelundTest, LogsOneLinePerBatch) {
  Env debug("DEBUG", "1");
  Env ddebug("DDEBUG", nullptr);
  auto r = reader("prices");
  CaptureStdout capture;
  collect_ok(*r);
  const std::string out = capture.text();
  EXPECT_NE(out.find("[INFO dorvik_reader::stream] reader=farvelund batch=0 rows=3 cols=2\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[INFO dorvik_reader::stream] reader=farvelund batch=1 rows=100000 cols=2\n"),
            std::string::npos)
      << out;
  // The debug output must never show the key.
  EXPECT_EQ(out.find("k-1"), std::string::npos);
}

TEST_F(FarvelundTest, Failures) {
  EXPECT_EQ(FarvelundReader::create("http://h", "k", " \t").error().to_string(), "Reader is void.");
  EXPECT_EQ(FarvelundReader::create("http://h", "k", "").error().to_string(), "Reader is void.");

  Collected got;
  auto blank_key = reader("prices", "   ");  // accepted here, refused at the first fetch
  EXPECT_EQ(blank_key->schema().error().to_string(), "Reader error: farvelund error: api key must not be empty");

  auto wrong_key = reader("prices", "nope");
  auto denied = collect(*wrong_key, got);
  EXPECT_EQ(error_text(denied),
            "Reader error: farvelund error: api request failed with status 401 Unauthorized: invalid api key");

  auto missing = reader("absent");
  EXPECT_EQ(error_text(collect(*missing, got)),
            "Reader error: farvelund error: api request failed with status 404 Not Found: dataset not found");

  // A stream with a schema and no batch: void, and not cached.
  auto hollow = reader("hollow");
  EXPECT_EQ(error_text(collect(*hollow, got)), "Reader is void.");
  const int before = requests("hollow");
  EXPECT_EQ(error_text(collect(*hollow, got)), "Reader is void.");
  EXPECT_EQ(requests("hollow"), before + 1);

  // Nothing listens on port 1 of the loopback address, so the connection fails. Only the prefix is
  // checked because the rest of the message comes from the system.
  auto unreachable = FarvelundReader::create("http://127.0.0.1:1", "k", "prices");
  auto r = collect(**unreachable, got);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(error_text(r).starts_with("Reader error: farvelund error: request failed: ")) << error_text(r);
}

TEST_F(FarvelundTest, CallbackErrorsStopTheStream) {
  auto r = reader("prices");
  int calls = 0;
  // The callback fails on the first batch, so it runs once and its own error is returned
  // unchanged.
  auto result = r->read_stream([&](std::shared_ptr<arrow::RecordBatch>) -> dorvik_error::Result<void> {
    ++calls;
    return dorvik_error::fail(dorvik_error::Error::reader("enough"));
  });
  EXPECT_EQ(error_text(result), "Reader error: enough");
  EXPECT_EQ(calls, 1);
  // A failed stream does not spoil the reader: read() still returns all 3 + 100000 = 100003 rows
  // in one frame.
  auto frame = r->read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->record_batch()->num_rows(), 100003);
}

}  // namespace
