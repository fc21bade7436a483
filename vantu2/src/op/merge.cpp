/*
 * Helpers that combine and reorder Arrow data: they check that batches share column types,
 * concatenate record batches column by column, bound row counts to 32-bit indices, gather values
 * at indices and build validated batches. gather and gather_chunks first try a pool-parallel
 * fixed-width gather that reads straight from one or more chunks. They fall back to the library's
 * Take, after concatenating the chunks, for other value or index types, a single chunk with few
 * indices, or an index out of range. take_columns runs gather for each column on the pool.
 */
#include "vantu2/op/merge.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/util/bit_util.h>
#include <fmt/format.h>

#include "vantu2/pool.hpp"

namespace vantu2::op::merge {

// Only field counts and types are compared; names and nullability may differ. An empty list lines
// up.
bool batches_line_up(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return true;
  const auto& first = *batches.front()->schema();
  for (const auto& b : batches) {
    const auto& s = *b->schema();
    if (s.num_fields() != first.num_fields()) return false;
    for (int c = 0; c < s.num_fields(); ++c) {
      if (!s.field(c)->type()->Equals(*first.field(c)->type())) return false;
    }
  }
  return true;
}

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

// A single batch is returned as is. Otherwise each column is concatenated across batches and
// checked against the first batch's schema, and the row count is the sum of the batch counts.
Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return fail(Error::arrow(std::string("no record batches to concatenate")));
  if (batches.size() == 1) return batches.front();
  const auto& schema = batches.front()->schema();
  const int ncols = schema->num_fields();
  std::int64_t rows = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (batches[b]->num_columns() != ncols) {
      return fail(Error::arrow(fmt::format("cannot concatenate record batches: batch {} has {} columns, expected {}",
                                           b, batches[b]->num_columns(), ncols)));
    }
    rows += batches[b]->num_rows();
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(ncols);
  for (int c = 0; c < ncols; ++c) {
    arrow::ArrayVector pieces;
    pieces.reserve(batches.size());
    for (const auto& batch : batches) pieces.push_back(batch->column(c));
    DORVIK_ARROW_ASSIGN(auto column, arrow::Concatenate(pieces));
    if (!column->type()->Equals(*schema->field(c)->type())) {
      return fail(Error::arrow(fmt::format("cannot concatenate record batches: column {} is {}, expected {}", c,
                                           column->type()->ToString(), schema->field(c)->type()->ToString())));
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// kMax is 4294967295; exactly that many rows still passes.
Result<void> check_row_count(std::string_view label, std::size_t rows) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (rows > kMax) {
    return fail(Error::reader(
        fmt::format("{} input has {} rows, more than the {} rows that 32-bit row indices address", label, rows, kMax)));
  }
  return {};
}

namespace {

// Rows per pool task while gathering (a multiple of 8, so that tasks never
// share a byte of the validity bitmap).
constexpr std::int64_t kGatherGrain = 1 << 16;

// One piece of the values: its data (at its offset) and validity.
struct Piece {
  const std::uint8_t* data;
  const std::uint8_t* validity;  // null: no nulls
  std::int64_t validity_offset;
};

// `pieces` at `indices` for a fixed width of `byte_width` bytes; `starts`
// holds each piece's first row and, last, the total row count. Nothing
// (a null array) when an index is out of range.
template <class Index>
Result<std::shared_ptr<arrow::Array>> gather_fixed(const std::shared_ptr<arrow::DataType>& type,
                                                   const std::vector<Piece>& pieces,
                                                   const std::vector<std::int64_t>& starts,
                                                   const arrow::Array& indices, int byte_width) {
  const auto n = indices.length();
  const auto& idata = *indices.data();
  const auto* idx = idata.GetValues<Index>(1);
  const std::uint8_t* ivalid = indices.null_count() > 0 ? idata.buffers[0]->data() : nullptr;
  // The total row count over all pieces, the last entry of `starts`.
  const auto length = static_cast<std::uint64_t>(starts.back());
  bool values_null = false;
  for (const auto& p : pieces) values_null |= p.validity != nullptr;
  std::atomic<bool> out_of_range{false};
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(n * byte_width));
  std::shared_ptr<arrow::Buffer> validity;
  // The output bitmap is allocated only when a value piece or the indices can hold nulls.
  const bool may_null = values_null || ivalid != nullptr;
  if (may_null) {
    DORVIK_ARROW_ASSIGN(validity, arrow::AllocateBuffer(arrow::bit_util::BytesForBits(n)));
  }
  auto* dst = data->mutable_data();
  auto* ovalid = may_null ? validity->mutable_data() : nullptr;
  const auto chunks = static_cast<std::size_t>((n + kGatherGrain - 1) / kGatherGrain);
  std::vector<std::int64_t> nulls(chunks, 0);
  pool::run_chunks(chunks, [&](std::size_t c) {
    const std::int64_t begin = static_cast<std::int64_t>(c) * kGatherGrain;
    const std::int64_t end = std::min(n, begin + kGatherGrain);
    std::int64_t local_nulls = 0;
    for (std::int64_t i = begin; i < end; ++i) {
      const bool index_valid = ivalid == nullptr || arrow::bit_util::GetBit(ivalid, idata.offset + i);
      bool valid = index_valid;
      if (index_valid) {
        const auto j = static_cast<std::uint64_t>(idx[i]);
        // An out-of-range index ends only this task; other tasks run on, and the flag then
        // discards the whole result.
        if (j >= length) {
          out_of_range = true;
          return;
        }
        std::size_t k = 0;
        if (pieces.size() > 1) {
          // upper_bound finds the first start above j; e.g. starts {0,100,250,400} and j=120 give
          // position 2, so piece 1 at row 20. Empty pieces repeat a start and are skipped the same
          // way.
          k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), static_cast<std::int64_t>(j)) -
                                       starts.begin()) - 1;
        }
        const auto& piece = pieces[k];
        const auto at = static_cast<std::int64_t>(j) - starts[k];
        if (piece.validity != nullptr) valid = arrow::bit_util::GetBit(piece.validity, piece.validity_offset + at);
        std::memcpy(dst + i * byte_width, piece.data + at * byte_width, static_cast<std::size_t>(byte_width));
      } else {
        // A null index yields zeroed bytes and a null output row.
        std::memset(dst + i * byte_width, 0, static_cast<std::size_t>(byte_width));
      }
      if (ovalid != nullptr) arrow::bit_util::SetBitTo(ovalid, i, valid);
      local_nulls += valid ? 0 : 1;
    }
    nulls[c] = local_nulls;
  });
  if (out_of_range) return std::shared_ptr<arrow::Array>();
  std::int64_t null_count = 0;
  for (auto k : nulls) null_count += k;
  // With no nulls after the gather, the bitmap is dropped even if it was allocated.
  if (null_count == 0) validity = nullptr;
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {std::move(validity), std::move(data)}, null_count));
}

// Bytes per value of a type whose values are plain fixed-width words (not
// bits); 0 for every other type.
int fixed_byte_width(const arrow::DataType& type) {
  // BOOL is excluded because its values are bits, not bytes.
  return arrow::is_primitive(type.id()) && type.id() != arrow::Type::BOOL ? type.byte_width() : 0;
}

}  // namespace

namespace {

// The fixed-width gather over `chunks`, or nothing where the library's take
// decides (another type, few indices, another index type, an index out of
// range).
Result<std::shared_ptr<arrow::Array>> try_gather_fixed(const arrow::ArrayVector& chunks, const arrow::Array& indices) {
  // Over several chunks the library would first concatenate them all, so
  // even a few indices are gathered here.
  if (chunks.empty() || (chunks.size() == 1 && indices.length() < kGatherGrain)) return std::shared_ptr<arrow::Array>();
  const auto& type = chunks.front()->type();
  const int width = fixed_byte_width(*type);
  if (width == 0) return std::shared_ptr<arrow::Array>();
  std::vector<Piece> pieces;
  std::vector<std::int64_t> starts;
  pieces.reserve(chunks.size());
  starts.reserve(chunks.size() + 1);
  std::int64_t at = 0;
  for (const auto& chunk : chunks) {
    const auto& d = *chunk->data();
    // A chunk of another type, or a non-empty chunk without a data buffer, sends the whole gather
    // to the fallback.
    if (!chunk->type()->Equals(*type) || (chunk->length() > 0 && !d.buffers[1])) return std::shared_ptr<arrow::Array>();
    const bool nulls = chunk->null_count() > 0;
    // The data pointer is advanced by the offset in bytes, but validity keeps its offset apart
    // because bitmap bits cannot be advanced byte-wise.
    pieces.push_back(Piece{d.buffers[1] ? d.buffers[1]->data() + d.offset * width : nullptr,
                           nulls ? d.buffers[0]->data() : nullptr, d.offset});
    starts.push_back(at);
    at += chunk->length();
  }
  starts.push_back(at);
  // Only UINT32 and UINT64 indices are gathered here; other index types fall back.
  if (indices.type_id() == arrow::Type::UINT32) return gather_fixed<std::uint32_t>(type, pieces, starts, indices, width);
  if (indices.type_id() == arrow::Type::UINT64) return gather_fixed<std::uint64_t>(type, pieces, starts, indices, width);
  return std::shared_ptr<arrow::Array>();
}

}  // namespace

// True exactly for the types try_gather_fixed can serve.
bool gathers_chunks_in_place(const arrow::DataType& type) { return fixed_byte_width(type) != 0; }

Result<std::shared_ptr<arrow::Array>> gather(const arrow::Array& values, const arrow::Array& indices) {
  // A fresh Array over the same data makes a one-chunk vector for the fast path.
  DORVIK_ASSIGN_OR_RETURN(auto fast, try_gather_fixed({arrow::MakeArray(values.data())}, indices));
  if (fast) return fast;
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Array> taken, arrow::compute::Take(values, indices));
  return taken;
}

Result<std::shared_ptr<arrow::Array>> gather_chunks(const arrow::ArrayVector& chunks, const arrow::Array& indices) {
  DORVIK_ASSIGN_OR_RETURN(auto fast, try_gather_fixed(chunks, indices));
  if (fast) return fast;
  // Chunks are concatenated only when the fast path declines.
  DORVIK_ARROW_ASSIGN(auto whole, arrow::Concatenate(chunks));
  return gather(*whole, indices);
}

Result<std::vector<std::shared_ptr<arrow::Array>>> take_columns(const arrow::RecordBatch& batch,
                                                                const arrow::Array& indices) {
  // The columns are gathered on the pool; the first failing column's error
  // is returned.
  auto taken = pool::parallel_map(static_cast<std::size_t>(batch.num_columns()),
                                  [&](std::size_t c) -> Result<std::shared_ptr<arrow::Array>> {
                                    return gather(*batch.column(static_cast<int>(c)), indices);
                                  });
  std::vector<std::shared_ptr<arrow::Array>> out;
  out.reserve(taken.size());
  for (auto& t : taken) {
    // Results come back in column order, so the error returned is that of the lowest-numbered
    // failing column.
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Checks the column count, then that non-nullable fields hold no nulls, then runs the library's
// validation on the built batch.
Result<std::shared_ptr<arrow::RecordBatch>> make_batch(std::shared_ptr<arrow::Schema> schema, std::int64_t rows,
                                                       std::vector<std::shared_ptr<arrow::Array>> columns) {
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return fail(Error::arrow(fmt::format("record batch has {} columns for {} fields", columns.size(),
                                         schema->num_fields())));
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& field = schema->field(static_cast<int>(c));
    if (!field->nullable() && columns[c]->null_count() > 0) {
      return fail(Error::arrow(
          fmt::format("column '{}' is declared non-nullable but contains null values", field->name())));
    }
  }
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  DORVIK_ARROW_TRY(batch->Validate());
  return batch;
}

}  // namespace vantu2::op::merge
