#include "dorvik_enhanced_reader/source.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dorvik_enhanced_reader/http.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace er = dorvik_enhanced_reader;
namespace http = dorvik_enhanced_reader::http;
using dorvik_test::EnvGuard;
using dorvik_test::TestServer;
using Kind = dorvik_error::Error::Kind;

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
    dir_ = mkdtemp(tmpl);
    payload_.reserve(300000);
    for (int i = 0; i < 300000; ++i) payload_ += static_cast<char>('a' + (static_cast<long long>(i) * 7919) % 26);
    std::ofstream(dir_ + "/data.bin", std::ios::binary) << payload_;
    std::ofstream(dir_ + "/empty.bin", std::ios::binary);
    plain_ = new TestServer({.root = dir_});
    tls_ = new TestServer({.root = dir_, .tls = true});
  }
  static void TearDownTestSuite() {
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
  EXPECT_EQ(er::autoread_to_bytes(dir_ + "/empty.bin").value(), "");
}

TEST_F(SourceTest, LocalFailuresAreIo) {
  auto missing = er::autoread(dir_ + "/missing.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory.");
  auto directory = er::autoread_to_bytes(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().to_string(), "I/O error: Is a directory.");
  EXPECT_EQ(er::autoread("").error().to_string(), "Invalid URI: ");
  EXPECT_EQ(er::autoread("gs://b/x").error().to_string(), "Unsupported URI: gs://b/x");
}

TEST_F(SourceTest, DownloadsOverHttpAndHttps) {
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
  EXPECT_NE(whole.error().find("too many redirects"), std::string::npos) << whole.error();
}

TEST_F(SourceTest, ConnectionFailureIsHttpError) {
  // A port that nothing listens on (the server's port after it is gone).
  int port;
  {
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
  while (total < (24 << 20)) {
    auto n = response->body->Read(static_cast<int64_t>(buf.size()), buf.data());
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, static_cast<int64_t>(buf.size()));
    total += *n;
  }
  EXPECT_EQ(buf[12345], 'x');
}

TEST_F(SourceTest, DroppingAStreamAbortsTheTransfer) {
  EnvGuard trust("SSL_CERT_FILE", tls_->ca_file().c_str());
  for (TestServer* server : {plain_, tls_}) {
    const auto start = std::chrono::steady_clock::now();
    {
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
  for (const auto& entry : plain_->log()) {
    if (entry["path"] == "/status/200" && entry["authorization"] == "Bearer s3cret") saw_direct = true;
    if (entry["path"] == "/status/201") {
      saw_other = true;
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

}  // namespace
