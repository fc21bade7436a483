// A request to stop (dorvik_error::interrupt) ends a stream that waits for a
// download while the decoder reads ahead on the columnar library's threads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "dorvik_error/interrupt.hpp"
#include "dorvik_reader/readers/csv.hpp"
#include "dorvik_reader/readers/json.hpp"
#include "reader_support.hpp"
#include "support/test_server.hpp"

namespace {

using dorvik_test::collect;
using dorvik_test::collect_ok;
using dorvik_test::Collected;
using dorvik_test::error_text;
using dorvik_test::ScratchDir;
using dorvik_test::TestServer;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 200000;

std::atomic<bool> stop_now{false};
bool stop_check() { return stop_now.load(); }

TEST(InterruptTest, StopsAStreamWaitingOnTheDecodersReadAhead) {
  ScratchDir dir;
  {
    std::ofstream csv(dir.path() + "/data.csv");
    std::ofstream ndjson(dir.path() + "/data.ndjson");
    csv << "id,name\n";
    for (int i = 0; i < kRows; ++i) {
      csv << i << ",name-" << i << "\n";
      ndjson << "{\"id\": " << i << ", \"name\": \"name-" << i << "\"}\n";
    }
  }
  TestServer server({.root = dir.path()});
  const std::string fast = dir.path() + "/fast";
  struct Case {
    const char* file;
    std::function<std::unique_ptr<dorvik_reader::OnceReader>(const std::string&)> make;
  };
  const Case cases[] = {
      {"data.csv", [](const std::string& url) -> std::unique_ptr<dorvik_reader::OnceReader> {
         return std::move(*dorvik_reader::CsvReader::from_uris({url}));
       }},
      {"data.ndjson", [](const std::string& url) -> std::unique_ptr<dorvik_reader::OnceReader> {
         return dorvik_reader::JsonReader::create(url);
       }},
  };
  for (const Case& c : cases) {
    // Past the first block (read on the calling thread), the body is held
    // back until `fast` exists: the rest is read by the decoder's read-ahead.
    const auto size = std::filesystem::file_size(dir.path() + "/" + c.file);
    auto reader = c.make(server.url(std::string("/files/") + c.file + "?hold=" + std::to_string(size * 3 / 4) +
                                    "&gate=" + fast + "&unless=" + fast));
    // The schema first, from a body that is not held back.
    std::ofstream(fast) << "";
    ASSERT_TRUE(reader->schema().has_value()) << c.file;
    std::filesystem::remove(fast);

    stop_now = false;
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_now = true;
    });
    Collected got;
    const auto start = Clock::now();
    dorvik_error::Result<void> r;
    {
      dorvik_error::interrupt::Scope scope(&stop_check);
      r = collect(*reader, got);
    }
    const auto took = Clock::now() - start;
    stopper.join();
    EXPECT_NE(error_text(r).find(dorvik_error::interrupt::kMessage), std::string::npos) << c.file << ": "
                                                                                       << error_text(r);
    EXPECT_LT(took, std::chrono::seconds(3)) << c.file;

    // The same reader reads everything afterwards.
    std::ofstream(fast) << "";
    int64_t rows = 0;
    for (const auto& b : collect_ok(*reader).batches) rows += b->num_rows();
    EXPECT_EQ(rows, kRows) << c.file;
    std::filesystem::remove(fast);
  }
}

}  // namespace
