#pragma once

// The per-run store: the current input batch of each reader and, per op, its
// latest batch of the current pass and the history of every batch it produced.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <arrow/record_batch.h>

namespace vantu2::runtimedb {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using BatchList = std::vector<BatchPtr>;

struct Value {
  // The batches the op produced during the run, in order, less the first
  // `released` of them, which no consumer could read any more and were freed.
  BatchList batches;
  std::size_t released = 0;
  // The op's batch of the current pass (for a standing op, of the last pass
  // in which it computed); null when it has none.
  BatchPtr latest;
};

class RuntimeDB {
 public:
  RuntimeDB() = default;
  // `op_count` empty values and no input slot.
  explicit RuntimeDB(std::size_t op_count) : op_values(op_count) {}

  // Clears every input slot and fills slot `input` (extending the list).
  void set_input(std::size_t input, BatchPtr batch);
  // Appends `batches` to op's history; the last of them becomes its latest
  // batch (none when the list is empty).
  void write(std::size_t op, const BatchList& batches);
  // Sets op's latest batch without touching its history (null clears it).
  void set_latest(std::size_t op, BatchPtr batch);

  // Op's batch of this pass; null past the store or when it has none.
  const BatchPtr& latest(std::size_t op) const;
  // Op's history still held; empty past the store.
  std::span<const BatchPtr> history(std::size_t op) const;
  // How many of op's first history batches were freed (0 past the store):
  // history(op)[i] is the batch op produced as its (released(op) + i)-th.
  std::size_t released(std::size_t op) const;
  // How many batches op produced during the run, freed ones included.
  std::size_t produced(std::size_t op) const { return released(op) + history(op).size(); }
  // Frees op's history, keeping its latest batch.
  void release_history(std::size_t op);
  // Input slot `input`; null past the list or when not set in this pass.
  const BatchPtr& input(std::size_t input) const;

  std::vector<Value> op_values;
  std::vector<BatchPtr> inputs;
};

}  // namespace vantu2::runtimedb
