#include "vantu2/op/join_kernel.hpp"

#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <arrow/builder.h>
#include <fmt/format.h>

#include "vantu2/op/merge.hpp"
#include "vantu2/pool.hpp"
#include "vantu2/rowkey.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace vantu2::op::join {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;
using vantu_frontend::frontend::type_name::type_name;

namespace {

constexpr std::string_view kLabel = "join";
// Left rows per pool task.
constexpr std::size_t kProbeGrain = 2048;
// Left rows per pool task in the as-of scan, which does a whole right-side
// pass per row.
constexpr std::size_t kScanGrain = 64;

// Index pairs of one run of left rows; `right_valid` is 0 for a null right row.
struct Pairs {
  std::vector<std::uint32_t> left;
  std::vector<std::uint32_t> right;
  std::vector<std::uint8_t> right_valid;
};

Result<JoinIndices> concat_pairs(const std::vector<Pairs>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.left.size();
  arrow::UInt32Builder left;
  arrow::UInt32Builder right;
  DORVIK_ARROW_TRY(left.Reserve(static_cast<std::int64_t>(total)));
  DORVIK_ARROW_TRY(right.Reserve(static_cast<std::int64_t>(total)));
  for (const auto& p : parts) {
    DORVIK_ARROW_TRY(left.AppendValues(p.left));
    DORVIK_ARROW_TRY(right.AppendValues(p.right.data(), static_cast<std::int64_t>(p.right.size()),
                                        p.right_valid.data()));
  }
  JoinIndices out;
  DORVIK_ARROW_TRY(left.Finish(&out.left));
  DORVIK_ARROW_TRY(right.Finish(&out.right));
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> merge_batches(
    std::string_view label, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return fail(Error::reader(fmt::format("join `{}` produced no record batches", label)));
  return merge::concat_batches(batches);
}

Result<JoinIndices> equality_join_indices(const arrow::RecordBatch& left_on, const arrow::RecordBatch& right_on,
                                          bool left_outer) {
  const auto left_rows = static_cast<std::size_t>(left_on.num_rows());
  const auto right_rows = static_cast<std::size_t>(right_on.num_rows());
  DORVIK_TRY(merge::check_row_count(kLabel, left_rows));
  DORVIK_TRY(merge::check_row_count(kLabel, right_rows));

  // Build: right rows by key. Each key holds the first and last row of its
  // chain; `next` links the rows of one key in ascending order.
  struct Chain {
    std::uint32_t first;
    std::uint32_t last;
  };
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  absl::flat_hash_map<std::string, Chain> table;
  std::vector<std::uint32_t> next(right_rows, kEnd);
  if (right_rows > 0) {
    DORVIK_ASSIGN_OR_RETURN(const auto encoder, rowkey::KeyEncoder::make(kLabel, right_on));
    table.reserve(right_rows);
    std::string key;
    for (std::size_t j = 0; j < right_rows; ++j) {
      key.clear();
      encoder.append_key(j, key);
      const auto row = static_cast<std::uint32_t>(j);
      auto [it, inserted] = table.try_emplace(key, Chain{row, row});
      if (!inserted) {
        next[it->second.last] = row;
        it->second.last = row;
      }
    }
  }
  if (left_rows == 0) return concat_pairs({});
  DORVIK_ASSIGN_OR_RETURN(const auto encoder, rowkey::KeyEncoder::make(kLabel, left_on));

  // Probe: runs of left rows on the pool, collected in left-row order.
  auto parts = pool::parallel_map_chunks(left_rows, kProbeGrain, [&](std::size_t begin, std::size_t end) {
    Pairs pairs;
    std::string key;
    for (std::size_t i = begin; i < end; ++i) {
      key.clear();
      encoder.append_key(i, key);
      const auto row = static_cast<std::uint32_t>(i);
      auto it = table.find(key);
      if (it != table.end()) {
        for (std::uint32_t j = it->second.first; j != kEnd; j = next[j]) {
          pairs.left.push_back(row);
          pairs.right.push_back(j);
          pairs.right_valid.push_back(1);
        }
      } else if (left_outer) {
        pairs.left.push_back(row);
        pairs.right.push_back(0);
        pairs.right_valid.push_back(0);
      }
    }
    return pairs;
  });
  return concat_pairs(parts);
}

Result<JoinIndices> asof_join_indices(const arrow::RecordBatch& left_on,
                                      const std::vector<std::shared_ptr<arrow::Array>>& right_key_columns,
                                      bool forward) {
  if (left_on.num_columns() != 1 || right_key_columns.size() != 1) {
    return fail(Error::reader("asof join currently requires a single join key column"));
  }
  const auto& left_key = left_on.column(0);
  const auto& right_key = right_key_columns.front();
  if (!left_key->type()->Equals(*right_key->type())) {
    return fail(Error::reader(fmt::format("asof join requires matching key dtypes: left={} right={}",
                                          type_name(*left_key->type()), type_name(*right_key->type()))));
  }
  const auto left_rows = static_cast<std::size_t>(left_key->length());
  const auto right_rows = static_cast<std::size_t>(right_key->length());
  DORVIK_TRY(merge::check_row_count(kLabel, left_rows));
  DORVIK_TRY(merge::check_row_count(kLabel, right_rows));

  // Comparisons happen only when both sides have rows; so do their failures.
  std::optional<rowkey::ScalarComparator> left_vs_right;
  std::optional<rowkey::ScalarComparator> right_vs_right;
  if (left_rows > 0 && right_rows > 0) {
    DORVIK_ASSIGN_OR_RETURN(auto lr, rowkey::ScalarComparator::make(kLabel, *left_key, *right_key));
    DORVIK_ASSIGN_OR_RETURN(auto rr, rowkey::ScalarComparator::make(kLabel, *right_key, *right_key));
    left_vs_right = lr;
    right_vs_right = rr;
  }

  auto parts = pool::parallel_map_chunks(left_rows, kScanGrain, [&](std::size_t begin, std::size_t end) {
    Pairs pairs;
    pairs.left.reserve(end - begin);
    pairs.right.reserve(end - begin);
    pairs.right_valid.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      std::optional<std::size_t> best;
      for (std::size_t j = 0; j < right_rows; ++j) {
        const auto c = left_vs_right->compare(i, j);
        if (forward) {
          // Candidate: the right key is at or above the left key.
          if (c > 0) continue;
          if (!best || right_vs_right->compare(j, *best) < 0) best = j;
        } else {
          // Candidate: the right key is at or below the left key.
          if (c < 0) continue;
          if (!best || right_vs_right->compare(j, *best) > 0) best = j;
        }
      }
      pairs.left.push_back(static_cast<std::uint32_t>(i));
      pairs.right.push_back(best ? static_cast<std::uint32_t>(*best) : 0);
      pairs.right_valid.push_back(best ? 1 : 0);
    }
    return pairs;
  });
  return concat_pairs(parts);
}

Result<std::shared_ptr<arrow::RecordBatch>> join_batch(const arrow::RecordBatch& left, const arrow::RecordBatch& right,
                                                       const arrow::RecordBatch& left_on,
                                                       const arrow::RecordBatch& right_on, JoinKind kind) {
  if (left.num_rows() != left_on.num_rows()) {
    return fail(Error::reader(fmt::format("{} join input requires matching row counts: batch={} on={}", "left",
                                          left.num_rows(), left_on.num_rows())));
  }
  if (right.num_rows() != right_on.num_rows()) {
    return fail(Error::reader(fmt::format("{} join input requires matching row counts: batch={} on={}", "right",
                                          right.num_rows(), right_on.num_rows())));
  }
  JoinIndices indices;
  switch (kind) {
    case JoinKind::Inner:
    case JoinKind::LeftOuter: {
      DORVIK_ASSIGN_OR_RETURN(indices, equality_join_indices(left_on, right_on, kind == JoinKind::LeftOuter));
      break;
    }
    case JoinKind::AsOfBackward:
    case JoinKind::AsOfForward: {
      DORVIK_ASSIGN_OR_RETURN(indices, asof_join_indices(left_on, right_on.columns(), kind == JoinKind::AsOfForward));
      break;
    }
  }

  // Every kind but Inner may leave a left row without a right row.
  const bool right_nullable = kind != JoinKind::Inner;
  arrow::FieldVector fields = left.schema()->fields();
  for (const auto& field : right.schema()->fields()) {
    fields.push_back(right_nullable && !field->nullable() ? field->WithNullable(true) : field);
  }

  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(fields.size());
  DORVIK_ASSIGN_OR_RETURN(auto left_columns, merge::take_columns(left, *indices.left));
  DORVIK_ASSIGN_OR_RETURN(auto right_columns, merge::take_columns(right, *indices.right));
  for (auto& c : left_columns) columns.push_back(std::move(c));
  for (auto& c : right_columns) columns.push_back(std::move(c));
  return merge::make_batch(arrow::schema(std::move(fields)), indices.left->length(), std::move(columns));
}

}  // namespace vantu2::op::join
