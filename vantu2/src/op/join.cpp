#include "vantu2/op/join.hpp"

#include <fmt/format.h>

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

}  // namespace

Result<std::optional<BatchList>> JoinBatchOp::consume(const pipeline::RuntimeDB& db) {
  mirror_history(db, left_, left_batches_);
  mirror_history(db, right_, right_batches_);
  mirror_history(db, left_on_, left_on_batches_);
  mirror_history(db, right_on_, right_on_batches_);
  if (left_batches_.empty() || right_batches_.empty()) return std::optional<BatchList>();
  if (kind_ != JoinKind::Inner) return std::optional<BatchList>();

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
