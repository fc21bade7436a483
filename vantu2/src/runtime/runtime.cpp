#include "vantu2/runtime.hpp"

#include <variant>

#include <fmt/format.h>

#include "vantu2/batch.hpp"
#include "vantu2/op/factory.hpp"

namespace vantu2::runtime {

namespace program = vantu_frontend::frontend::program;
using dorvik_error::Error;
using dorvik_error::fail;

Result<Runtime> Runtime::create(Artifact artifact) {
  DORVIK_ASSIGN_OR_RETURN(const std::size_t op_count, artifact.program.len());
  return Runtime(std::move(artifact), RuntimeDB(op_count));
}

Result<void> Runtime::run_batch(std::size_t input, BatchPtr batch) {
  db_.set_input(input, std::move(batch));
  for (auto& state : artifact_.ops) {
    DORVIK_ASSIGN_OR_RETURN(auto produced, state->consume(db_));
    if (produced) {
      db_.write(state->opref(), *produced);
    } else {
      db_.set_latest(state->opref(), state->standing_batch());
    }
  }
  return {};
}

Result<void> Runtime::finalize() {
  for (auto& state : artifact_.ops) {
    DORVIK_ASSIGN_OR_RETURN(auto emitted, state->finalize());
    if (!emitted.empty()) db_.write(state->opref(), emitted);
  }
  return {};
}

Result<Outputs> Runtime::collect_output() {
  auto pool = artifact_.program.op_pool()->read();
  if (!pool) return fail(Error::poisoned_lock());
  const auto& ops = (*pool)->ops;

  Outputs outputs;
  for (const auto& [name, op] : artifact_.outputs) {
    const auto history = db_.history(op);
    if (history.empty()) return fail(Error::reader(fmt::format("output `{}` is blocking", name)));
    DORVIK_ASSIGN_OR_RETURN(auto merged, merge_output_batches(name, BatchList(history.begin(), history.end())));
    if (op < ops.size() && std::holds_alternative<program::GroupBy>(ops[op])) {
      DORVIK_ASSIGN_OR_RETURN(auto groups, op::factory::split_grouped_output(*merged));
      outputs.emplace(name, OutputValue::from_map(std::move(groups)));
    } else {
      outputs.emplace(name, OutputValue::from_batch(std::move(merged)));
    }
  }
  return outputs;
}

Result<BatchPtr> merge_output_batches(std::string_view name, const BatchList& batches) {
  if (batches.empty()) return fail(Error::reader(fmt::format("output `{}` produced no record batches", name)));
  return batch::concat_batches(batches);
}

}  // namespace vantu2::runtime
