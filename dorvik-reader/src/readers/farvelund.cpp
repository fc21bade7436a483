/*
 * Reads a named dataset from a remote service through its client and hands the record batches on.
 * The batches are fetched once, on first need, and cached under a mutex; schema takes the first
 * cached batch's schema, and read_stream passes each batch to the callback. An exception during
 * the fetch poisons the reader, and every later call then fails.
 */
#include "dorvik_reader/readers/farvelund.hpp"

#include <fmt/format.h>

#include "dorvik_reader/readers/stream.hpp"
#include "farvelund_sdk/client.hpp"

namespace dorvik_reader::readers::farvelund {

using dorvik_error::fail;
namespace sdk = farvelund_sdk;

namespace {

Error client_error(const sdk::error::Error& e) {
  return Error::reader(fmt::format("farvelund error: {}", e.to_string()));
}

}  // namespace

Result<std::unique_ptr<FarvelundReader>> FarvelundReader::create(std::string base_url, std::string api_key,
                                                                 std::string dataset) {
  // A blank dataset name is refused before the reader exists.
  if (sdk::client::is_blank(dataset)) return fail(Error::reader_is_void());
  return std::unique_ptr<FarvelundReader>(
      new FarvelundReader(std::move(base_url), std::move(api_key), std::move(dataset)));
}

Result<std::vector<RecordBatchPtr>> FarvelundReader::batches_cached() const {
  std::lock_guard lock(cache_mu_);
  // Once a fetch has thrown, the cache may be in any state, so every call refuses.
  if (poisoned_) return fail(Error::poisoned_lock());
  // Returns a copy of the cached vector; callers may move out of it freely.
  if (cache_) return *cache_;
  try {
    // The fetch runs on the calling thread while the cache is held, so a
    // second caller waits and is then served from the cache.
    auto client = sdk::client::Client::create(base_url_, api_key_);
    if (!client) return fail(client_error(client.error()));
    sdk::datasets::read::DatasetIpcReadQuery query{.max_batches = max_batches_, .latest = latest_};
    auto batches = client->dataset_ipc(dataset_, query);
    if (!batches) return fail(client_error(batches.error()));
    // An empty result is refused, so the cache never holds an empty vector and schema's front()
    // has a batch to read.
    if (batches->empty()) return fail(Error::reader_is_void());
    cache_ = std::move(*batches);
    return *cache_;
  } catch (...) {
    poisoned_ = true;  // an invariant failure while the cache was held
    throw;
  }
}

Result<SchemaPtr> FarvelundReader::schema() const {
  DORVIK_ASSIGN_OR_RETURN(auto batches, batches_cached());
  return batches.front()->schema();
}

Result<void> FarvelundReader::read_stream(const BatchCallback& callback) {
  DORVIK_ASSIGN_OR_RETURN(auto batches, batches_cached());
  std::size_t counter = 0;
  for (auto& batch : batches) {
    log_batch("farvelund", counter, *batch);
    // Moving from the local copy leaves the cache intact for later calls; counter numbers the
    // batches for the log.
    DORVIK_TRY(callback(std::move(batch)));
    ++counter;
  }
  return {};
}

Result<dorvik_dataframe::DataFrame> FarvelundReader::read() { return dataframe_from_stream(*this); }

}  // namespace dorvik_reader::readers::farvelund
