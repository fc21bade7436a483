#pragma once

// Operator states and the compiled form of a program.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu2/runtimedb.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace vantu2::pipeline {

using dorvik_error::Result;
using runtimedb::BatchList;
using runtimedb::BatchPtr;
using runtimedb::RuntimeDB;

// The state of one op during a run.
class StatefulBatchOp {
 public:
  virtual ~StatefulBatchOp() = default;

  // The pool index of the op this state was built for.
  virtual std::size_t opref() const = 0;

  // One pass: the batches the op produces, or nothing when it does not fire.
  // The batches are appended to the op's history and the last becomes its
  // latest batch for the ops after it in this pass.
  virtual Result<std::optional<BatchList>> consume(const RuntimeDB& db) = 0;

  // The end of the input: what the op still has to emit (reaches outputs only).
  virtual Result<BatchList> finalize() { return BatchList{}; }
};

using StatefulBatchOpPtr = std::unique_ptr<StatefulBatchOp>;

// A program compiled into operator states.
struct Artifact {
  // Builds one state for each op that the outputs (every `Output` of the
  // pool), or the root when there is none, need, in pool order.
  static Result<Artifact> compile(vantu_frontend::frontend::program::Program program);

  // How the runtime drives one state, beside it in `plans`.
  struct Plan {
    // The pool indices the op reads, in operand order.
    std::vector<std::size_t> operands;
    // Constants, reductions, and ops all of whose operands are standing.
    // A standing op computes only in a pass in which one of its operands is
    // new (a constant: in the first pass) and offers its latest result in
    // every other pass.
    bool standing = false;
  };

  vantu_frontend::frontend::program::Program program;
  std::vector<StatefulBatchOpPtr> ops;
  // Output name to the pool index of the op it names.
  std::map<std::string, std::size_t> outputs;
  std::vector<Plan> plans;
  // Per pool op: whether its whole history must last the run, because an
  // output names it or a join reads it. Every other history is freed after
  // each pass (reductions read only what their operand added in the pass).
  std::vector<bool> keeps_history;
};

}  // namespace vantu2::pipeline
