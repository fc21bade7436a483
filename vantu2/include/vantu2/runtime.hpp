#pragma once

// Runs a compiled program over record batches, pass by pass, and collects
// its named outputs.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
// A table is held as the pieces its op produced, in row order, checked at
// collection to concatenate under the first piece's schema (whose field names
// and metadata it carries); it is concatenated only on request.
class OutputValue {
 public:
  using Map = std::map<std::string, BatchPtr>;

  static OutputValue from_batch(BatchPtr batch) { return OutputValue(BatchList{std::move(batch)}); }
  // `chunks` must not be empty.
  static OutputValue from_chunks(BatchList chunks) { return OutputValue(std::move(chunks)); }
  static OutputValue from_map(Map map) { return OutputValue(std::move(map)); }

  bool is_batch() const { return std::holds_alternative<BatchList>(value_); }
  bool is_map() const { return std::holds_alternative<Map>(value_); }
  // The table's pieces, at least one.
  const BatchList& chunks() const { return std::get<BatchList>(value_); }
  // The table as one batch: its only piece, or the pieces concatenated.
  BatchPtr batch() const;
  const Map& map() const { return std::get<Map>(value_); }

 private:
  explicit OutputValue(std::variant<BatchList, Map> value) : value_(std::move(value)) {}
  std::variant<BatchList, Map> value_;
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
  Runtime(Artifact artifact, RuntimeDB db, std::size_t op_count)
      : artifact_(std::move(artifact)), db_(std::move(db)), fresh_(op_count, false) {}
  Artifact artifact_;
  RuntimeDB db_;
  // Per pool op: it produced at least one batch in the current pass.
  std::vector<bool> fresh_;
  bool first_pass_ = true;
};

// Succeeds when `batches` (at least one) would concatenate under the first
// one's schema; otherwise fails exactly as concatenating them would.
Result<void> check_concatenable(const BatchList& batches);

// One batch out of an output's history: none fails with "output `{}` produced
// no record batches"; several are concatenated under the first one's schema.
Result<BatchPtr> merge_output_batches(std::string_view name, const BatchList& batches);

}  // namespace vantu2::runtime
