#pragma once

// HTTP(S) GETs over libcurl. TLS peers are always verified (SSL_CERT_FILE /
// SSL_CERT_DIR name extra trust roots), only http and https are spoken,
// redirects are followed to a bounded depth, and every request has a
// connection time-out and a stall time-out but no whole-request limit.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/result.h>

#include "dorvik_error/interrupt.hpp"

namespace dorvik_enhanced_reader::http {

inline constexpr long kConnectTimeoutSecs = 30;
// A transfer that moves no byte for this long fails.
inline constexpr long kStallTimeoutSecs = 30;
inline constexpr long kMaxRedirects = 10;

// "404 Not Found": the code and its reason phrase (the standard phrase when
// known, else the server's, else the code alone).
std::string status_display(long code, std::string_view server_reason = {});

// Whether the host of an http(s) URL is a loopback address ("localhost",
// 127.0.0.0/8, ::1).
bool is_loopback_url(const std::string& url);

// `text` percent-encoded as one URL path segment: every byte but ASCII
// letters, digits, "-", "_" and "~" is escaped ("." too, so "." and ".."
// stay plain names).
std::string encode_path_segment(std::string_view text);

class Transfer;

// The body of a response, pulled by the caller while the transfer runs on a
// background thread. Reads block until the requested bytes, the end or an
// error arrive. Closing or dropping it aborts the transfer.
//
// A body opened inside an interrupt scope (dorvik_error::interrupt) keeps the
// scope's token: a read that waits for data stops with Status::Cancelled once
// the token is cancelled (on the scope's thread, once the scope's check asks
// to stop), and the transfer is aborted.
class HttpBody final : public arrow::io::InputStream {
 public:
  explicit HttpBody(std::unique_ptr<Transfer> transfer,
                    std::shared_ptr<dorvik_error::interrupt::Token> token = nullptr);
  ~HttpBody() override;

  arrow::Status Close() override;
  arrow::Status Abort() override { return Close(); }
  bool closed() const override;
  arrow::Result<int64_t> Tell() const override;
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override;
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override;
  // Up to `nbytes` bytes, as soon as at least one has arrived; 0 only at the
  // end of the body.
  arrow::Result<int64_t> ReadSome(int64_t nbytes, void* out);

 private:
  std::unique_ptr<Transfer> transfer_;
  std::shared_ptr<dorvik_error::interrupt::Token> token_;
  int64_t position_ = 0;
};

// The head of a final (non-redirect) response and its streaming body.
struct StreamResponse {
  long status = 0;
  std::string reason;  // the server's reason phrase, if any
  std::optional<std::uint64_t> content_length;
  std::shared_ptr<HttpBody> body;
};

// Starts a GET and waits for the final response head. Errors carry the HTTP
// client's text. Inside an interrupt scope the wait stops when the scope asks
// to, with the error text dorvik_error::interrupt::kMessage.
std::expected<StreamResponse, std::string> open_get(const std::string& url);

struct GetOptions {
  // Sent as "Authorization: Bearer {}" to the origin of the first URL only:
  // never to another scheme, host or port reached by a redirect, and never
  // over plain http unless the host is a loopback address.
  std::optional<std::string> bearer_token;
};

struct Response {
  long status = 0;
  std::string reason;
  std::string body;
};

// A GET whose whole body is read, following redirects (bounded). A final
// status outside 2xx whose body cannot be read whole comes back with an
// empty body; for a 2xx status that is an error.
std::expected<Response, std::string> get(const std::string& url, const GetOptions& options = {});

}  // namespace dorvik_enhanced_reader::http
