/*
 * Compiles a program's op pool into an Artifact: one operator state and one Plan for each
 * reachable non-output op, a map from output names to ops, and per-op history flags. compile holds
 * the pool's read lock throughout and rejects ops that read a group_by. It then marks every op
 * reachable from the roots and works out row limits for order_by ops. Finally it builds the states
 * and plans in pool order, so the k-th state and the k-th plan describe the same op. Arrow's
 * compute functions are initialised once per process before any of this.
 */
#include "vantu2/pipeline.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <variant>

#include <arrow/compute/initialize.h>
#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "vantu2/op/factory.hpp"
#include "vantu2/op/order_by.hpp"
#include "vantu2/op/reduce.hpp"
#include "vantu2/op/row.hpp"

namespace vantu2::pipeline {

namespace program = vantu_frontend::frontend::program;
using dorvik_error::Error;
using dorvik_error::fail;

namespace {

void ensure_compute() {
  static std::once_flag once;
  // call_once runs the initialisation at most once across threads; its returned status is
  // discarded.
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

template <class State, class OpT>
Result<StatefulBatchOpPtr> make(std::size_t index, const OpT& op) {
  return std::make_unique<State>(index, op);
}

// Each op variant gets a branch, and the static_assert fails the build if a new alternative has
// none. compile skips outputs before calling this, so the panic branch is not reached from there.
Result<StatefulBatchOpPtr> make_state(std::size_t index, const program::Op& op) {
  return std::visit(
      [index](const auto& o) -> Result<StatefulBatchOpPtr> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, program::BinaryOp>) return op::factory::make_binary_op(index, o);
        else if constexpr (std::is_same_v<T, program::Reduce>) return make<op::reduce::ReduceBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::UnaryOp>) return op::factory::make_unary_op(index, o);
        else if constexpr (std::is_same_v<T, program::Filter>) return make<op::filter::FilterBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Where>) return make<op::where::WhereBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Columns>) return make<op::columns::ColumnsBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Slice>) return make<op::slice::SliceBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Constant>) return make<op::constant::ConstantBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Rolling>) return make<op::rolling::RollingBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::Concat>) return make<op::concat::ConcatBatchOp>(index, o);
        else if constexpr (std::is_same_v<T, program::GroupBy>) return op::factory::make_group_by(index, o);
        else if constexpr (std::is_same_v<T, program::GroupReduce>) return op::factory::make_group_reduce(index, o);
        else if constexpr (std::is_same_v<T, program::Join>) return op::factory::make_join(index, o);
        else if constexpr (std::is_same_v<T, program::OrderBy>) return make<op::order_by::OrderByBatchOp>(index, o);
        else {
          static_assert(std::is_same_v<T, program::Output>);
          dorvik_error::panic("an output op has no operator state");
        }
      },
      op);
}

}  // namespace

Result<Artifact> Artifact::compile(program::Program program) {
  ensure_compute();
  auto pool = program.op_pool()->read();
  // The read fails only when the pool's lock is poisoned; that is reported as an error.
  if (!pool) return fail(Error::poisoned_lock());
  const auto& ops = (*pool)->ops;

  // A group_by may feed outputs only, wherever it stands in the pool.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Outputs are skipped, so an output is the only kind of op allowed to read a group_by.
    if (std::holds_alternative<program::Output>(ops[i])) continue;
    for (std::size_t operand : program::operands(ops[i])) {
      // The bound is tested here because operand indexes are only verified later, during marking.
      if (operand < ops.size() && std::holds_alternative<program::GroupBy>(ops[operand])) {
        return fail(Error::reader(
            fmt::format("group_by output is terminal; op {} cannot consume grouped op {}", i, operand)));
      }
    }
  }

  // Every output of the pool is a root; without outputs, the program's root.
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (std::holds_alternative<program::Output>(ops[i])) roots.push_back(i);
  }
  if (roots.empty()) {
    if (!program.root()) return fail(Error::empty_program());
    // Without any output op, the program's root is the single root; a program with neither is an
    // empty-program error.
    roots.push_back(*program.root());
  }

  std::vector<bool> marked(ops.size(), false);
  std::vector<std::size_t> stack;
  for (std::size_t root : roots) {
    stack.push_back(root);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      // An index outside the pool is treated as a broken program and panics rather than returning
      // an error.
      if (i >= ops.size()) {
        dorvik_error::panic(fmt::format("op {} is outside a pool of {} ops", i, ops.size()));
      }
      // An op can be pushed more than once when several readers share it, so the mark check makes
      // each op expand only once.
      if (marked[i]) continue;
      marked[i] = true;
      for (std::size_t operand : program::operands(ops[i])) {
        if (operand >= ops.size()) {
          dorvik_error::panic(fmt::format("op {} reads op {} outside a pool of {} ops", i, operand, ops.size()));
        }
        if (!marked[operand]) stack.push_back(operand);
      }
    }
  }

  // An order_by whose every reader is a slice within [0, end] (end >= 0),
  // not an output: only its first rows up to the largest such end are ever
  // read, so only those are sorted out and emitted.
  std::vector<std::optional<std::size_t>> row_limit(ops.size());
  std::vector<bool> all_rows(ops.size(), false);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!marked[i]) continue;
    if (const auto* output = std::get_if<program::Output>(&ops[i])) {
      // An output reads every row of its target, so that target gets no row limit.
      all_rows[output->value] = true;
      continue;
    }
    const auto* slice = std::get_if<program::Slice>(&ops[i]);
    for (std::size_t operand : program::operands(ops[i])) {
      if (!std::holds_alternative<program::OrderBy>(ops[operand])) continue;
      // Example: readers slice(0,5) and slice(2,10) give a limit of 10. A reader with a negative
      // start or no end, or any reader that is not a slice, forces all rows.
      if (slice && slice->start.value_or(0) >= 0 && slice->end && *slice->end >= 0) {
        const auto end = static_cast<std::size_t>(*slice->end);
        row_limit[operand] = std::max(row_limit[operand].value_or(0), end);
      } else {
        all_rows[operand] = true;
      }
    }
  }

  std::vector<StatefulBatchOpPtr> states;
  std::map<std::string, std::size_t> outputs;
  std::vector<Plan> plans;
  std::vector<bool> standing(ops.size(), false);
  std::vector<bool> keeps_history(ops.size(), false);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!marked[i]) continue;
    if (const auto* output = std::get_if<program::Output>(&ops[i])) {
      outputs.insert_or_assign(output->name, output->value);
      // The target of every output keeps its full history.
      keeps_history[output->value] = true;
      continue;
    }
    Plan plan;
    plan.operands = program::operands(ops[i]);
    // Constants and reductions are standing. Any other op is standing only when it has operands
    // and all of them are standing. The standing flag of an operand later in the pool has not been
    // set yet, so it reads as false.
    if (std::holds_alternative<program::Constant>(ops[i]) || std::holds_alternative<program::Reduce>(ops[i])) {
      plan.standing = true;
    } else if (!plan.operands.empty()) {
      plan.standing = std::all_of(plan.operands.begin(), plan.operands.end(),
                                  [&](std::size_t operand) { return standing[operand]; });
    }
    standing[i] = plan.standing;
    if (std::holds_alternative<program::Join>(ops[i])) {
      // Join operands also keep their history.
      for (std::size_t operand : plan.operands) keeps_history[operand] = true;
    }
    DORVIK_ASSIGN_OR_RETURN(auto state, make_state(i, ops[i]));
    // row_limit is set only at indexes holding an OrderBy, so the cast matches the OrderByBatchOp
    // that make_state built. Any reader needing all rows cancels the limit.
    if (row_limit[i] && !all_rows[i]) static_cast<op::order_by::OrderByBatchOp&>(*state).set_limit(*row_limit[i]);
    states.push_back(std::move(state));
    plans.push_back(std::move(plan));
  }
  // The read lock is released here, before the program is moved into the Artifact.
  pool.reset();
  return Artifact{std::move(program), std::move(states), std::move(outputs), std::move(plans),
                  std::move(keeps_history)};
}

}  // namespace vantu2::pipeline
