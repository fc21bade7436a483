/*
 * Integration tests that run the readers against two TestServer instances, one plain and one with
 * TLS, both serving a temporary directory. The directory and servers are built once per suite and
 * shared by every test. The tests cover local and HTTP(S) reads, error texts for statuses and OS
 * failures, certificate checks, redirects, bearer-token handling, flow control on large bodies,
 * abort on drop, and interrupts through interrupt::Scope. Interrupt tests use a StopLater thread
 * that flips stop_now after a delay, while stop_check counts how often the scope polls it.
 */
#include "dorvik_enhanced_reader/source.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "dorvik_enhanced_reader/http.hpp"
#include "dorvik_enhanced_reader/interruptible.hpp"
#include "dorvik_error/interrupt.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace er = dorvik_enhanced_reader;
namespace http = dorvik_enhanced_reader::http;
using dorvik_test::EnvGuard;
using dorvik_test::TestServer;
using Kind = dorvik_error::Error::Kind;

// Reads until end or error. 7000 does not divide the 300000-byte payload, so the last read is a
// short one of 6000 bytes.
std::string read_all(const er::ByteReader& reader, int64_t chunk = 7000) {
  std::string out;
  std::string buf(static_cast<size_t>(chunk), '\0');
  for (;;) {
    auto n = reader->Read(chunk, buf.data());
    EXPECT_TRUE(n.ok()) << n.status().ToString();
    if (!n.ok() || *n == 0) break;
    out.append(buf.data(), static_cast<size_t>(*n));
  }
  return out;
}

class SourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/dorvik-source-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns the new directory's path.
    dir_ = mkdtemp(tmpl);
    payload_.reserve(300000);
    // Gives letters a–z in a spread-out order; for example, i = 1 gives 7919 % 26 = 15, which is
    // 'p'.
    for (int i = 0; i < 300000; ++i) payload_ += static_cast<char>('a' + (static_cast<long long>(i) * 7919) % 26);
    std::ofstream(dir_ + "/data.bin", std::ios::binary) << payload_;
    // The temporary stream creates an empty file and closes it at the end of the statement.
    std::ofstream(dir_ + "/empty.bin", std::ios::binary);
    plain_ = new TestServer({.root = dir_});
    tls_ = new TestServer({.root = dir_, .tls = true});
  }
  static void TearDownTestSuite() {
    // The servers go first, so nothing is still serving the directory when it is removed.
    delete plain_;
    delete tls_;
    fs::remove_all(dir_);
  }

  static inline std::string dir_;
  static inline std::string payload_;
  static inline TestServer* plain_ = nullptr;
  static inline TestServer* tls_ = nullptr;
};

TEST_F(SourceTest, LocalFiles) {
  auto reader = er::autoread(dir_ + "/data.bin");
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(read_all(*reader), payload_);
  auto via_uri = er::autoread("file://" + dir_ + "/data.bin");
  ASSERT_TRUE(via_uri.has_value());
  EXPECT_EQ(read_all(*via_uri), payload_);

  auto bytes = er::autoread_to_bytes(dir_ + "/data.bin");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, payload_);
  // An empty file reads as an empty string through the fstat size of 0.
  EXPECT_EQ(er::autoread_to_bytes(dir_ + "/empty.bin").value(), "");
}

TEST_F(SourceTest, LocalFailuresAreIo) {
  auto missing = er::autoread(dir_ + "/missing.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory.");
  // open succeeds on a directory; the error comes from the S_ISDIR check that follows.
  auto directory = er::autoread_to_bytes(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory.");
  EXPECT_EQ(er::autoread("").error().to_string(), "Invalid URI: ");
  EXPECT_EQ(er::autoread("gs://b/x").error().to_string(), "Unsupported URI: gs://b/x");
}

TEST_F(SourceTest, DownloadsOverHttpAndHttps) {
  // Points TLS verification at the test server's CA, so the TLS server is trusted for this scope
  // only.
  EnvGuard trust("SSL_CERT_FILE", tls_->ca_file().c_str());
  for (TestServer* server : {plain_, tls_}) {
    auto reader = er::autoread(server->url("/files/data.bin"));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(read_all(*reader), payload_);
    // Without Content-Length the body ends with the connection.
    auto bytes = er::autoread_to_bytes(server->url("/files/data.bin?nolength=1"));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, payload_);
    EXPECT_EQ(er::autoread_to_bytes(server->url("/files/empty.bin")).value(), "");
  }
}

TEST_F(SourceTest, ErrorStatusesFail) {
  struct Case { const char* path; const char* text; };
  const Case cases[] = {
      {"/status/404", "Reader error: http error: HTTP status client error (404 Not Found)"},
      {"/status/401", "Reader error: http error: HTTP status client error (401 Unauthorized)"},
      {"/status/503", "Reader error: http error: HTTP status server error (503 Service Unavailable)"},
      {"/status/204", nullptr},  // 2xx: an empty body
      {"/status/304", "Reader error: http error: HTTP status redirection (304 Not Modified)"},
      {"/files/missing.csv", "Reader error: http error: HTTP status client error (404 Not Found)"},
  };
  for (const auto& c : cases) {
    auto reader = er::autoread(plain_->url(c.path));
    // Both entry points share start_download, so they must report the same text.
    auto bytes = er::autoread_to_bytes(plain_->url(c.path));
    if (c.text == nullptr) {
      ASSERT_TRUE(reader.has_value()) << c.path;
      EXPECT_EQ(read_all(*reader), "");
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, "");
      continue;
    }
    ASSERT_FALSE(reader.has_value()) << c.path;
    EXPECT_EQ(reader.error().kind(), Kind::Reader);
    EXPECT_EQ(reader.error().to_string(), c.text);
    ASSERT_FALSE(bytes.has_value()) << c.path;
    EXPECT_EQ(bytes.error().to_string(), c.text);
  }
}

TEST_F(SourceTest, CertificatesAreVerified) {
  // With no CA file set, the test server's certificate cannot be verified.
  EnvGuard no_trust("SSL_CERT_FILE", nullptr);
  auto reader = er::autoread(tls_->url("/files/data.bin"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_TRUE(reader.error().payload().starts_with("http error: ")) << reader.error().to_string();
  EXPECT_NE(reader.error().payload().find("certificate"), std::string::npos) << reader.error().to_string();
}

TEST_F(SourceTest, RedirectsAreFollowedToABoundedDepth) {
  const std::string to = plain_->url("/files/data.bin");
  auto reader = er::autoread(plain_->url("/redirect?to=" + to));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(read_all(*reader), payload_);

  auto loop = er::autoread(plain_->url("/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().payload().starts_with("http error: ")) << loop.error().to_string();
  auto whole = http::get(plain_->url("/loop"));
  ASSERT_FALSE(whole.has_value());
  // The loop must end in an error instead of hanging; the whole-body call names the cause.
  EXPECT_NE(whole.error().find("too many redirects"), std::string::npos) << whole.error();
}

TEST_F(SourceTest, ConnectionFailureIsHttpError) {
  // A port that nothing listens on (the server's port after it is gone).
  int port;
  {
    // The server is destroyed at the end of this block, leaving its port with nothing listening.
    TestServer gone({.root = dir_});
    port = gone.port();
  }
  auto reader = er::autoread("http://127.0.0.1:" + std::to_string(port) + "/x.csv");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), Kind::Reader);
  EXPECT_TRUE(reader.error().payload().starts_with("http error: ")) << reader.error().to_string();
}

TEST_F(SourceTest, LargeBodyStreamsThroughBoundedBuffer) {
  // Far more than the transfer may hold ahead of the reader: it pauses and
  // resumes as the reader drains it.
  auto response = http::open_get(plain_->url("/endless"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_FALSE(response->content_length.has_value());
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  // 24 reads of 1 MiB each. Each one must fill the whole buffer, because Read, unlike ReadSome,
  // waits for the full amount unless the body ends.
  while (total < (24 << 20)) {
    auto n = response->body->Read(static_cast<int64_t>(buf.size()), buf.data());
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, static_cast<int64_t>(buf.size()));
    total += *n;
  }
  // Checks the content only at one spot.
  EXPECT_EQ(buf[12345], 'x');
}

TEST_F(SourceTest, DroppingAStreamAbortsTheTransfer) {
  EnvGuard trust("SSL_CERT_FILE", tls_->ca_file().c_str());
  for (TestServer* server : {plain_, tls_}) {
    const auto start = std::chrono::steady_clock::now();
    {
      // Dropping the reader while the server is still sending must end the transfer, not wait for
      // a body that never ends.
      auto reader = er::autoread(server->url("/endless"));
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      std::string buf(100000, '\0');
      ASSERT_EQ((*reader)->Read(100000, buf.data()).ValueOrDie(), 100000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // A reader blocked on another thread is released by Close.
  auto response = http::open_get(plain_->url("/endless"));
  ASSERT_TRUE(response.has_value());
  auto body = response->body;
  std::thread reader([body] {
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = body->Read(static_cast<int64_t>(buf.size()), buf.data());
      if (!n.ok() || *n == 0) break;
    }
  });
  // Close is called from this thread while the worker is blocked in Read; the join only returns if
  // that read comes back.
  ASSERT_TRUE(body->Close().ok());
  reader.join();
  EXPECT_TRUE(body->closed());
}

TEST_F(SourceTest, BearerTokenStaysWithItsOrigin) {
  http::GetOptions options{.bearer_token = "s3cret"};
  // Same origin: sent.
  auto direct = http::get(plain_->url("/status/200"), options);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->status, 200);
  // Redirected to another host name (localhost instead of 127.0.0.1): dropped.
  const std::string other = "http://localhost:" + std::to_string(plain_->port()) + "/status/201";
  auto moved = http::get(plain_->url("/redirect?to=" + other), options);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->status, 201);
  bool saw_direct = false, saw_other = false;
  // The server log records each request's path and Authorization header.
  for (const auto& entry : plain_->log()) {
    if (entry["path"] == "/status/200" && entry["authorization"] == "Bearer s3cret") saw_direct = true;
    if (entry["path"] == "/status/201") {
      saw_other = true;
      // On the redirected request to the other host name, no Authorization header may arrive.
      EXPECT_TRUE(entry["authorization"].is_null()) << entry.dump();
    }
  }
  EXPECT_TRUE(saw_direct);
  EXPECT_TRUE(saw_other);
}

TEST_F(SourceTest, BearerTokenNeverTravelsInTheClearToOtherHosts) {
  http::GetOptions options{.bearer_token = "s3cret"};
  // Refused before anything is sent (0.0.0.0 is not a loopback name).
  auto refused = http::get("http://0.0.0.0:" + std::to_string(plain_->port()) + "/status/200", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("plain http"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("s3cret"), std::string::npos);
  // A key that would break the header is refused.
  auto injected = http::get(plain_->url("/status/200"), {.bearer_token = "a\r\nX-Evil: 1"});
  ASSERT_FALSE(injected.has_value());
}

// Reads larger than the transfer's queue by a reader slower than the network
// (a decoder between its reads): the transfer fills the queue and pauses
// while the reader works; the next read drains it and must get the transfer
// going again at once, not after the transfer thread's poll time-out (about a
// second per read).
TEST_F(SourceTest, ReadsLargerThanTheQueueKeepTheTransferGoing) {
  auto response = http::open_get(plain_->url("/endless"));
  ASSERT_TRUE(response.has_value()) << response.error();
  // Eight reads of 12 MiB come to 96 MiB; if each read stalled for about a second, the 4 s limit
  // would be exceeded.
  constexpr int64_t kSize = int64_t{12} << 20;
  constexpr int kReads = 8;
  std::string buf(static_cast<size_t>(kSize), '\0');
  std::chrono::steady_clock::duration reading{};
  for (int i = 0; i < kReads; ++i) {
    // The sleep lets the transfer fill its queue and pause before the read starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue fills up meanwhile
    const auto start = std::chrono::steady_clock::now();
    auto n = response->body->Read(kSize, buf.data());
    reading += std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(n.ok()) << n.status().ToString();
    ASSERT_EQ(*n, kSize);
  }
  // Loopback moves the 96 MiB in well under a second; stalls take 8 s.
  EXPECT_LT(reading, std::chrono::seconds(4));
}

// ReadSome hands out what has arrived without waiting for the whole request.
TEST_F(SourceTest, ReadSomeReturnsWhatHasArrived) {
  const std::string gate = dir_ + "/gate-readsome";
  // The loop ending at exactly 100000 relies on the server holding back the rest until the gate
  // file is written.
  auto response = http::open_get(plain_->url("/files/data.bin?hold=100000&gate=" + gate));
  ASSERT_TRUE(response.has_value()) << response.error();
  std::string got;
  std::string buf(1 << 20, '\0');
  while (got.size() < 100000) {
    auto n = response->body->ReadSome(static_cast<int64_t>(buf.size()), buf.data());
    ASSERT_TRUE(n.ok()) << n.status().ToString();
    ASSERT_GT(*n, 0);
    got.append(buf.data(), static_cast<size_t>(*n));
  }
  EXPECT_EQ(got.size(), 100000u);
  // Writing the gate file releases the rest of the body, which read_all then collects.
  std::ofstream(gate) << "go";
  got += read_all(response->body, 1 << 20);
  EXPECT_EQ(got, payload_);
}

namespace interrupt = dorvik_error::interrupt;

// Shared by stop_check and StopLater; stop_check is the callback polled by interrupt::Scope.
std::atomic<bool> stop_now{false};
std::atomic<int> checks{0};
bool stop_check() {
  checks.fetch_add(1);
  return stop_now.load();
}

// Sets `stop_now` after `delay` on a thread of its own.
class StopLater {
 public:
  // Both counters are reset before the thread starts, so results from an earlier test do not carry
  // over.
  explicit StopLater(std::chrono::milliseconds delay) {
    stop_now = false;
    checks = 0;
    thread_ = std::thread([delay] {
      std::this_thread::sleep_for(delay);
      stop_now = true;
    });
  }
  // Joining means the thread has finished before the next case resets the flags.
  ~StopLater() { thread_.join(); }

 private:
  std::thread thread_;
};

using Clock = std::chrono::steady_clock;
// How long a wait may take after the stop request and still count as prompt.
constexpr auto kPrompt = std::chrono::seconds(3);

// Waits for data that would take minutes (a body held back by the server)
// stop soon after the scope's check asks to, on every path that waits.
TEST_F(SourceTest, InterruptStopsWaitsForData) {
  // The gate file "never" is never created, so this body stalls after 1000 bytes.
  const std::string held = "/files/data.bin?hold=1000&gate=" + dir_ + "/never";
  // At 1000 bytes every 0.2 s, the 300000-byte payload would take 60 s, far longer than kPrompt.
  const std::string slow = "/files/data.bin?chunk=1000&delay=0.2";
  struct Case {
    const char* name;
    std::string path;
    std::function<std::string(const std::string&)> run;  // the error text
  };
  const Case cases[] = {
      {"stream read", held,
       [](const std::string& url) {
         auto reader = er::autoread(url);
         if (!reader) return reader.error().to_string();
         std::string buf(1 << 20, '\0');
         auto n = (*reader)->Read(1 << 20, buf.data());
         return n.ok() ? std::string("read ") + std::to_string(*n) : n.status().ToString();
       }},
      {"whole read", held,
       [](const std::string& url) {
         auto bytes = er::autoread_to_bytes(url);
         return bytes ? std::string("read ") + std::to_string(bytes->size()) : bytes.error().to_string();
       }},
      {"whole-body request", slow,
       [](const std::string& url) {
         auto response = http::get(url);
         return response ? std::string("status ") + std::to_string(response->status) : response.error();
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh 300 ms stop and its own scope. Its outcome must contain kMessage and
    // arrive within kPrompt.
    StopLater stop(std::chrono::milliseconds(300));
    interrupt::Scope scope(&stop_check);
    const auto start = Clock::now();
    const std::string outcome = c.run(plain_->url(c.path));
    EXPECT_LT(Clock::now() - start, kPrompt) << c.name;
    EXPECT_NE(outcome.find(interrupt::kMessage), std::string::npos) << c.name << ": " << outcome;
    EXPECT_TRUE(scope.cancelled()) << c.name;
    EXPECT_GT(checks.load(), 0) << c.name;
  }
}

// A download opened in a scope and read on another thread (as the decoders'
// read-ahead does) stops once the scope's thread sees the request.
TEST_F(SourceTest, InterruptReachesReadsOnOtherThreads) {
  StopLater stop(std::chrono::milliseconds(300));
  interrupt::Scope scope(&stop_check);
  auto reader = er::autoread(plain_->url("/files/data.bin?hold=1000&gate=" + dir_ + "/never"));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto start = Clock::now();
  arrow::Status status;
  std::thread worker([&] {
    std::string buf(1 << 20, '\0');
    status = (*reader)->Read(1 << 20, buf.data()).status();
  });
  while (!interrupt::requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.join();
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(status.IsCancelled()) << status.ToString();
}

TEST(InterruptibleWait, StopsWaitingOnRequestAndOnlyInAScope) {
  auto never = arrow::Future<int>::Make();
  {
    StopLater stop(std::chrono::milliseconds(100));
    interrupt::Scope scope(&stop_check);
    const auto start = Clock::now();
    // The future never finishes, so only the scope's stop request can end this wait.
    auto r = er::wait_interruptibly(never);
    EXPECT_TRUE(r.status().IsCancelled()) << r.status().ToString();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  // Without a scope the wait is plain: it returns the result when it comes.
  auto later = arrow::Future<int>::Make();
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later.MarkFinished(7);
  });
  EXPECT_EQ(er::wait_interruptibly(later).ValueOrDie(), 7);
  finisher.join();
  // Once the scope has closed, no request is reported, even though stop_now stayed true.
  EXPECT_FALSE(interrupt::requested());
}

}  // namespace
