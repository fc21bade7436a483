/*
 * Builds the client's GET requests and turns their outcomes into Result values. Client::create
 * rejects a key made only of white space. dataset_ipc encodes the dataset name as one path
 * segment. url_for joins that path to the base URL with a single slash and appends the
 * form-encoded query. http_bytes_v1 sends the request with the key as bearer token. A transport
 * failure becomes an Http error, a status outside 2xx becomes an Api error carrying the body, and
 * a 2xx body goes to the IPC decoder.
 */
#include "farvelund_sdk/client.hpp"

#include <cctype>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "dorvik_enhanced_reader/http.hpp"
#include "dorvik_enhanced_reader/utf8.hpp"

namespace farvelund_sdk::client {

namespace http = dorvik_enhanced_reader::http;
using farvelund_sdk::error::Error;

namespace {

using dorvik_enhanced_reader::utf8::is_white_space;
namespace utf8 = dorvik_enhanced_reader::utf8;

}  // namespace

// Empty text is blank because the loop never runs; e.g. "\t\n" is blank, " x " is not.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len;
    // A byte sequence that does not decode ends the check as not blank, so a key holding invalid
    // UTF-8 is accepted as non-empty.
    if (!utf8::decode(text, i, cp, len) || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

namespace {

// The length of the longest start of a well-formed sequence at `i` (at
// least 1): a sequence cut short counts as one bad sequence, not as one per
// byte.
std::size_t bad_sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t extra;
  // Only the second byte gets a narrowed range: E0 needs A0..BF (no overlong forms), ED stops at
  // 9F (no surrogates), F0 needs 90..BF and F4 stops at 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0, C1, F5..FF and lone continuation bytes fall through to the final return as one bad byte
  // each.
  if (c >= 0xC2 && c <= 0xDF) extra = 1;
  else if (c == 0xE0) { extra = 2; lo = 0xA0; }
  else if (c == 0xED) { extra = 2; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) extra = 2;
  else if (c == 0xF0) { extra = 3; lo = 0x90; }
  else if (c == 0xF4) { extra = 3; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) extra = 3;
  else return 1;
  std::size_t len = 1;
  // Counting stops at the first out-of-range byte or at the end of input. For "\xF0\x9F\x98" at
  // the end, len is 3, giving one bad sequence. For "\xED\xA0\x80", A0 is above ED's limit of 9F,
  // so len is 1 and the two bytes after it are counted separately.
  for (std::size_t k = 1; k <= extra && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
    ++len;
  }
  return len;
}

}  // namespace

// Well-formed sequences are copied unchanged. Each bad sequence becomes one U+FFFD, so the output
// can grow past the reserved size.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t len;
    if (utf8::decode(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad_sequence_length(bytes, i);
    }
  }
  return out;
}

// Bytes other than ASCII letters, digits and *-._ are percent-encoded with uppercase hex. A space
// becomes '+'. Pairs are joined with '&' in their given order, and an empty list gives "".
std::string form_encode(const QueryPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // High nibble, then low nibble: '/' (0x2F) becomes "%2F".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encode(key);
    out += '=';
    out += encode(value);
  }
  return out;
}

Result<Client> Client::create(std::string base_url, std::string api_key) {
  if (is_blank(api_key)) return std::unexpected(Error::empty_api_key());
  return Client(std::move(base_url), std::move(api_key));
}

std::string Client::url_for(std::string_view path, const QueryPairs& query) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = fmt::format("{}/{}", base, path);
  if (!query.empty()) {
    url += '?';
    url += form_encode(query);
  }
  return url;
}

Result<std::string> Client::http_bytes_v1(std::string_view path, const QueryPairs& query) const {
  auto response = http::get(url_for(path, query), http::GetOptions{.bearer_token = api_key_});
  if (!response) return std::unexpected(Error::http(response.error()));
  // Any status from 200 to 299 counts as success.
  if (response->status < 200 || response->status >= 300) {
    // The body goes through utf8_lossy so the error text is well-formed UTF-8, whatever the server
    // sent.
    return std::unexpected(Error::api(response->status, http::status_display(response->status, response->reason),
                                      utf8_lossy(response->body)));
  }
  return std::move(response->body);
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> Client::dataset_ipc(
    std::string_view dataset, const datasets::read::DatasetIpcReadQuery& query) const {
  // Encoding the name as one segment keeps '/' and ".." in a name from changing the path.
  const std::string path = "/datasets/" + http::encode_path_segment(dataset);
  auto body = http_bytes_v1(path, query.pairs());
  if (!body) return std::unexpected(std::move(body).error());
  return datasets::read::decode_record_batches_ipc(arrow::Buffer::FromString(std::move(*body)));
}

}  // namespace farvelund_sdk::client
