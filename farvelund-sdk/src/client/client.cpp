#include "farvelund_sdk/client.hpp"

#include <cctype>

#include <arrow/buffer.h>
#include <fmt/format.h>

#include "dorvik_enhanced_reader/http.hpp"

namespace farvelund_sdk::client {

namespace http = dorvik_enhanced_reader::http;
using farvelund_sdk::error::Error;

namespace {

// One UTF-8 code point at `i`, or nothing for an invalid sequence.
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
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

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len;
    if (!decode_utf8(text, i, cp, len) || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t len;
    if (decode_utf8(bytes, i, cp, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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
  if (response->status < 200 || response->status >= 300) {
    return std::unexpected(Error::api(response->status, http::status_display(response->status, response->reason),
                                      utf8_lossy(response->body)));
  }
  return std::move(response->body);
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> Client::dataset_ipc(
    std::string_view dataset, const datasets::read::DatasetIpcReadQuery& query) const {
  const std::string path = "/datasets/" + http::encode_path_segment(dataset);
  auto body = http_bytes_v1(path, query.pairs());
  if (!body) return std::unexpected(std::move(body).error());
  return datasets::read::decode_record_batches_ipc(arrow::Buffer::FromString(std::move(*body)));
}

}  // namespace farvelund_sdk::client
