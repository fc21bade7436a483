#include "dorvik_enhanced_reader/parse.hpp"

#include <gtest/gtest.h>

#include "dorvik_enhanced_reader/http.hpp"

namespace {

using dorvik_enhanced_reader::parse::local_path;
using dorvik_enhanced_reader::parse::parse;
using Kind = dorvik_error::Error::Kind;

TEST(Parse, ClassifiesLocations) {
  struct Case { const char* uri; bool local; const char* value; };
  const Case ok[] = {
      {"data/a.csv", true, "data/a.csv"},
      {"/abs/a.csv", true, "/abs/a.csv"},
      {"file:///data/a.csv", true, "/data/a.csv"},
      {"file://rel/a.csv", true, "rel/a.csv"},
      {"file://file:///data/a.csv", true, "/data/a.csv"},
      {"C:a.csv", true, "C:a.csv"},  // one colon, no "://": a path
      {"http://h/x.csv", false, "http://h/x.csv"},
      {"https://h:8443/x?y=1", false, "https://h:8443/x?y=1"},
  };
  for (const auto& c : ok) {
    auto r = parse(c.uri);
    ASSERT_TRUE(r.has_value()) << c.uri;
    EXPECT_EQ(r->is_local, c.local) << c.uri;
    EXPECT_EQ(r->value, c.value) << c.uri;
  }
}

TEST(Parse, RejectsLocations) {
  struct Case { const char* uri; Kind kind; const char* text; };
  const Case bad[] = {
      {"", Kind::InvalidUri, "Invalid URI: "},
      {"file://", Kind::InvalidUri, "Invalid URI: file://"},
      {"file://file://", Kind::InvalidUri, "Invalid URI: file://file://"},
      {"ftp://h/x", Kind::UnsupportedUri, "Unsupported URI: ftp://h/x"},
      {"s3://b/k", Kind::UnsupportedUri, "Unsupported URI: s3://b/k"},
      {"HTTP://h/x", Kind::UnsupportedUri, "Unsupported URI: HTTP://h/x"},
      {"://", Kind::UnsupportedUri, "Unsupported URI: ://"},
      {"a/b://c", Kind::UnsupportedUri, "Unsupported URI: a/b://c"},
  };
  for (const auto& c : bad) {
    auto r = parse(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().kind(), c.kind) << c.uri;
    EXPECT_EQ(r.error().to_string(), c.text) << c.uri;
  }
}

TEST(Parse, EmbeddedNulIsRefusedNotCutShort) {
  using namespace std::string_view_literals;
  // The sv literals keep the NUL inside the view; a plain C string would end at it and never reach
  // the check.
  for (std::string_view uri : {"/tmp/a.csv\0junk"sv, "file:///tmp/a\0b"sv, "https://h/x\0y"sv}) {
    auto r = parse(uri);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Nul);
    EXPECT_EQ(r.error().to_string(), "Nul Error.");
  }
}

TEST(Parse, LocalPath) {
  EXPECT_EQ(local_path("https://h/x.parquet").value(), std::nullopt);
  EXPECT_EQ(local_path("file:///tmp/x.parquet").value(), "/tmp/x.parquet");
  EXPECT_EQ(local_path("x.parquet").value(), "x.parquet");
  // An empty URI fails inside parse, and local_path passes that error on instead of returning
  // nullopt.
  EXPECT_FALSE(local_path("").has_value());
}

namespace http = dorvik_enhanced_reader::http;

TEST(Http, UrlWithNulIsRefused) {
  using namespace std::string_literals;
  // The s literal keeps the NUL in the string. Both the whole-body call and the streaming call
  // must refuse it with the same text.
  auto got = http::get("http://127.0.0.1:1/a\0b"s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the URL holds a NUL byte");
  auto opened = http::open_get("http://127.0.0.1:1/a\0b"s);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "the URL holds a NUL byte");
}

TEST(Http, StatusDisplay) {
  EXPECT_EQ(http::status_display(404), "404 Not Found");
  // A known code takes its standard reason and ignores the one passed in; an unknown code uses the
  // given reason, or the bare number when there is none.
  EXPECT_EQ(http::status_display(401, "Nope"), "401 Unauthorized");
  EXPECT_EQ(http::status_display(599, "Custom"), "599 Custom");
  EXPECT_EQ(http::status_display(599), "599");
}

TEST(Http, LoopbackHosts) {
  for (const char* url : {"http://127.0.0.1:8080/x", "http://127.1.2.3/", "http://localhost/", "http://LOCALHOST:1/",
                          "http://[::1]:80/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_TRUE(http::is_loopback_url(url)) << url;
  }
  for (const char* url : {"http://example.com/", "http://128.0.0.1/", "http://0.0.0.0/", "http://[::2]/",
                          "http://localhost.example.com/", "http://127.0.0.1.example.com/", "not a url"}) {
    EXPECT_FALSE(http::is_loopback_url(url)) << url;
  }
}

TEST(Http, PathSegmentEncoding) {
  EXPECT_EQ(http::encode_path_segment("sales-2024_v1~x"), "sales-2024_v1~x");
  EXPECT_EQ(http::encode_path_segment("a/b c?d#e"), "a%2Fb%20c%3Fd%23e");
  // Dots are encoded too, so ".." cannot act as a parent segment once it is placed in a path.
  EXPECT_EQ(http::encode_path_segment(".."), "%2E%2E");
  // Each byte of a multi-byte character is percent-encoded on its own, in uppercase hex.
  EXPECT_EQ(http::encode_path_segment("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(http::encode_path_segment(""), "");
}

}  // namespace
