/*
 * Slices the latest batch of `on`. A negative bound counts from the end, both bounds clamp to [0,
 * rows], and an end before the start gives an empty slice. Example: with 10 rows, start -3 and end
 * 20 select rows 7 to 9.
 */
#include <algorithm>

#include "vantu2/op/row.hpp"

namespace vantu2::op::slice {

Result<std::optional<BatchList>> SliceBatchOp::consume(const RuntimeDB& db) {
  const BatchPtr& on = db.latest(on_);
  if (!on) return std::nullopt;
  const std::int64_t n = on->num_rows();
  auto clamp = [n](std::int64_t bound) -> std::int64_t {
    return bound < 0 ? std::max<std::int64_t>(n + bound, 0) : std::min(bound, n);
  };
  const std::int64_t start = clamp(start_.value_or(0));
  const std::int64_t end = end_ ? clamp(*end_) : n;
  return BatchList{on->Slice(start, std::max<std::int64_t>(end - start, 0))};
}

}  // namespace vantu2::op::slice
