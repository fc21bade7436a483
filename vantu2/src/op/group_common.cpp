#include "vantu2/op/group_common.hpp"

#include <absl/container/flat_hash_map.h>
#include <arrow/builder.h>
#include <fmt/format.h>

#include "vantu2/op/merge.hpp"
#include "vantu2/rowkey.hpp"

namespace vantu2::op::group_common {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

Result<std::shared_ptr<arrow::RecordBatch>> merge_batches(std::string_view label, const BatchList& batches) {
  if (batches.empty()) return fail(Error::reader(fmt::format("{} requires at least one input batch", label)));
  return merge::concat_batches(batches);
}

Result<std::optional<std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>>>
merge_pending_batches(std::string_view label, BatchList& pending_keys, BatchList& pending_values) {
  using Pair = std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>;
  if (pending_keys.empty() && pending_values.empty()) return std::optional<Pair>();
  DORVIK_ASSIGN_OR_RETURN(auto keys, merge_batches(label, pending_keys));
  DORVIK_ASSIGN_OR_RETURN(auto values, merge_batches(label, pending_values));
  pending_keys.clear();
  pending_values.clear();
  return std::optional<Pair>(Pair(std::move(keys), std::move(values)));
}

namespace {

Result<std::shared_ptr<arrow::UInt32Array>> to_array(const std::vector<std::uint32_t>& values) {
  arrow::UInt32Builder builder;
  DORVIK_ARROW_TRY(builder.AppendValues(values));
  std::shared_ptr<arrow::UInt32Array> out;
  DORVIK_ARROW_TRY(builder.Finish(&out));
  return out;
}

}  // namespace

Result<GroupedRows> group_rows(std::string_view label, const arrow::RecordBatch& keys,
                               const arrow::RecordBatch& values) {
  if (keys.num_rows() != values.num_rows()) {
    return fail(Error::reader(fmt::format("{} requires matching row counts: keys={} values={}", label,
                                          keys.num_rows(), values.num_rows())));
  }
  const auto nrows = static_cast<std::size_t>(keys.num_rows());
  DORVIK_TRY(merge::check_row_count(label, nrows));

  GroupedRows grouped;
  std::vector<std::uint32_t> first_rows;
  if (nrows > 0) {
    DORVIK_ASSIGN_OR_RETURN(const auto encoder, rowkey::KeyEncoder::make(label, keys));
    absl::flat_hash_map<std::string, std::uint32_t> index_of;
    std::string key;
    for (std::size_t r = 0; r < nrows; ++r) {
      key.clear();
      encoder.append_key(r, key);
      const auto row = static_cast<std::uint32_t>(r);
      auto [it, inserted] = index_of.try_emplace(key, static_cast<std::uint32_t>(grouped.rows.size()));
      if (inserted) {
        grouped.key_texts.push_back(key);
        grouped.rows.push_back({row});
        first_rows.push_back(row);
      } else {
        grouped.rows[it->second].push_back(row);
      }
    }
  }
  std::vector<std::uint32_t> take;
  take.reserve(nrows);
  grouped.lengths.reserve(grouped.rows.size());
  for (const auto& rows : grouped.rows) {
    grouped.lengths.push_back(static_cast<std::uint32_t>(rows.size()));
    take.insert(take.end(), rows.begin(), rows.end());
  }
  DORVIK_ASSIGN_OR_RETURN(grouped.first_rows, to_array(first_rows));
  DORVIK_ASSIGN_OR_RETURN(grouped.take_indices, to_array(take));
  return grouped;
}

}  // namespace vantu2::op::group_common
