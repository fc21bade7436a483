#include "dorvik_reader/readers/batch_size.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace dorvik_reader::readers::batch_size {

namespace {

// Decodes one UTF-8 code point at `i`; false on an invalid sequence.
bool decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  std::size_t extra;
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
  else return false;
  if (i + extra >= s.size()) return false;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = extra + 1;
  return true;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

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
  if (begin >= end) return std::nullopt;
  std::string_view digits = text.substr(begin, end - begin);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

std::size_t resolve_batch_size(std::size_t default_size) {
  if (auto size = from_env("BATCH")) return *size;
  if (auto size = from_env("DORVIK_BATCH_SIZE")) return *size;
  return default_size;
}

}  // namespace dorvik_reader::readers::batch_size
