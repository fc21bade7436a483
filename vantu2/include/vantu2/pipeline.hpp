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

  // The batch the op offers its consumers in a pass in which `consume`
  // produced nothing, without adding it to the history again; null for none.
  virtual BatchPtr standing_batch() const { return nullptr; }
};

using StatefulBatchOpPtr = std::unique_ptr<StatefulBatchOp>;

// A program compiled into operator states.
struct Artifact {
  // Builds one state for each op that the outputs (every `Output` of the
  // pool), or the root when there is none, need, in pool order.
  static Result<Artifact> compile(vantu_frontend::frontend::program::Program program);

  vantu_frontend::frontend::program::Program program;
  std::vector<StatefulBatchOpPtr> ops;
  // Output name to the pool index of the op it names.
  std::map<std::string, std::size_t> outputs;
};

}  // namespace vantu2::pipeline
