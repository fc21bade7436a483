/*
 * Runs a compiled program batch by batch over a RuntimeDB and collects its named outputs.
 * run_batch stores the input, steps every op state in artifact order, skips standing ops with
 * nothing fresh to compute from, writes what each op produces, and then releases histories that no
 * later reader needs. finalize lets each state emit remaining batches after the last input.
 * collect_output reads the histories of the named outputs. It splits GroupBy outputs into
 * per-group maps and checks that every other output concatenates, so OutputValue::batch can merge
 * those pieces later.
 */
#include "vantu2/runtime.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "vantu2/batch.hpp"
#include "vantu2/op/factory.hpp"

namespace vantu2::runtime {

namespace program = vantu_frontend::frontend::program;
using dorvik_error::Error;
using dorvik_error::fail;

// A single piece is returned as is; otherwise the pieces are concatenated again on every call.
BatchPtr OutputValue::batch() const {
  const auto& pieces = chunks();
  if (pieces.size() == 1) return pieces.front();
  auto merged = batch::concat_batches(pieces);
  // Collection checked that the pieces concatenate.
  if (!merged) dorvik_error::panic("output pieces do not concatenate: " + merged.error().to_string());
  return std::move(*merged);
}

Result<Runtime> Runtime::create(Artifact artifact) {
  DORVIK_ASSIGN_OR_RETURN(const std::size_t op_count, artifact.program.len());
  return Runtime(std::move(artifact), RuntimeDB(op_count), op_count);
}

Result<void> Runtime::run_batch(std::size_t input, BatchPtr batch) {
  db_.set_input(input, std::move(batch));
  // Freshness covers only the current batch: an op is fresh if it produced a non-empty list during
  // this call.
  std::fill(fresh_.begin(), fresh_.end(), false);
  // Ops outside fresh_ count as not fresh.
  auto is_fresh = [this](std::size_t op) { return op < fresh_.size() && fresh_[op]; };
  for (std::size_t s = 0; s < artifact_.ops.size(); ++s) {
    auto& state = *artifact_.ops[s];
    const auto& plan = artifact_.plans[s];
    const std::size_t op = state.opref();
    // A standing op with operands {2, 5} is recomputed only if op 2 or op 5 produced rows in this
    // call; one with no operands computes on the first pass only.
    if (plan.standing) {
      // Nothing new to compute from: the latest result stands.
      const bool compute = plan.operands.empty() ? first_pass_
                                                 : std::any_of(plan.operands.begin(), plan.operands.end(), is_fresh);
      if (!compute) continue;
    }
    // consume reads its operands from db_, so the artifact order must place producers before their
    // consumers.
    DORVIK_ASSIGN_OR_RETURN(auto produced, state.consume(db_));
    if (produced) {
      db_.write(op, *produced);
      // An empty list is still written, which clears latest through write, but it does not make
      // the op fresh.
      if (!produced->empty() && op < fresh_.size()) fresh_[op] = true;
    } else {
      // Producing nothing leaves history intact and clears only the latest batch.
      db_.set_latest(op, nullptr);
    }
  }
  // Cleared after the whole pass, so every operand-less standing op has had its first run.
  first_pass_ = false;
  // What no consumer reads any more: every history but those of outputs and
  // of join operands (reductions have read what their operands added).
  for (const auto& state : artifact_.ops) {
    const std::size_t op = state->opref();
    // Ops past the end of keeps_history count as not kept and lose their history.
    if (op >= artifact_.keeps_history.size() || !artifact_.keeps_history[op]) db_.release_history(op);
  }
  return {};
}

Result<void> Runtime::finalize() {
  for (auto& state : artifact_.ops) {
    // States finalize in artifact order, and any emitted batches are appended to the op's history
    // like normal output.
    DORVIK_ASSIGN_OR_RETURN(auto emitted, state->finalize());
    if (!emitted.empty()) db_.write(state->opref(), emitted);
  }
  return {};
}

Result<Outputs> Runtime::collect_output() {
  // The op pool is read under its lock, and a poisoned lock becomes an error instead of a crash.
  auto pool = artifact_.program.op_pool()->read();
  if (!pool) return fail(Error::poisoned_lock());
  const auto& ops = (*pool)->ops;

  Outputs outputs;
  for (const auto& [name, op] : artifact_.outputs) {
    const auto history = db_.history(op);
    // An output with no history never produced a batch, for example because it waits on input that
    // never came.
    if (history.empty()) return fail(Error::reader(fmt::format("output `{}` is blocking", name)));
    BatchList pieces(history.begin(), history.end());
    // A GroupBy output is merged into one batch and split into groups; other outputs keep their
    // pieces for later concatenation.
    if (op < ops.size() && std::holds_alternative<program::GroupBy>(ops[op])) {
      DORVIK_ASSIGN_OR_RETURN(auto merged, merge_output_batches(name, pieces));
      DORVIK_ASSIGN_OR_RETURN(auto groups, op::factory::split_grouped_output(*merged));
      outputs.emplace(name, OutputValue::from_map(std::move(groups)));
    } else {
      DORVIK_TRY(check_concatenable(pieces));
      outputs.emplace(name, OutputValue::from_chunks(std::move(pieces)));
    }
  }
  return outputs;
}

// Zero or one batch always concatenates.
Result<void> check_concatenable(const BatchList& batches) {
  if (batches.size() <= 1) return {};
  const auto& first = *batches.front();
  const auto& schema = *first.schema();
  const int width = first.num_columns();
  bool fits = true;
  // A cheap pass over types, widths and nullability decides whether concatenation would pass,
  // without building any merged batch.
  for (std::size_t b = 0; b < batches.size() && fits; ++b) {
    const auto& piece = *batches[b];
    if (piece.num_columns() != width) {
      fits = false;
      break;
    }
    for (int i = 0; i < width; ++i) {
      const auto& column = *piece.column(i);
      if (!column.type()->Equals(*first.column(i)->type()) ||
          (!schema.field(i)->nullable() && column.null_count() > 0)) {
        fits = false;
        break;
      }
    }
  }
  if (fits) return {};
  // The concatenation's own failure, with its text.
  DORVIK_ASSIGN_OR_RETURN(auto merged, batch::concat_batches(batches));
  (void)merged;
  return {};
}

Result<BatchPtr> merge_output_batches(std::string_view name, const BatchList& batches) {
  // The empty case gets an error naming the output, rather than concat_batches' generic one.
  if (batches.empty()) return fail(Error::reader(fmt::format("output `{}` produced no record batches", name)));
  return batch::concat_batches(batches);
}

}  // namespace vantu2::runtime
