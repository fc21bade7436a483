#pragma once

// Binds readers to program inputs and runs programs over them: the reader at
// position i of a OnceFrame feeds program input i.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/record_batch.h>

#include "dorvik_error/error.hpp"
#include "dorvik_reader/once_reader.hpp"
#include "dorvik_schema/schema.hpp"
#include "vantu2/runtime.hpp"
#include "vantu_frontend/frontend/program.hpp"

namespace dorvik_interface_onceframe {

using dorvik_error::Result;
using dorvik_reader::OnceReader;
using dorvik_reader::OnceReaderPtr;
using vantu2::runtime::OutputValue;
using vantu2::runtime::Outputs;

// Old column name to new column name.
using RenameMap = std::unordered_map<std::string, std::string>;

// The outputs of one realize call, by name in byte order.
class RealizedOnceFrame {
 public:
  explicit RealizedOnceFrame(Outputs outputs) : outputs_(std::move(outputs)) {}

  const Outputs& outputs() const { return outputs_; }

  // Every output as a framed table (grouped outputs group by group). A table
  // that cannot be formatted is an invariant failure.
  std::string display() const;

 private:
  Outputs outputs_;
};

class OnceFrame {
 public:
  // A OnceFrame whose reader 0 is `reader`.
  static OnceFrame create(OnceReaderPtr reader);

  // Appends `reader` at the next index.
  OnceFrame with_reader(OnceReaderPtr reader) &&;
  void add_reader(OnceReaderPtr reader);

  std::size_t reader_count() const { return readers_.size(); }

  // The schema of reader `index` (0 when absent); "Reader is void." for an
  // index that is not bound.
  Result<dorvik_schema::Schema> schema(std::optional<std::size_t> index = std::nullopt) const;
  // The fields named by `columns`, in that order, from reader `index`.
  Result<dorvik_schema::Schema> schema_of_columns(const std::vector<std::string>& columns,
                                                  std::optional<std::size_t> index = std::nullopt) const;
  // "OnceFrame {\n  name type?\n  ...\n}" or "OnceFrame {}".
  Result<std::string> describe(std::optional<std::size_t> index = std::nullopt) const;

  // Compiles `program`, streams every reader's batches through the runtime
  // in reader order (renaming reader i's columns by rename[i] when given and
  // not empty, which first drops its rows with nulls), finalizes and
  // collects the outputs. One-column tables take their output's name.
  Result<RealizedOnceFrame> realize(vantu_frontend::frontend::program::Program program,
                                    const std::optional<std::vector<RenameMap>>& rename = std::nullopt);

 private:
  std::vector<OnceReaderPtr> readers_;
};

// A one-column table output under the output's name; anything else unchanged.
OutputValue rename_output_value(const std::string& name, OutputValue value);

// The table text of one batch: a bordered grid of the column names and the
// cell texts (the empty text for nulls), no newline after the last line.
Result<std::string> table_text(const arrow::RecordBatch& batch);

namespace realize {

// Streams one reader's batches into `runtime` as program input `index`, with
// the per-batch and per-reader log lines. A reader that delivers no batch
// fails with "reader `{index}` produced no record batches".
Result<void> stream_input_batches(vantu2::runtime::Runtime& runtime, OnceReader& reader, std::size_t index,
                                  const RenameMap* map);

}  // namespace realize

}  // namespace dorvik_interface_onceframe
