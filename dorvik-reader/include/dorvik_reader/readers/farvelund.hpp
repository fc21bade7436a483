#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorvik_reader/once_reader.hpp"

namespace dorvik_reader::readers::farvelund {

// A named dataset of the remote dataset service, fetched whole as an Arrow
// IPC stream on first use and cached for the reader's life.
class FarvelundReader final : public OnceReader {
 public:
  // A `dataset` that is empty or only white space is "Reader is void.".
  static Result<std::unique_ptr<FarvelundReader>> create(std::string base_url, std::string api_key,
                                                         std::string dataset);

  void set_max_batches(std::size_t max_batches) { max_batches_ = max_batches; }
  void set_latest(bool latest) { latest_ = latest; }

  Result<dorvik_dataframe::DataFrame> read() override;
  Result<SchemaPtr> schema() const override;
  Result<void> read_stream(const BatchCallback& callback) override;

  // The fetched batches (fetching them on first use).
  Result<std::vector<RecordBatchPtr>> batches_cached() const;

  const std::string& base_url() const { return base_url_; }
  const std::string& dataset() const { return dataset_; }
  std::optional<std::size_t> max_batches() const { return max_batches_; }
  std::optional<bool> latest() const { return latest_; }

 private:
  FarvelundReader(std::string base_url, std::string api_key, std::string dataset)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), dataset_(std::move(dataset)) {}

  std::string base_url_;
  std::string api_key_;
  std::string dataset_;
  std::optional<std::size_t> max_batches_;
  std::optional<bool> latest_;
  mutable std::mutex cache_mu_;
  mutable bool poisoned_ = false;
  mutable std::optional<std::vector<RecordBatchPtr>> cache_;
};

}  // namespace dorvik_reader::readers::farvelund

namespace dorvik_reader {
using readers::farvelund::FarvelundReader;
}
