/*
 * Holds the runtime's data: the current input batches and, for each op, its latest batch, its
 * accumulated history and a count of released batches. Vectors grow on demand when a write names
 * an index past their end. Reads of indices never written return kNone, an empty span or zero.
 */
#include "vantu2/runtimedb.hpp"

namespace vantu2::runtimedb {

namespace {
// Static, so the references returned for unknown indices stay valid after the call.
const BatchPtr kNone;
}

void RuntimeDB::set_input(std::size_t input, BatchPtr batch) {
  if (inputs.size() <= input) inputs.resize(input + 1);
  // Every other input slot is cleared, so only the input just set is present during a batch.
  for (auto& slot : inputs) slot.reset();
  inputs[input] = std::move(batch);
}

void RuntimeDB::write(std::size_t op, const BatchList& batches) {
  if (op_values.size() <= op) op_values.resize(op + 1);
  auto& value = op_values[op];
  // An empty list sets latest to null, while a non-empty one makes its last batch the latest.
  value.latest = batches.empty() ? nullptr : batches.back();
  value.batches.insert(value.batches.end(), batches.begin(), batches.end());
}

void RuntimeDB::set_latest(std::size_t op, BatchPtr batch) {
  if (op_values.size() <= op) op_values.resize(op + 1);
  op_values[op].latest = std::move(batch);
}

const BatchPtr& RuntimeDB::latest(std::size_t op) const {
  return op < op_values.size() ? op_values[op].latest : kNone;
}

std::span<const BatchPtr> RuntimeDB::history(std::size_t op) const {
  if (op >= op_values.size()) return {};
  return op_values[op].batches;
}

std::size_t RuntimeDB::released(std::size_t op) const {
  return op < op_values.size() ? op_values[op].released : 0;
}

void RuntimeDB::release_history(std::size_t op) {
  if (op >= op_values.size()) return;
  auto& value = op_values[op];
  // released keeps counting across calls: releasing 3 batches and then 2 more leaves it at 5.
  value.released += value.batches.size();
  value.batches.clear();
}

const BatchPtr& RuntimeDB::input(std::size_t input) const {
  return input < inputs.size() ? inputs[input] : kNone;
}

}  // namespace vantu2::runtimedb
