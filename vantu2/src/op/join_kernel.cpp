#include "vantu2/op/join_kernel.hpp"

#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/compute/api_vector.h>
#include <arrow/util/bit_util.h>
#include <fmt/format.h>

#include "vantu2/op/key_rows.hpp"
#include "vantu2/op/merge.hpp"
#include "vantu2/op/row_index.hpp"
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

Result<std::shared_ptr<arrow::Buffer>> allocate(std::int64_t bytes) {
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> buffer, arrow::AllocateBuffer(bytes));
  return buffer;
}

// The parts' pairs one part after the other. Empty parts (a run of left rows
// without matches) add nothing; no copy ever reads an empty part's storage.
Result<JoinIndices> concat_pairs(const std::vector<Pairs>& parts) {
  std::vector<std::int64_t> starts;
  starts.reserve(parts.size());
  std::int64_t total = 0;
  bool any_null = false;
  for (const auto& p : parts) {
    starts.push_back(total);
    total += static_cast<std::int64_t>(p.left.size());
    for (auto v : p.right_valid) any_null |= v == 0;
  }
  const auto bytes = total * static_cast<std::int64_t>(sizeof(std::uint32_t));
  DORVIK_ASSIGN_OR_RETURN(auto left, allocate(bytes));
  DORVIK_ASSIGN_OR_RETURN(auto right, allocate(bytes));
  std::shared_ptr<arrow::Buffer> validity;
  if (any_null) {
    DORVIK_ASSIGN_OR_RETURN(validity, allocate(arrow::bit_util::BytesForBits(total)));
  }
  auto* left_out = reinterpret_cast<std::uint32_t*>(left->mutable_data());
  auto* right_out = reinterpret_cast<std::uint32_t*>(right->mutable_data());
  std::int64_t nulls = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.left.empty()) continue;
    std::copy(p.left.begin(), p.left.end(), left_out + starts[i]);
    std::copy(p.right.begin(), p.right.end(), right_out + starts[i]);
    if (validity) {
      for (std::size_t k = 0; k < p.right_valid.size(); ++k) {
        const bool valid = p.right_valid[k] != 0;
        arrow::bit_util::SetBitTo(validity->mutable_data(), starts[i] + static_cast<std::int64_t>(k), valid);
        nulls += valid ? 0 : 1;
      }
    }
  }
  JoinIndices out;
  out.left = std::make_shared<arrow::UInt32Array>(total, std::move(left));
  out.right = std::make_shared<arrow::UInt32Array>(total, std::move(right), std::move(validity), nulls);
  return out;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> merge_batches(
    std::string_view label, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return fail(Error::reader(fmt::format("join `{}` produced no record batches", label)));
  return merge::concat_batches(batches);
}

namespace {

// Pairs of left rows [begin, end) from a probe that walks each left row's
// matches in ascending right-row order.
template <class Matches>
Pairs probe_run(std::size_t begin, std::size_t end, bool left_outer, Matches&& matches) {
  Pairs pairs;
  for (std::size_t i = begin; i < end; ++i) {
    const auto row = static_cast<std::uint32_t>(i);
    bool any = false;
    matches(i, [&](std::uint32_t j) {
      any = true;
      pairs.left.push_back(row);
      pairs.right.push_back(j);
      pairs.right_valid.push_back(1);
    });
    if (!any && left_outer) {
      pairs.left.push_back(row);
      pairs.right.push_back(0);
      pairs.right_valid.push_back(0);
    }
  }
  return pairs;
}

}  // namespace

Result<JoinIndices> equality_join_indices(const arrow::RecordBatch& left_on, const arrow::RecordBatch& right_on,
                                          bool left_outer) {
  const auto left_rows = static_cast<std::size_t>(left_on.num_rows());
  const auto right_rows = static_cast<std::size_t>(right_on.num_rows());
  DORVIK_TRY(merge::check_row_count(kLabel, left_rows));
  DORVIK_TRY(merge::check_row_count(kLabel, right_rows));

  // Key types are checked as the row key checks them: the right side's when
  // it has rows, the left side's when it has rows to probe.
  std::optional<rowkey::KeyEncoder> right_encoder;
  if (right_rows > 0) {
    DORVIK_ASSIGN_OR_RETURN(right_encoder, rowkey::KeyEncoder::make(kLabel, right_on));
  }
  if (left_rows == 0) return concat_pairs({});
  DORVIK_ASSIGN_OR_RETURN(const auto left_encoder, rowkey::KeyEncoder::make(kLabel, left_on));

  if (auto typed = key_rows::KeyRows::make_pair(left_on.columns(), left_rows, right_on.columns(), right_rows)) {
    // Build: right rows by typed key; probe on the pool.
    row_index::RowIndex index;
    const auto right_keys = std::make_shared<const key_rows::KeyRows>(std::move(typed->second));
    index.add(right_keys);
    const auto& left_keys = typed->first;
    auto parts = pool::parallel_map_chunks(left_rows, kProbeGrain, [&](std::size_t begin, std::size_t end) {
      return probe_run(begin, end, left_outer, [&](std::size_t i, auto&& emit) {
        for (auto j = index.find(left_keys, i); j != row_index::RowIndex::kEnd; j = index.next(j)) emit(j);
      });
    });
    return concat_pairs(parts);
  }

  // Build: right rows by key text. Each key holds the first and last row of
  // its chain; `next` links the rows of one key in ascending order.
  struct Chain {
    std::uint32_t first;
    std::uint32_t last;
  };
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  absl::flat_hash_map<std::string, Chain> table;
  std::vector<std::uint32_t> next(right_rows, kEnd);
  if (right_rows > 0) {
    table.reserve(right_rows);
    std::string key;
    for (std::size_t j = 0; j < right_rows; ++j) {
      key.clear();
      right_encoder->append_key(j, key);
      const auto row = static_cast<std::uint32_t>(j);
      auto [it, inserted] = table.try_emplace(key, Chain{row, row});
      if (!inserted) {
        next[it->second.last] = row;
        it->second.last = row;
      }
    }
  }
  // Probe: runs of left rows on the pool, collected in left-row order.
  auto parts = pool::parallel_map_chunks(left_rows, kProbeGrain, [&](std::size_t begin, std::size_t end) {
    std::string key;
    return probe_run(begin, end, left_outer, [&](std::size_t i, auto&& emit) {
      key.clear();
      left_encoder.append_key(i, key);
      auto it = table.find(key);
      if (it == table.end()) return;
      for (std::uint32_t j = it->second.first; j != kEnd; j = next[j]) emit(j);
    });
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

  return joined_batch(left, right, indices, kind);
}

Result<std::shared_ptr<arrow::RecordBatch>> joined_batch(const arrow::RecordBatch& left,
                                                         const arrow::RecordBatch& right, const JoinIndices& indices,
                                                         JoinKind kind) {
  // Every kind but Inner may leave a left row without a right row.
  const bool right_nullable = kind != JoinKind::Inner;
  arrow::FieldVector fields = left.schema()->fields();
  for (const auto& field : right.schema()->fields()) {
    fields.push_back(right_nullable && !field->nullable() ? field->WithNullable(true) : field);
  }

  // Every output column is one gather; the columns are gathered on the pool.
  const int left_columns = left.num_columns();
  const auto columns_total = static_cast<std::size_t>(left_columns + right.num_columns());
  auto taken = pool::parallel_map(columns_total, [&](std::size_t c) -> Result<std::shared_ptr<arrow::Array>> {
    const bool is_left = static_cast<int>(c) < left_columns;
    const auto& column = is_left ? left.column(static_cast<int>(c)) : right.column(static_cast<int>(c) - left_columns);
    return merge::gather(*column, is_left ? *indices.left : *indices.right);
  });
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(columns_total);
  for (auto& c : taken) {
    if (!c) return std::unexpected(std::move(c).error());
    columns.push_back(std::move(*c));
  }
  return merge::make_batch(arrow::schema(std::move(fields)), indices.left->length(), std::move(columns));
}

}  // namespace vantu2::op::join
