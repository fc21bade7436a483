#include "vantu2/op/join.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include "vantu2/op/merge.hpp"
#include "vantu2/op/row_index.hpp"
#include "vantu2/pool.hpp"
#include "vantu2/rowkey.hpp"

namespace vantu2::op::join {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;
using pipeline::BatchList;

namespace {

// Appends the entries of op's history that `mirror` does not hold yet.
void mirror_history(const pipeline::RuntimeDB& db, std::size_t op, BatchList& mirror) {
  const auto history = db.history(op);
  for (std::size_t i = mirror.size(); i < history.size(); ++i) mirror.push_back(history[i]);
}

// batches[begin, end) as a list.
BatchList range(const BatchList& batches, std::size_t begin, std::size_t end) {
  return BatchList(batches.begin() + static_cast<std::ptrdiff_t>(begin),
                   batches.begin() + static_cast<std::ptrdiff_t>(end));
}

// A key op that has fallen behind its side's value op cannot be lined up
// with the batches already joined.
Result<void> check_keeps_pace(std::string_view label, const BatchList& key_batches, std::size_t seen) {
  if (key_batches.size() < seen) {
    return fail(Error::reader(fmt::format("join `{}` has {} record batches but {} were already joined", label,
                                          key_batches.size(), seen)));
  }
  return {};
}

Result<std::shared_ptr<arrow::RecordBatch>> join_ranges(const BatchList& left, const BatchList& left_on,
                                                        const BatchList& right, const BatchList& right_on) {
  DORVIK_ASSIGN_OR_RETURN(auto l, merge_batches("left", left));
  DORVIK_ASSIGN_OR_RETURN(auto lo, merge_batches("left_on", left_on));
  DORVIK_ASSIGN_OR_RETURN(auto r, merge_batches("right", right));
  DORVIK_ASSIGN_OR_RETURN(auto ro, merge_batches("right_on", right_on));
  return join_batch(*l, *r, *lo, *ro, JoinKind::Inner);
}

// Whether each value batch has as many rows as its key batch.
bool rows_line_up(const BatchList& values, const BatchList& keys) {
  if (values.size() != keys.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]->num_rows() != keys[i]->num_rows()) return false;
  }
  return true;
}

std::size_t total_rows(const BatchList& batches) {
  std::size_t n = 0;
  for (const auto& b : batches) n += static_cast<std::size_t>(b->num_rows());
  return n;
}

// Key rows of one range of key batches; nothing where the text decides.
Result<std::optional<std::shared_ptr<const key_rows::KeyRows>>> range_keys(const BatchList& batches, std::size_t begin,
                                                                            std::size_t end) {
  using Out = std::optional<std::shared_ptr<const key_rows::KeyRows>>;
  DORVIK_ASSIGN_OR_RETURN(auto merged, merge_batches("keys", range(batches, begin, end)));
  // The row key's own checks: a type it refuses never takes this path.
  if (!rowkey::KeyEncoder::make("join", *merged)) return Out();
  auto keys = key_rows::KeyRows::make(merged->columns(), static_cast<std::size_t>(merged->num_rows()));
  if (!keys) return Out();
  return Out(std::make_shared<const key_rows::KeyRows>(std::move(*keys)));
}

}  // namespace

// The inner join's state across passes: hash indices of every left and
// right key row seen so far, and the value rows they number.
struct JoinBatchOp::Incremental {
  row_index::RowIndex left_index;
  row_index::RowIndex right_index;
  // The left value batches [0, left_batches) and the right ones
  // [0, right_batches) concatenated (null until needed).
  std::shared_ptr<arrow::RecordBatch> left_values;
  std::size_t left_batches = 0;
  std::shared_ptr<arrow::RecordBatch> right_values;
  std::size_t right_batches = 0;
  std::shared_ptr<const key_rows::KeyRows> sample_left;
  std::shared_ptr<const key_rows::KeyRows> sample_right;
};

JoinBatchOp::JoinBatchOp(std::size_t opref, const vantu_frontend::frontend::program::Join& op)
    : opref_(opref), left_(op.left), right_(op.right), left_on_(op.left_on), right_on_(op.right_on), kind_(op.kind) {}
JoinBatchOp::~JoinBatchOp() = default;
JoinBatchOp::JoinBatchOp(JoinBatchOp&&) noexcept = default;
JoinBatchOp& JoinBatchOp::operator=(JoinBatchOp&&) noexcept = default;

namespace {

// Extends `cached` (the concatenation of batches [0, have)) to [0, want).
Result<void> extend_values(std::shared_ptr<arrow::RecordBatch>& cached, std::size_t& have, const BatchList& batches,
                           std::size_t want) {
  if (have == want && cached) return {};
  BatchList parts;
  if (cached && have > 0) parts.push_back(cached);
  for (std::size_t i = cached ? have : 0; i < want; ++i) parts.push_back(batches[i]);
  DORVIK_ASSIGN_OR_RETURN(auto merged, merge::concat_batches(parts));
  // The first batch's schema, as a plain merge of [0, want) would give.
  if (merged->schema() != batches.front()->schema()) {
    DORVIK_ARROW_ASSIGN(merged, merged->ReplaceSchema(batches.front()->schema()));
  }
  cached = std::move(merged);
  have = want;
  return {};
}

// Sorts pairs packed as (left << 32 | right) into left-major order.
void sort_pairs(std::vector<std::uint64_t>& pairs) { tbb::parallel_sort(pairs.begin(), pairs.end()); }

Result<JoinIndices> unpack(const std::vector<std::uint64_t>& pairs) {
  arrow::UInt32Builder left;
  arrow::UInt32Builder right;
  DORVIK_ARROW_TRY(left.Resize(static_cast<std::int64_t>(pairs.size())));
  DORVIK_ARROW_TRY(right.Resize(static_cast<std::int64_t>(pairs.size())));
  for (const auto p : pairs) {
    left.UnsafeAppend(static_cast<std::uint32_t>(p >> 32));
    right.UnsafeAppend(static_cast<std::uint32_t>(p));
  }
  JoinIndices out;
  DORVIK_ARROW_TRY(left.Finish(&out.left));
  DORVIK_ARROW_TRY(right.Finish(&out.right));
  return out;
}

// Every match of a row of `probe` among the rows of `index`, as a pair of
// row numbers (left << 32 | right), in probe row order and, per probe row,
// in index row order. `kProbeIsLeft` says which side `probe` is.
template <bool kProbeIsLeft>
std::vector<std::uint64_t> probe_pairs(const row_index::RowIndex& index, const key_rows::KeyRows& probe) {
  auto parts = pool::parallel_map_chunks(probe.rows(), 4096, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> pairs;
    for (std::size_t p = begin; p < end; ++p) {
      for (auto m = index.find(probe, p); m != row_index::RowIndex::kEnd; m = index.next(m)) {
        pairs.push_back(kProbeIsLeft ? static_cast<std::uint64_t>(p) << 32 | m : static_cast<std::uint64_t>(m) << 32 | p);
      }
    }
    return pairs;
  });
  std::vector<std::uint64_t> pairs;
  for (auto& part : parts) pairs.insert(pairs.end(), part.begin(), part.end());
  return pairs;
}

}  // namespace

Result<std::optional<std::optional<BatchList>>> JoinBatchOp::consume_incremental() {
  using Out = std::optional<std::optional<BatchList>>;
  // Only where the pass-by-pass merges cannot fail: every key op in step
  // with its value op, every list of one layout, and row numbers in range.
  if (!rows_line_up(left_batches_, left_on_batches_) || !rows_line_up(right_batches_, right_on_batches_) ||
      !merge::batches_line_up(left_batches_) || !merge::batches_line_up(right_batches_) ||
      !merge::batches_line_up(left_on_batches_) || !merge::batches_line_up(right_on_batches_)) {
    return Out();
  }
  constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();
  if (total_rows(left_batches_) > kMaxRows || total_rows(right_batches_) > kMaxRows) return Out();

  const std::size_t ls = left_seen_, rs = right_seen_;
  const std::size_t L = left_batches_.size(), R = right_batches_.size();
  if (!incremental_) incremental_ = std::make_unique<Incremental>();
  auto& st = *incremental_;
  if (st.left_index.rows() != total_rows(range(left_batches_, 0, ls)) ||
      st.right_index.rows() != total_rows(range(right_batches_, 0, rs))) {
    return Out();
  }
  std::shared_ptr<const key_rows::KeyRows> new_left, new_right;
  if (L > ls) {
    DORVIK_ASSIGN_OR_RETURN(auto keys, range_keys(left_on_batches_, ls, L));
    if (!keys) return Out();
    new_left = *keys;
  }
  if (R > rs) {
    DORVIK_ASSIGN_OR_RETURN(auto keys, range_keys(right_on_batches_, rs, R));
    if (!keys) return Out();
    new_right = *keys;
  }
  // Both sides' key columns must compare by value pairwise.
  if (new_left) st.sample_left = new_left;
  if (new_right) st.sample_right = new_right;
  if (st.sample_left && st.sample_right && !st.sample_left->comparable(*st.sample_right)) return Out();

  BatchList results;
  // New left rows against every right row so far.
  if (L > ls) {
    if (new_right) st.right_index.add(new_right);
    DORVIK_TRY(extend_values(st.right_values, st.right_batches, right_batches_, R));
    DORVIK_ASSIGN_OR_RETURN(auto left_new, merge_batches("left", range(left_batches_, ls, L)));
    auto pairs = probe_pairs<true>(st.right_index, *new_left);
    DORVIK_ASSIGN_OR_RETURN(auto indices, unpack(pairs));
    DORVIK_ASSIGN_OR_RETURN(auto joined, joined_batch(*left_new, *st.right_values, indices, JoinKind::Inner));
    results.push_back(std::move(joined));
  } else if (new_right) {
    st.right_index.add(new_right);
  }
  // Left rows joined before against the new right rows: probe the left
  // index with each new right row, then put the pairs in left-major order.
  if (ls != 0 && R > rs) {
    DORVIK_TRY(extend_values(st.left_values, st.left_batches, left_batches_, ls));
    DORVIK_ASSIGN_OR_RETURN(auto right_new, merge_batches("right", range(right_batches_, rs, R)));
    auto pairs = probe_pairs<false>(st.left_index, *new_right);
    sort_pairs(pairs);
    DORVIK_ASSIGN_OR_RETURN(auto indices, unpack(pairs));
    DORVIK_ASSIGN_OR_RETURN(auto joined, joined_batch(*st.left_values, *right_new, indices, JoinKind::Inner));
    results.push_back(std::move(joined));
  }
  if (new_left) st.left_index.add(new_left);
  left_seen_ = L;
  right_seen_ = R;
  if (results.empty()) return Out(std::optional<BatchList>());
  return Out(std::optional<BatchList>(std::move(results)));
}

Result<std::optional<BatchList>> JoinBatchOp::consume(const pipeline::RuntimeDB& db) {
  mirror_history(db, left_, left_batches_);
  mirror_history(db, right_, right_batches_);
  mirror_history(db, left_on_, left_on_batches_);
  mirror_history(db, right_on_, right_on_batches_);
  if (left_batches_.empty() || right_batches_.empty()) return std::optional<BatchList>();
  if (kind_ != JoinKind::Inner) return std::optional<BatchList>();

  if (!incremental_off_) {
    DORVIK_ASSIGN_OR_RETURN(auto done, consume_incremental());
    if (done) return std::move(*done);
    // From here on every pass joins whole ranges again.
    incremental_off_ = true;
    incremental_.reset();
  }

  const std::size_t ls = left_seen_;
  const std::size_t rs = right_seen_;
  BatchList results;
  // New left rows against every right row so far.
  if (left_batches_.size() > ls) {
    DORVIK_TRY(check_keeps_pace("left_on", left_on_batches_, ls));
    DORVIK_ASSIGN_OR_RETURN(
        auto joined, join_ranges(range(left_batches_, ls, left_batches_.size()),
                                 range(left_on_batches_, ls, left_on_batches_.size()), right_batches_, right_on_batches_));
    results.push_back(std::move(joined));
  }
  // Left rows joined before against the new right rows.
  if (ls != 0 && right_batches_.size() > rs) {
    DORVIK_TRY(check_keeps_pace("left_on", left_on_batches_, ls));
    DORVIK_TRY(check_keeps_pace("right_on", right_on_batches_, rs));
    DORVIK_ASSIGN_OR_RETURN(auto joined, join_ranges(range(left_batches_, 0, ls), range(left_on_batches_, 0, ls),
                                                     range(right_batches_, rs, right_batches_.size()),
                                                     range(right_on_batches_, rs, right_on_batches_.size())));
    results.push_back(std::move(joined));
  }
  left_seen_ = left_batches_.size();
  right_seen_ = right_batches_.size();
  if (results.empty()) return std::optional<BatchList>();
  return std::optional<BatchList>(std::move(results));
}

Result<BatchList> JoinBatchOp::finalize() {
  if (kind_ == JoinKind::Inner) return BatchList{};
  if (left_batches_.empty()) return BatchList{};
  DORVIK_ASSIGN_OR_RETURN(auto l, merge_batches("left", left_batches_));
  DORVIK_ASSIGN_OR_RETURN(auto r, merge_batches("right", right_batches_));
  DORVIK_ASSIGN_OR_RETURN(auto lo, merge_batches("left_on", left_on_batches_));
  DORVIK_ASSIGN_OR_RETURN(auto ro, merge_batches("right_on", right_on_batches_));
  DORVIK_ASSIGN_OR_RETURN(auto joined, join_batch(*l, *r, *lo, *ro, kind_));
  return BatchList{std::move(joined)};
}

}  // namespace vantu2::op::join
