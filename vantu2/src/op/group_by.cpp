/*
 * Groups the rows of a values batch by a keys batch and records the grouping in schema metadata.
 * consume only buffers pairs of latest batches. finalize merges them and calls grouped_batch,
 * which reorders the values so each group's rows are contiguous. grouped_batch also stores each
 * group's key text and row count as JSON arrays under two metadata keys. split_grouped_output
 * reads those arrays back and slices the batch into one batch per key, so both functions rely on
 * that format and on groups lying one after another in array order.
 */
#include "vantu2/op/group_by.hpp"

#include <exception>
#include <vector>

#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantu2/op/merge.hpp"

namespace vantu2::op::group_by {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

namespace {

constexpr std::string_view kLabel = "group_by";

// A dump error, such as a key text that is not valid UTF-8, becomes a JSON error instead of an
// exception.
Result<std::string> keys_json(const std::vector<std::string>& key_texts) {
  try {
    return nlohmann::json(key_texts).dump();
  } catch (const std::exception& e) {
    return fail(Error::json(e.what()));
  }
}

std::string lengths_json(const std::vector<std::uint32_t>& lengths) { return nlohmann::json(lengths).dump(); }

}  // namespace

// A pair is buffered only when both sides have a batch in this call, so the two lists always stay
// the same length; output waits for finalize.
Result<std::optional<BatchList>> GroupByBatchOp::consume(const pipeline::RuntimeDB& db) {
  const auto& keys = db.latest(keys_);
  const auto& values = db.latest(values_);
  if (keys && values) {
    pending_keys_.push_back(keys);
    pending_values_.push_back(values);
  }
  return std::optional<BatchList>();
}

// With nothing buffered this returns an empty list rather than an empty batch.
Result<BatchList> GroupByBatchOp::finalize() {
  DORVIK_ASSIGN_OR_RETURN(auto merged, group_common::merge_pending_batches(kLabel, pending_keys_, pending_values_));
  if (!merged) return BatchList{};
  DORVIK_ASSIGN_OR_RETURN(auto batch, grouped_batch(kLabel, *merged->first, *merged->second));
  return BatchList{std::move(batch)};
}

Result<std::shared_ptr<arrow::RecordBatch>> grouped_batch(std::string_view label, const arrow::RecordBatch& keys,
                                                          const arrow::RecordBatch& values) {
  // Rows per group are not needed here, only take indices, lengths and key texts.
  DORVIK_ASSIGN_OR_RETURN(const auto grouped, group_common::group_rows(label, keys, values, /*with_rows=*/false));
  DORVIK_ASSIGN_OR_RETURN(auto columns, merge::take_columns(values, *grouped.take_indices));

  // The input metadata is copied and left as it was; Set replaces any group keys the copy already
  // held.
  const auto& input_metadata = values.schema()->metadata();
  auto metadata = input_metadata ? input_metadata->Copy() : std::make_shared<arrow::KeyValueMetadata>();
  DORVIK_ASSIGN_OR_RETURN(auto keys_text, keys_json(grouped.key_texts));
  DORVIK_ARROW_TRY(metadata->Set(std::string(kGroupKeysKey), std::move(keys_text)));
  DORVIK_ARROW_TRY(metadata->Set(std::string(kGroupLengthsKey), lengths_json(grouped.lengths)));

  auto schema = arrow::schema(values.schema()->fields(), std::move(metadata));
  // The row count is unchanged because take_columns only reorders rows.
  return merge::make_batch(std::move(schema), values.num_rows(), std::move(columns));
}

Result<std::map<std::string, std::shared_ptr<arrow::RecordBatch>>> split_grouped_output(
    const arrow::RecordBatch& batch) {
  const auto& metadata = batch.schema()->metadata();
  // A schema without metadata fails the same way as a missing key.
  const int keys_at = metadata ? metadata->FindKey(std::string(kGroupKeysKey)) : -1;
  if (keys_at < 0) return fail(Error::reader("group_by output missing group key metadata"));
  const int lengths_at = metadata->FindKey(std::string(kGroupLengthsKey));
  if (lengths_at < 0) return fail(Error::reader("group_by output missing group length metadata"));

  std::vector<std::string> keys;
  std::vector<std::uint64_t> lengths;
  try {
    const auto keys_json = nlohmann::json::parse(metadata->value(keys_at));
    if (!keys_json.is_array()) return fail(Error::json("group keys: expected a JSON array of strings"));
    for (const auto& k : keys_json) {
      if (!k.is_string()) return fail(Error::json("group keys: expected a JSON array of strings"));
      keys.push_back(k.get<std::string>());
    }
    const auto lengths_json = nlohmann::json::parse(metadata->value(lengths_at));
    if (!lengths_json.is_array()) return fail(Error::json("group lengths: expected a JSON array of unsigned integers"));
    for (const auto& n : lengths_json) {
      if (!n.is_number_unsigned()) {
        return fail(Error::json("group lengths: expected a JSON array of unsigned integers"));
      }
      lengths.push_back(n.get<std::uint64_t>());
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what()));
  }
  if (keys.size() != lengths.size()) {
    return fail(Error::reader(
        fmt::format("group_by metadata mismatch: keys={} lengths={}", keys.size(), lengths.size())));
  }

  // Built from the fields alone, so each returned piece carries no group metadata.
  auto schema = arrow::schema(batch.schema()->fields());
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  std::map<std::string, std::shared_ptr<arrow::RecordBatch>> out;
  std::uint64_t offset = 0;
  for (std::size_t g = 0; g < keys.size(); ++g) {
    // Compared against the remaining rows, which stays in range because offset never exceeds rows.
    // With rows = 10 and lengths [4, 7], group 1 needs 7 rows from row 4, but only 6 remain, so
    // the call fails.
    if (lengths[g] > rows - offset) {
      return fail(Error::reader(fmt::format(
          "group_by metadata lengths run past the end of the batch: group {} needs {} rows from row {} of {}", g,
          lengths[g], offset, rows)));
    }
    auto piece = batch.Slice(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(lengths[g]));
    // If a key occurs twice, the later slice replaces the earlier one in the map.
    DORVIK_ARROW_ASSIGN(out[keys[g]], piece->ReplaceSchema(schema));
    offset += lengths[g];
  }
  return out;
}

}  // namespace vantu2::op::group_by
