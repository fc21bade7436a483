#pragma once

// The client of the remote dataset service: one GET of
// {base_url}/datasets/{dataset}?format=ipc[&max_batches=N][&latest=true|false]
// with "Authorization: Bearer {api_key}", answered by an Arrow IPC stream.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/record_batch.h>

#include "farvelund_sdk/datasets/read.hpp"
#include "farvelund_sdk/error.hpp"

namespace farvelund_sdk::client {

using farvelund_sdk::error::Result;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // A key that is empty or only white space is refused.
  static Result<Client> create(std::string base_url, std::string api_key);

  // The whole dataset. The name is sent as one path segment
  // (percent-encoded).
  Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> dataset_ipc(
      std::string_view dataset, const datasets::read::DatasetIpcReadQuery& query) const;

  // The body of a successful GET of `path` with `query`; a final status
  // outside 2xx is an Api error carrying the body text. The key is sent to
  // the service's own origin only, and never over plain http unless the
  // host is a loopback address.
  Result<std::string> http_bytes_v1(std::string_view path, const QueryPairs& query) const;

  // base_url without its trailing slashes, "/", `path` without its leading
  // slashes, and the query form-encoded.
  std::string url_for(std::string_view path, const QueryPairs& query) const;

  const std::string& base_url() const { return base_url_; }

 private:
  Client(std::string base_url, std::string api_key) : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {}

  std::string base_url_;
  std::string api_key_;
};

// application/x-www-form-urlencoded pairs.
std::string form_encode(const QueryPairs& pairs);

// Whether `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);

// `bytes` as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace farvelund_sdk::client
