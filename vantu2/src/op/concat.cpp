/*
 * Concatenates the latest batches of the listed upstream ops, in list order, and yields nothing
 * until every listed op has a batch.
 */
#include "vantu2/batch.hpp"
#include "vantu2/op/row.hpp"

namespace vantu2::op::concat {

using dorvik_error::Error;
using dorvik_error::fail;

Result<std::optional<BatchList>> ConcatBatchOp::consume(const RuntimeDB& db) {
  BatchList batches;
  batches.reserve(who_.size());
  for (std::size_t op : who_) {
    const BatchPtr& batch = db.latest(op);
    if (!batch) return std::nullopt;
    batches.push_back(batch);
  }
  // With no listed ops the loop never waits, so the empty case is caught here.
  if (batches.empty()) return fail(Error::reader("concat requires at least one input"));
  DORVIK_ASSIGN_OR_RETURN(auto merged, batch::concat_batches(batches));
  return BatchList{std::move(merged)};
}

}  // namespace vantu2::op::concat
