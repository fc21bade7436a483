/*
 * Parses batch sizes from text or the environment and checks that a size fits a signed 64-bit row
 * count. Parsing trims Unicode white space, accepts one optional plus sign and plain decimal
 * digits, and rejects anything above UINT32_MAX. Resolution takes the first environment variable
 * that parses, else the default.
 */
#include "dorvik_reader/readers/batch_size.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dorvik_enhanced_reader/utf8.hpp"

namespace dorvik_reader::readers::batch_size {

namespace {

using dorvik_enhanced_reader::utf8::decode;
using dorvik_enhanced_reader::utf8::is_white_space;

std::optional<std::size_t> from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_batch_size(value);
}

}  // namespace

std::optional<std::size_t> parse_batch_size(std::string_view text) {
  // Split into code points (rejecting invalid UTF-8), then trim white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len;
    if (!decode(text, i, cp, len)) return std::nullopt;
    if (!is_white_space(cp)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // An empty or all-white-space input leaves begin at text.size() and end at 0. For "  42 ", begin
  // is 2 and end is 4, so the digits are "42".
  if (begin >= end) return std::nullopt;
  std::string_view digits = text.substr(begin, end - begin);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the sum small, so "4294967296" is rejected before anything
    // can overflow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

std::size_t resolve_batch_size(std::size_t default_size) {
  // A BATCH value that is unset or does not parse falls through to DORVIK_BATCH_SIZE.
  if (auto size = from_env("BATCH")) return *size;
  if (auto size = from_env("DORVIK_BATCH_SIZE")) return *size;
  return default_size;
}

dorvik_error::Error batch_size_too_large(std::uint64_t size) {
  return dorvik_error::Error::reader(
      fmt::format("batch size {} is too large: a batch holds at most {} rows", size, INT64_MAX));
}

dorvik_error::Result<std::int64_t> usable_batch_size(std::size_t size) {
  if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(INT64_MAX)) {
    return dorvik_error::fail(batch_size_too_large(size));
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace dorvik_reader::readers::batch_size
