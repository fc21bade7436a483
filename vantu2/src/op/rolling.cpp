/*
 * Emits every full window of n consecutive rows of the latest batch of `on` as slices.
 */
#include "vantu2/op/row.hpp"

namespace vantu2::op::rolling {

using dorvik_error::Error;
using dorvik_error::fail;

Result<std::optional<BatchList>> RollingBatchOp::consume(const RuntimeDB& db) {
  const BatchPtr& on = db.latest(on_);
  if (!on) return std::nullopt;
  if (n_ == 0) return fail(Error::reader("rolling requires n > 0"));
  const auto rows = static_cast<std::uint64_t>(on->num_rows());
  BatchList windows;
  // Too few rows gives an empty list, not nullopt. Example: 5 rows with n=3 give windows starting
  // at rows 0, 1 and 2.
  if (rows < n_) return windows;
  const auto n = static_cast<std::int64_t>(n_);
  windows.reserve(rows - n_ + 1);
  for (std::int64_t i = 0; i + n <= on->num_rows(); ++i) windows.push_back(on->Slice(i, n));
  return windows;
}

}  // namespace vantu2::op::rolling
