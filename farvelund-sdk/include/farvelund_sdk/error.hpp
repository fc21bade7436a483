#pragma once

#include <expected>
#include <string>

namespace farvelund_sdk::error {

// The client's own error; its display texts are what users read behind
// "farvelund error: ".
class Error {
 public:
  enum class Kind { EmptyApiKey, EmptyBatches, Arrow, Http, Api };

  static Error empty_api_key() { return Error(Kind::EmptyApiKey); }
  static Error empty_batches() { return Error(Kind::EmptyBatches); }
  static Error arrow(std::string message) { return Error(Kind::Arrow, std::move(message)); }
  static Error http(std::string message) { return Error(Kind::Http, std::move(message)); }
  // `status` is the status as displayed ("401 Unauthorized").
  static Error api(long code, std::string status, std::string body) {
    Error e(Kind::Api, std::move(body));
    e.code_ = code;
    e.status_ = std::move(status);
    return e;
  }

  Kind kind() const { return kind_; }
  // The numeric status of an Api error (0 otherwise).
  long code() const { return code_; }
  // The library message (Arrow, Http) or the body text (Api).
  const std::string& message() const { return message_; }

  // "api key must not be empty", "record batches must not be empty",
  // "arrow serialization failed: {}", "request failed: {}",
  // "api request failed with status {}: {}".
  std::string to_string() const;

 private:
  explicit Error(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  long code_ = 0;
  std::string status_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace farvelund_sdk::error
