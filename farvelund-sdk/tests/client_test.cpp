/*
 * Tests the client's helper functions, its error texts and IPC decoding directly. It then sends
 * requests to a local TestServer that serves Arrow files from a temporary directory and checks a
 * bearer token. The server tests read the server's request log to see the exact path and headers
 * sent. The suite's server and directory are created once in SetUpTestSuite and removed in
 * TearDownTestSuite.
 */
#include "farvelund_sdk/client.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/ipc_fixture.hpp"
#include "support/test_server.hpp"

namespace {

using farvelund_sdk::client::Client;
using farvelund_sdk::client::form_encode;
using farvelund_sdk::client::is_blank;
using farvelund_sdk::client::utf8_lossy;
using farvelund_sdk::datasets::read::DatasetIpcReadQuery;
using farvelund_sdk::datasets::read::decode_record_batches_ipc;
using farvelund_sdk::error::Error;
using dorvik_test::TestServer;

// Pairs follow field order and unset options are left out. Zero and false are still sent.
TEST(Query, PairsInOrder) {
  auto text = [](DatasetIpcReadQuery q) { return form_encode(q.pairs()); };
  EXPECT_EQ(text({}), "format=ipc");
  EXPECT_EQ(text({.max_batches = 3, .latest = false}), "format=ipc&max_batches=3&latest=false");
  EXPECT_EQ(text({.latest = true}), "format=ipc&latest=true");
  EXPECT_EQ(text({.max_batches = 0}), "format=ipc&max_batches=0");
  // '&', '=' and '/' are encoded so they cannot split pairs, and each of the two UTF-8 bytes of é
  // is encoded separately.
  EXPECT_EQ(form_encode({{"a b", "x&y=z/é"}}), "a+b=x%26y%3Dz%2F%C3%A9");
}

TEST(Client, Urls) {
  auto client = Client::create("https://svc.example/api///", "key");
  ASSERT_TRUE(client.has_value());
  auto plain = Client::create("https://svc.example/api", "key");
  EXPECT_EQ(client->url_for("/datasets/x", {{"format", "ipc"}}), "https://svc.example/api/datasets/x?format=ipc");
  EXPECT_EQ(client->url_for("datasets/x", {}), plain->url_for("///datasets/x", {}));
}

TEST(Client, BlankKeysAndErrorTexts) {
  // Empty text, ASCII white space and a multi-byte white-space code point are all rejected.
  for (const char* key : {"", "   ", "\t\n", "\xE2\x80\x83"}) {
    auto client = Client::create("http://127.0.0.1:1", key);
    ASSERT_FALSE(client.has_value()) << key;
    EXPECT_EQ(client.error().to_string(), "api key must not be empty");
  }
  // Surrounding white space is allowed as long as something else is present.
  EXPECT_TRUE(Client::create("http://h", " k ").has_value());
  EXPECT_EQ(Error::empty_batches().to_string(), "record batches must not be empty");
  EXPECT_EQ(Error::arrow("bad").to_string(), "arrow serialization failed: bad");
  EXPECT_EQ(Error::http("refused").to_string(), "request failed: refused");
  EXPECT_EQ(Error::api(401, "401 Unauthorized", "nope").to_string(),
            "api request failed with status 401 Unauthorized: nope");
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" x "));
  // One replacement character for each bad sequence: a cut-short sequence
  // is one, a byte that cannot start or continue one is one by itself.
  struct Lossy { const char* in; const char* out; };
  // Worked cases. "\xE2\x82!" is cut short by '!', giving one U+FFFD. In "\xC0\xAF", C0 can never
  // start a sequence and AF is a lone continuation, giving two. In "\xF0\x9F\x98\xE2\x82\xAC", the
  // cut-short sequence is replaced and the valid one after it is kept. In "\xE0\x80\x80", 80 is
  // below E0's minimum of A0, giving three. In "\xF4\x90\x80\x80", 90 is above F4's maximum of 8F,
  // giving four.
  const Lossy lossy[] = {
      {"ok\xFF!", "ok\xEF\xBF\xBD!"},
      {"a\xE2\x82!", "a\xEF\xBF\xBD!"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80x", "\xEF\xBF\xBDx"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : lossy) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Decode, IpcStreams) {
  char tmpl[] = "/tmp/farvelund-XXXXXX";
  // mkdtemp fills in the X's of tmpl in place and returns that buffer.
  const std::string dir = mkdtemp(tmpl);
  auto b0 = dorvik_test::ipc_batch(3);
  auto b1 = dorvik_test::ipc_batch(2, 3);
  dorvik_test::write_ipc_stream(dir + "/two.arrows", b0->schema(), {b0, b1});
  std::ifstream in(dir + "/two.arrows", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto batches = decode_record_batches_ipc(arrow::Buffer::FromString(bytes));
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_TRUE((*batches)[1]->Equals(*b1));
  // Without the end-of-stream marker the batches up to the end still count.
  auto cut = decode_record_batches_ipc(arrow::Buffer::FromString(bytes.substr(0, bytes.size() - 8)));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 2u);
  // A well-framed stream whose string offsets point outside the data.
  std::string bad_offsets = bytes;
  // The test depends on this exact byte run being in the fixture's stream, and stops at the ASSERT
  // if it is not found.
  const auto at = bad_offsets.find(std::string("\0\0\0\0\4\0\0\0\x08\0\0\0\x0c\0\0\0", 16));
  ASSERT_NE(at, std::string::npos);
  // Changing one byte keeps the framing intact, so the failure must come from ValidateFull rather
  // than from reading.
  bad_offsets[at + 10] = '\x7f';
  auto invalid = decode_record_batches_ipc(arrow::Buffer::FromString(bad_offsets));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().to_string().starts_with("arrow serialization failed: ")) << invalid.error().to_string();
  // Text that is not Arrow fails when the stream is opened, with the same error prefix.
  auto garbage = decode_record_batches_ipc(arrow::Buffer::FromString("definitely not arrow"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().to_string().starts_with("arrow serialization failed: "));
  std::filesystem::remove_all(dir);
}

class ClientServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/farvelund-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/datasets");
    auto b = dorvik_test::ipc_batch(4);
    // The file name contains a space, so the request only finds it if the name is sent as
    // "sales%202024".
    dorvik_test::write_ipc_stream(dir_ + "/datasets/sales 2024.arrows", b->schema(), {b});
    // Created with new here and freed in TearDownTestSuite; the server accepts only "tok-123".
    server_ = new TestServer({.root = dir_, .token = "tok-123"});
  }
  static void TearDownTestSuite() {
    delete server_;
    std::filesystem::remove_all(dir_);
  }
  static inline std::string dir_;
  static inline TestServer* server_ = nullptr;
};

TEST_F(ClientServerTest, FetchesWithBearerAndEncodedName) {
  // The trailing "//" checks URL trimming against a real server.
  auto client = Client::create(server_->base() + "//", "tok-123");
  ASSERT_TRUE(client.has_value());
  auto batches = client->dataset_ipc("sales 2024", {.max_batches = 3, .latest = false});
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0]->num_rows(), 4);
  const auto log = server_->log();
  const auto& last = log.back();
  // The logged path includes the query, with pairs in field order.
  EXPECT_EQ(last["path"], "/datasets/sales%202024?format=ipc&max_batches=3&latest=false");
  EXPECT_EQ(last["authorization"], "Bearer tok-123");
  EXPECT_TRUE(last["user_agent"].is_null()) << last.dump();  // no header of its own besides the bearer
}

TEST_F(ClientServerTest, StatusErrorsCarryTheBody) {
  auto wrong_key = Client::create(server_->base(), "wrong");
  auto denied = wrong_key->dataset_ipc("sales 2024", {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), Error::Kind::Api);
  EXPECT_EQ(denied.error().to_string(), "api request failed with status 401 Unauthorized: invalid api key");
  // The error text must not contain the key that was sent.
  EXPECT_EQ(denied.error().to_string().find("wrong"), std::string::npos);

  auto client = Client::create(server_->base(), "tok-123");
  // The whole name stays one encoded segment, so the server answers 404 instead of following "..".
  auto missing = client->dataset_ipc("../datasets/sales 2024", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "api request failed with status 404 Not Found: dataset not found");
  EXPECT_EQ(server_->log().back()["path"], "/datasets/%2E%2E%2Fdatasets%2Fsales%202024?format=ipc");
}

TEST_F(ClientServerTest, BodyThatCannotBeReadWhole) {
  auto client = Client::create(server_->base(), "tok-123");
  // An error status keeps its status, with empty text for the body.
  auto denied = client->http_bytes_v1("/status/401", {{"cut", "1"}});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), Error::Kind::Api);
  // The trailing ": " with nothing after it is the empty body text.
  EXPECT_EQ(denied.error().to_string(), "api request failed with status 401 Unauthorized: ");
  // A success status needs its whole body.
  auto cut = client->http_bytes_v1("/status/200", {{"cut", "1"}});
  ASSERT_FALSE(cut.has_value());
  // A 2xx body cut short is a transport failure, so it is Http rather than Api.
  EXPECT_EQ(cut.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(cut.error().to_string().starts_with("request failed: ")) << cut.error().to_string();
  auto whole = client->http_bytes_v1("/status/404", {});
  ASSERT_FALSE(whole.has_value());
  // A complete error body is carried into the text.
  EXPECT_EQ(whole.error().to_string(), "api request failed with status 404 Not Found: status 404 body");
}

TEST_F(ClientServerTest, TransportFailuresAreHttpErrors) {
  // Nothing is expected to listen on port 1, so the request fails as a transport error.
  auto nowhere = Client::create("http://127.0.0.1:1", "tok-123");
  auto r = nowhere->dataset_ipc("x", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(r.error().to_string().starts_with("request failed: ")) << r.error().to_string();
  auto bad_url = Client::create("not a url", "tok-123");
  // create does not check the URL, so a malformed one only fails when the request is sent.
  EXPECT_EQ(bad_url->dataset_ipc("x", {}).error().kind(), Error::Kind::Http);
  // Plain http to a host that is not loopback: the key is not sent at all.
  auto cleartext = Client::create("http://0.0.0.0:" + std::to_string(server_->port()), "tok-123");
  auto refused = cleartext->dataset_ipc("sales 2024", {});
  ASSERT_FALSE(refused.has_value());
  // Only a substring of the HTTP layer's message is checked.
  EXPECT_NE(refused.error().to_string().find("plain http"), std::string::npos) << refused.error().to_string();
}

}  // namespace
