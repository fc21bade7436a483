// Compile-time construction of the keyed operators and the split of grouped
// outputs.

#include <memory>

#include "vantu2/op/factory.hpp"
#include "vantu2/op/group_by.hpp"
#include "vantu2/op/group_reduce.hpp"
#include "vantu2/op/join.hpp"

namespace vantu2::op::factory {

// Each maker wraps its operator in a StatefulBatchOpPtr, passing opref and the program node's
// fields through unchanged.
Result<StatefulBatchOpPtr> make_join(std::size_t opref, const program::Join& op) {
  return std::make_unique<join::JoinBatchOp>(opref, op);
}

// The operator receives the node's key and value lists.
Result<StatefulBatchOpPtr> make_group_by(std::size_t opref, const program::GroupBy& op) {
  return std::make_unique<group_by::GroupByBatchOp>(opref, op.keys, op.values);
}

// Like group_by, but also receives the node's kinds.
Result<StatefulBatchOpPtr> make_group_reduce(std::size_t opref, const program::GroupReduce& op) {
  return std::make_unique<group_reduce::GroupReduceBatchOp>(opref, op.keys, op.values, op.kinds);
}

// Forwards to group_by's split, which produces the map from name to batch.
Result<std::map<std::string, std::shared_ptr<arrow::RecordBatch>>> split_grouped_output(
    const arrow::RecordBatch& batch) {
  return group_by::split_grouped_output(batch);
}

}  // namespace vantu2::op::factory
