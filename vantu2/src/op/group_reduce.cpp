/*
 * Groups buffered key rows and reduces every value column within each group, one output batch per
 * finalize with a row per group. consume only buffers each pass's latest key and value batches;
 * finalize merges the keys, groups them, takes each group's first key row, then appends one column
 * per value column and reduce kind. When the value batches share one layout, their columns are
 * gathered from the buffered pieces instead of being merged first. aggregate splits the groups
 * into blocks of whole groups, runs the blocks on the pool and reassembles the results in group
 * order.
 */
#include "vantu2/op/group_reduce.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>

#include "vantu2/korvane_interop/reduce.hpp"
#include "vantu2/op/merge.hpp"
#include "vantu2/pool.hpp"

namespace vantu2::op::group_reduce {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

namespace {

// Label handed to the grouping and merge helpers of group_common.
constexpr std::string_view kLabel = "group_reduce";

}  // namespace

// Suffix used in reduced column names; "?" is returned only for a tag value outside the listed
// cases.
std::string_view kind_name(ReduceKind::Tag tag) {
  using T = ReduceKind::Tag;
  switch (tag) {
    case T::Sum: return "sum";
    case T::Product: return "product";
    case T::Mean: return "mean";
    case T::Count: return "count";
    case T::Stdev: return "stdev";
    case T::Min: return "min";
    case T::Max: return "max";
    case T::Last: return "last";
    case T::Percentile: return "percentile";
  }
  return "?";
}

// Buffers a pair only when both inputs have a latest batch, so the two pending lists stay the same
// length; nothing is emitted before finalize.
Result<std::optional<BatchList>> GroupReduceBatchOp::consume(const pipeline::RuntimeDB& db) {
  const auto& keys = db.latest(keys_);
  const auto& values = db.latest(values_);
  if (keys && values) {
    pending_keys_.push_back(keys);
    pending_values_.push_back(values);
  }
  return std::optional<BatchList>();
}

namespace {

// Whether every value batch lines up with the first (the same column count
// and column types): their merge could not fail, so each value column can
// be gathered straight from the batches instead.
bool values_line_up(const BatchList& keys, const BatchList& values) {
  return !keys.empty() && !values.empty() && merge::batches_line_up(values);
}

using GatherColumn = std::function<Result<std::shared_ptr<arrow::Array>>(int, const arrow::Array&)>;

Result<std::vector<FieldColumn>> aggregate(const arrow::Schema& schema, const GatherColumn& gather_column,
                                           const std::vector<ReduceKind>& kinds,
                                           const group_common::GroupedRows& groups);

Result<std::shared_ptr<arrow::RecordBatch>> reduce_with(const arrow::RecordBatch& keys,
                                                        const arrow::RecordBatch& values_shape,
                                                        const arrow::Schema& value_schema,
                                                        const GatherColumn& gather_column,
                                                        const std::vector<ReduceKind>& kinds) {
  // with_rows is false: only the take indices, group lengths and each group's first row are needed
  // here, and values_shape supplies the row count the keys are checked against.
  DORVIK_ASSIGN_OR_RETURN(const auto groups, group_common::group_rows(kLabel, keys, values_shape, /*with_rows=*/false));
  DORVIK_ASSIGN_OR_RETURN(auto key_columns, merge::take_columns(keys, *groups.first_rows));
  // One output row per group; zero keys give zero groups.
  const auto group_count = static_cast<std::int64_t>(groups.lengths.size());
  DORVIK_ASSIGN_OR_RETURN(auto key_batch, merge::make_batch(keys.schema(), group_count, std::move(key_columns)));

  DORVIK_ASSIGN_OR_RETURN(auto aggregated, aggregate(value_schema, gather_column, kinds, groups));
  // Output layout: key columns first, then for each value column one column per kind, in the order
  // aggregate returns them.
  arrow::FieldVector fields = key_batch->schema()->fields();
  arrow::ArrayVector columns = key_batch->columns();
  for (auto& [field, column] : aggregated) {
    fields.push_back(std::move(field));
    columns.push_back(std::move(column));
  }
  return merge::make_batch(arrow::schema(std::move(fields)), group_count, std::move(columns));
}

}  // namespace

Result<BatchList> GroupReduceBatchOp::finalize() {
  if (values_line_up(pending_keys_, pending_values_)) {
    // Only the keys are merged; every value column is gathered in group
    // order straight from the buffered batches.
    DORVIK_ASSIGN_OR_RETURN(auto keys, group_common::merge_batches(kLabel, pending_keys_));
    // The buffers are emptied so a later finalize starts with nothing pending.
    BatchList values = std::move(pending_values_);
    pending_keys_.clear();
    pending_values_.clear();
    std::int64_t rows = 0;
    for (const auto& b : values) rows += b->num_rows();
    // A batch with no columns that carries only the total value row count, which is all
    // reduce_with needs from the values' shape.
    const auto shape = arrow::RecordBatch::Make(arrow::schema({}), rows, arrow::ArrayVector{});
    // Every value batch has this schema, since the batches were checked to line up.
    const auto schema = values.front()->schema();
    // The groups are gathered a block at a time: columns that cannot be
    // read from their pieces are concatenated once, not once per block.
    std::vector<arrow::ArrayVector> chunks(static_cast<std::size_t>(schema->num_fields()));
    for (int c = 0; c < schema->num_fields(); ++c) {
      auto& pieces = chunks[static_cast<std::size_t>(c)];
      for (const auto& b : values) pieces.push_back(b->column(c));
      // A single piece is left as is; several pieces of a type gather_chunks cannot read across
      // are joined into one array here.
      if (pieces.size() > 1 && !merge::gathers_chunks_in_place(*schema->field(c)->type())) {
        DORVIK_ARROW_ASSIGN(auto whole, arrow::Concatenate(pieces));
        pieces = {std::move(whole)};
      }
    }
    // Captures chunks by reference; it is only called inside reduce_with, before chunks goes out
    // of scope.
    GatherColumn gather_column = [&](int c, const arrow::Array& indices) {
      return merge::gather_chunks(chunks[static_cast<std::size_t>(c)], indices);
    };
    DORVIK_ASSIGN_OR_RETURN(auto batch, reduce_with(*keys, *shape, *schema, gather_column, kinds_));
    return BatchList{std::move(batch)};
  }
  // Fallback: both lists are merged into single batches; an empty result means nothing was
  // buffered, giving an empty list.
  DORVIK_ASSIGN_OR_RETURN(auto merged, group_common::merge_pending_batches(kLabel, pending_keys_, pending_values_));
  if (!merged) return BatchList{};
  DORVIK_ASSIGN_OR_RETURN(auto batch, reduce_groups(*merged->first, *merged->second, kinds_));
  return BatchList{std::move(batch)};
}

// Entry point for callers that already hold one merged value batch.
Result<std::vector<FieldColumn>> aggregate_groups(const arrow::RecordBatch& values,
                                                  const std::vector<ReduceKind>& kinds,
                                                  const group_common::GroupedRows& groups) {
  GatherColumn gather_column = [&](int c, const arrow::Array& indices) {
    return merge::gather(*values.column(c), indices);
  };
  return aggregate(*values.schema(), gather_column, kinds, groups);
}

namespace {

Result<std::vector<FieldColumn>> aggregate(const arrow::Schema& schema, const GatherColumn& gather_column,
                                           const std::vector<ReduceKind>& kinds,
                                           const group_common::GroupedRows& groups) {
  // Group g's rows sit at [offsets[g], offsets[g] + lengths[g]) of the
  // grouped take indices.
  std::vector<std::int64_t> offsets;
  // Prefix sums of the group lengths: lengths {3, 1, 2} give offsets {0, 3, 4}, and offset ends as
  // the total 6.
  offsets.reserve(groups.lengths.size());
  std::int64_t offset = 0;
  for (auto n : groups.lengths) {
    offsets.push_back(offset);
    offset += n;
  }

  // Blocks of whole groups, about `block_rows` rows each: a block's values
  // are gathered, reduced for every kind and dropped, so the column is
  // never held gathered whole.
  const std::size_t groups_n = groups.lengths.size();
  // At least 4096 rows, otherwise about four blocks per pool worker: 1,000,000 rows with
  // concurrency 8 give 1000000 / 32 + 1 = 31251.
  const std::size_t block_rows =
      std::max<std::size_t>(4096, static_cast<std::size_t>(offset) / (pool::concurrency() * 4) + 1);
  std::vector<std::size_t> block_starts;
  // rows starts full so group 0 opens a block; a block closes once it reaches block_rows, and a
  // group is never split. Lengths {3000, 2000, 5000} with 4096 give starts {0, 2}.
  for (std::size_t g = 0, rows = block_rows; g < groups_n; ++g) {
    if (rows >= block_rows) {
      block_starts.push_back(g);
      rows = 0;
    }
    rows += groups.lengths[g];
  }
  // End sentinel; with zero groups block_starts is {0} and there are no blocks.
  block_starts.push_back(groups_n);
  const std::size_t blocks = block_starts.size() - 1;

  std::vector<FieldColumn> out;
  out.reserve(static_cast<std::size_t>(schema.num_fields()) * kinds.size());
  for (int c = 0; c < schema.num_fields(); ++c) {
    const auto& field = schema.field(c);
    // results[k * groups + g]: kind k of group g.
    std::vector<std::optional<Result<std::shared_ptr<arrow::Array>>>> results(kinds.size() * groups_n);
    // One error slot per block, so failing tasks write without contention.
    std::vector<std::optional<Error>> gather_errors(blocks);
    if (!kinds.empty()) {
      pool::run_chunks(blocks, [&](std::size_t b) {
        const std::size_t g0 = block_starts[b], g1 = block_starts[b + 1];
        const std::int64_t begin = offsets[g0];
        // The last block runs to the total row count, as offsets holds no entry past the final
        // group.
        const std::int64_t end = g1 < groups_n ? offsets[g1] : offset;
        // Only this block's take indices are gathered, holding a single block of one column
        // gathered at a time.
        auto block = gather_column(c, *groups.take_indices->Slice(begin, end - begin));
        if (!block) {
          gather_errors[b] = std::move(block).error();
          return;
        }
        for (std::size_t g = g0; g < g1; ++g) {
          // Group offsets are relative to the whole index list, so the block's start is
          // subtracted.
          const auto values = (*block)->Slice(offsets[g] - begin, groups.lengths[g]);
          for (std::size_t k = 0; k < kinds.size(); ++k) {
            results[k * groups_n + g] = korvane_interop::reduce::reduce_array(kinds[k], values);
          }
        }
      });
    }
    // Gather failures are reported first, the lowest block first, before any reduce error.
    for (auto& e : gather_errors) {
      if (e) return std::unexpected(std::move(*e));
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const auto& kind = kinds[k];
      arrow::ArrayVector pieces;
      pieces.reserve(groups_n);
      for (std::size_t g = 0; g < groups_n; ++g) {
        // Reduce failures are reported in kind order, then group order.
        auto& r = *results[k * groups_n + g];
        if (!r) return std::unexpected(std::move(r).error());
        pieces.push_back(std::move(*r));
      }
      // Zero groups concatenate nothing, which the columnar layer refuses.
      DORVIK_ARROW_ASSIGN(auto reduced, arrow::Concatenate(pieces));
      // Named "<field>_<kind>", such as "price_mean", always nullable, with the type result_type
      // gives for that kind and input type.
      auto reduced_field = arrow::field(fmt::format("{}_{}", field->name(), kind_name(kind.tag)),
                                        korvane_interop::reduce::result_type(kind, field->type()), true);
      out.emplace_back(std::move(reduced_field), std::move(reduced));
    }
  }
  return out;
}

}  // namespace

// The value batch serves as both the row shape checked against the keys and the source of the
// gathered columns.
Result<std::shared_ptr<arrow::RecordBatch>> reduce_groups(const arrow::RecordBatch& keys,
                                                          const arrow::RecordBatch& values,
                                                          const std::vector<ReduceKind>& kinds) {
  GatherColumn gather_column = [&](int c, const arrow::Array& indices) {
    return merge::gather(*values.column(c), indices);
  };
  return reduce_with(keys, values, *values.schema(), gather_column, kinds);
}

}  // namespace vantu2::op::group_reduce
