#include "vantu2/op/group_common.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <fmt/format.h>

#include "vantu2/op/key_rows.hpp"
#include "vantu2/op/merge.hpp"
#include "vantu2/pool.hpp"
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
  // Both merges run on the pool; the keys' failure is reported first.
  auto merged = pool::parallel_map(2, [&](std::size_t i) {
    return merge_batches(label, i == 0 ? pending_keys : pending_values);
  });
  DORVIK_ASSIGN_OR_RETURN(auto keys, std::move(merged[0]));
  DORVIK_ASSIGN_OR_RETURN(auto values, std::move(merged[1]));
  pending_keys.clear();
  pending_values.clear();
  return std::optional<Pair>(Pair(std::move(keys), std::move(values)));
}

namespace {

Result<std::shared_ptr<arrow::UInt32Array>> to_array(std::vector<std::uint32_t> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> buffer,
                      arrow::AllocateBuffer(n * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  if (n > 0) std::memcpy(buffer->mutable_data(), values.data(), values.size() * sizeof(std::uint32_t));
  return std::make_shared<arrow::UInt32Array>(n, std::move(buffer));
}

// Rows per pool task while grouping: large enough that each task's own hash
// map pays for its merge.
std::size_t group_grain(std::size_t rows) {
  const std::size_t per_thread = rows / (pool::concurrency() * 2) + 1;
  return std::max<std::size_t>(std::size_t{1} << 16, per_thread);
}

struct RowHash {
  const key_rows::KeyRows* keys;
  std::size_t operator()(std::uint32_t row) const { return keys->hash(row); }
};
struct RowEq {
  const key_rows::KeyRows* keys;
  bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b || keys->equal(a, b); }
};
using RowMap = absl::flat_hash_map<std::uint32_t, std::uint32_t, RowHash, RowEq>;

// A group map of one kind of key: rows of a single fixed-width column by
// their code (nulls in a group of their own), other keys by row.
class FixedMap {
 public:
  explicit FixedMap(const key_rows::KeyRows& keys) : keys_(&keys) {}
  // The group of `row`, inserting `fresh` when the key is new.
  std::pair<std::uint32_t, bool> try_emplace(std::uint32_t row, std::uint32_t fresh) {
    if (!keys_->fixed_valid(row)) {
      if (null_group_ != kNone) return {null_group_, false};
      null_group_ = fresh;
      return {fresh, true};
    }
    auto [it, inserted] = map_.try_emplace(keys_->fixed_code(row), fresh);
    return {it->second, inserted};
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  const key_rows::KeyRows* keys_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> map_;
  std::uint32_t null_group_ = kNone;
};

class RowsMap {
 public:
  explicit RowsMap(const key_rows::KeyRows& keys) : map_(0, RowHash{&keys}, RowEq{&keys}) {}
  std::pair<std::uint32_t, bool> try_emplace(std::uint32_t row, std::uint32_t fresh) {
    auto [it, inserted] = map_.try_emplace(row, fresh);
    return {it->second, inserted};
  }

 private:
  RowMap map_;
};

// The group of every row and the first row of every group, groups in
// first-seen order, by typed key values. Runs of rows are grouped on the
// pool, each with its own map; the runs' groups are then merged in run order,
// which keeps the first-seen order of the whole input.
template <class Map>
void group_typed_with(const key_rows::KeyRows& keys, std::uint32_t* group_of,
                      std::vector<std::uint32_t>& first_rows) {
  const std::size_t n = keys.rows();
  const std::size_t grain = group_grain(n);
  const std::size_t chunks = pool::detail::chunk_count(n, grain);
  // Per run: the first row of each of its groups, in its first-seen order.
  std::vector<std::vector<std::uint32_t>> local_firsts(chunks);
  pool::run_chunks(chunks, [&](std::size_t c) {
    const std::size_t begin = c * grain;
    const std::size_t end = std::min(n, begin + grain);
    Map map(keys);
    auto& firsts = local_firsts[c];
    for (std::size_t r = begin; r < end; ++r) {
      const auto row = static_cast<std::uint32_t>(r);
      auto [group, inserted] = map.try_emplace(row, static_cast<std::uint32_t>(firsts.size()));
      if (inserted) firsts.push_back(row);
      group_of[r] = group;
    }
  });
  std::vector<std::vector<std::uint32_t>> global_of(chunks);
  Map global(keys);
  for (std::size_t c = 0; c < chunks; ++c) {
    global_of[c].reserve(local_firsts[c].size());
    for (const auto row : local_firsts[c]) {
      auto [group, inserted] = global.try_emplace(row, static_cast<std::uint32_t>(first_rows.size()));
      if (inserted) first_rows.push_back(row);
      global_of[c].push_back(group);
    }
  }
  pool::run_chunks(chunks, [&](std::size_t c) {
    const std::size_t begin = c * grain;
    const std::size_t end = std::min(n, begin + grain);
    const auto& to_global = global_of[c];
    for (std::size_t r = begin; r < end; ++r) group_of[r] = to_global[group_of[r]];
  });
}

void group_typed(const key_rows::KeyRows& keys, std::uint32_t* group_of, std::vector<std::uint32_t>& first_rows) {
  if (keys.single_fixed()) {
    group_typed_with<FixedMap>(keys, group_of, first_rows);
  } else {
    group_typed_with<RowsMap>(keys, group_of, first_rows);
  }
}

// The same by row-key text, for keys whose values the typed reading cannot
// compare the way their texts compare.
void group_by_text(const rowkey::KeyEncoder& encoder, std::size_t n, std::uint32_t* group_of,
                   std::vector<std::uint32_t>& first_rows) {
  absl::flat_hash_map<std::string, std::uint32_t> index_of;
  std::string key;
  for (std::size_t r = 0; r < n; ++r) {
    key.clear();
    encoder.append_key(r, key);
    const auto row = static_cast<std::uint32_t>(r);
    auto [it, inserted] = index_of.try_emplace(key, static_cast<std::uint32_t>(first_rows.size()));
    if (inserted) first_rows.push_back(row);
    group_of[r] = it->second;
  }
}

// The rows of all groups one group after the other, each group's rows
// ascending, and the length of each group.
void lay_out(const std::uint32_t* group_of, std::size_t n, std::size_t groups, std::uint32_t* take,
             std::vector<std::uint32_t>& lengths) {
  lengths.assign(groups, 0);
  const std::size_t grain = group_grain(n);
  const std::size_t chunks = pool::detail::chunk_count(n, grain);
  if (chunks > 1 && groups * chunks <= (std::size_t{1} << 22)) {
    // Few groups: every run counts its rows per group, then writes them at
    // the place the runs before it leave free.
    std::vector<std::vector<std::uint32_t>> counts(chunks);
    pool::run_chunks(chunks, [&](std::size_t c) {
      counts[c].assign(groups, 0);
      const std::size_t end = std::min(n, c * grain + grain);
      for (std::size_t r = c * grain; r < end; ++r) ++counts[c][group_of[r]];
    });
    std::vector<std::uint32_t> start(groups);
    std::uint32_t at = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      start[g] = at;
      for (std::size_t c = 0; c < chunks; ++c) {
        const auto k = counts[c][g];
        counts[c][g] = at;
        at += k;
      }
      lengths[g] = at - start[g];
    }
    pool::run_chunks(chunks, [&](std::size_t c) {
      auto& next = counts[c];
      const std::size_t end = std::min(n, c * grain + grain);
      for (std::size_t r = c * grain; r < end; ++r) take[next[group_of[r]]++] = static_cast<std::uint32_t>(r);
    });
    return;
  }
  for (std::size_t r = 0; r < n; ++r) ++lengths[group_of[r]];
  std::vector<std::uint32_t> next(groups);
  std::uint32_t at = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    next[g] = at;
    at += lengths[g];
  }
  for (std::size_t r = 0; r < n; ++r) take[next[group_of[r]]++] = static_cast<std::uint32_t>(r);
}

}  // namespace

Result<GroupedRows> group_rows(std::string_view label, const arrow::RecordBatch& keys,
                               const arrow::RecordBatch& values, bool with_rows) {
  if (keys.num_rows() != values.num_rows()) {
    return fail(Error::reader(fmt::format("{} requires matching row counts: keys={} values={}", label,
                                          keys.num_rows(), values.num_rows())));
  }
  const auto nrows = static_cast<std::size_t>(keys.num_rows());
  DORVIK_TRY(merge::check_row_count(label, nrows));

  GroupedRows grouped;
  std::vector<std::uint32_t> first_rows;
  // Left uninitialised: grouping writes every row's group.
  std::unique_ptr<std::uint32_t[]> group_of(new std::uint32_t[nrows > 0 ? nrows : 1]);
  std::optional<rowkey::KeyEncoder> encoder;
  if (nrows > 0) {
    DORVIK_ASSIGN_OR_RETURN(encoder, rowkey::KeyEncoder::make(label, keys));
    if (auto typed = key_rows::KeyRows::make(keys.columns(), nrows)) {
      group_typed(*typed, group_of.get(), first_rows);
    } else {
      group_by_text(*encoder, nrows, group_of.get(), first_rows);
    }
  }
  const std::size_t groups = first_rows.size();
  // The take indices are laid out in place in the buffer of their array.
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> take_buffer,
                      arrow::AllocateBuffer(static_cast<std::int64_t>(nrows * sizeof(std::uint32_t))));
  auto* take = reinterpret_cast<std::uint32_t*>(take_buffer->mutable_data());
  lay_out(group_of.get(), nrows, groups, take, grouped.lengths);
  group_of.reset();

  // Each group's key text, written once from its first row.
  grouped.key_texts.resize(groups);
  if (with_rows) grouped.rows.resize(groups);
  std::vector<std::size_t> offsets(groups);
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    offsets[g] = at;
    at += grouped.lengths[g];
  }
  const std::size_t text_grain = 256;
  pool::run_chunks(pool::detail::chunk_count(groups, text_grain), [&](std::size_t c) {
    const std::size_t end = std::min(groups, c * text_grain + text_grain);
    for (std::size_t g = c * text_grain; g < end; ++g) {
      grouped.key_texts[g] = encoder->key(first_rows[g]);
      if (!with_rows) continue;
      const auto* begin = take + offsets[g];
      grouped.rows[g].assign(begin, begin + grouped.lengths[g]);
    }
  });
  DORVIK_ASSIGN_OR_RETURN(grouped.first_rows, to_array(std::move(first_rows)));
  grouped.take_indices = std::make_shared<arrow::UInt32Array>(static_cast<std::int64_t>(nrows), std::move(take_buffer));
  return grouped;
}

}  // namespace vantu2::op::group_common
