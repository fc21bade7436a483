/*
 * Projects columns out of a batch taken from either an upstream op's latest output or a program
 * input. The source is fixed at construction, and consume waits until that source has a batch. For
 * All it returns the batch unchanged. Otherwise it resolves positions by name or by index, in
 * selector order, and projects them. A missing name, an out-of-range index or a failed projection
 * panics rather than returning an error.
 */
#include <fmt/format.h>

#include "dorvik_error/panic.hpp"
#include "vantu2/op/row.hpp"

namespace vantu2::op::columns {

// When `on` is set it wins; op.index is used only when `on` is empty.
ColumnsBatchOp::ColumnsBatchOp(std::size_t opref, const program::Columns& op)
    : opref_(opref),
      source_(op.on ? Source{Source::Kind::Op, *op.on} : Source{Source::Kind::Input, op.index}),
      selector_(op.selector) {}

Result<std::optional<BatchList>> ColumnsBatchOp::consume(const RuntimeDB& db) {
  const BatchPtr& batch = source_.kind == Source::Kind::Op ? db.latest(source_.index) : db.input(source_.index);
  if (!batch) return std::nullopt;

  std::vector<int> positions;
  const char* how = nullptr;
  switch (selector_.tag) {
    case program::ColumnSelector::Tag::All:
      return BatchList{batch};
    case program::ColumnSelector::Tag::Names: {
      how = "name";
      const auto& fields = batch->schema()->fields();
      // Positions keep the selector's order and may repeat; a field name that occurs twice
      // resolves to its first match.
      for (const auto& name : selector_.names) {
        int found = -1;
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i]->name() == name) {
            found = static_cast<int>(i);
            break;
          }
        }
        if (found < 0) dorvik_error::panic(fmt::format("missing column `{}`", name));
        positions.push_back(found);
      }
      break;
    }
    case program::ColumnSelector::Tag::Indices: {
      how = "index";
      const auto width = static_cast<std::size_t>(batch->num_columns());
      for (std::size_t index : selector_.indices) {
        if (index >= width) {
          dorvik_error::panic(fmt::format("column index {} out of bounds for {} columns", index, width));
        }
        positions.push_back(static_cast<int>(index));
      }
      break;
    }
  }
  auto projected = batch->SelectColumns(positions);
  if (!projected.ok()) {
    dorvik_error::panic(fmt::format("failed to project columns by {}: {}", how, projected.status().message()));
  }
  return BatchList{std::move(projected).ValueUnsafe()};
}

}  // namespace vantu2::op::columns
