#pragma once

// Runs a compiled program over record batches, pass by pass, and collects
// its named outputs.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "vantu2/pipeline.hpp"
#include "vantu2/runtimedb.hpp"

namespace vantu2::runtime {

using dorvik_error::Result;
using pipeline::Artifact;
using runtimedb::BatchList;
using runtimedb::BatchPtr;
using runtimedb::RuntimeDB;

// One collected output: a table, or group key text to table (ordered byte-wise).
class OutputValue {
 public:
  using Map = std::map<std::string, BatchPtr>;

  static OutputValue from_batch(BatchPtr batch) { return OutputValue(std::move(batch)); }
  static OutputValue from_map(Map map) { return OutputValue(std::move(map)); }

  bool is_batch() const { return std::holds_alternative<BatchPtr>(value_); }
  bool is_map() const { return std::holds_alternative<Map>(value_); }
  const BatchPtr& batch() const { return std::get<BatchPtr>(value_); }
  const Map& map() const { return std::get<Map>(value_); }

 private:
  explicit OutputValue(std::variant<BatchPtr, Map> value) : value_(std::move(value)) {}
  std::variant<BatchPtr, Map> value_;
};

using Outputs = std::map<std::string, OutputValue>;

class Runtime {
 public:
  // A store with one empty value per pool op.
  static Result<Runtime> create(Artifact artifact);

  // One pass for one batch of program input `input`.
  Result<void> run_batch(std::size_t input, BatchPtr batch);
  // The end of the input: lets every state emit what it buffered.
  Result<void> finalize();
  // Every output, by name; grouped outputs split into key-to-table maps.
  Result<Outputs> collect_output();

  const Artifact& artifact() const { return artifact_; }
  const RuntimeDB& db() const { return db_; }

 private:
  Runtime(Artifact artifact, RuntimeDB db) : artifact_(std::move(artifact)), db_(std::move(db)) {}
  Artifact artifact_;
  RuntimeDB db_;
};

// One batch out of an output's history: none fails with "output `{}` produced
// no record batches"; several are concatenated under the first one's schema.
Result<BatchPtr> merge_output_batches(std::string_view name, const BatchList& batches);

}  // namespace vantu2::runtime
