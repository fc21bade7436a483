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

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;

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

template <class Index>
Result<std::shared_ptr<arrow::Array>> gather_fixed(const arrow::Array& values, const arrow::Array& indices,
                                                   int byte_width) {
  const auto n = indices.length();
  const auto& vdata = *values.data();
  const auto& idata = *indices.data();
  const auto* src = vdata.buffers[1]->data() + vdata.offset * byte_width;
  const auto* idx = idata.GetValues<Index>(1);
  const std::uint8_t* vvalid = values.null_count() > 0 ? vdata.buffers[0]->data() : nullptr;
  const std::uint8_t* ivalid = indices.null_count() > 0 ? idata.buffers[0]->data() : nullptr;
  const auto length = static_cast<std::uint64_t>(values.length());
  // Indices are checked first, as the take checks them.
  std::atomic<bool> out_of_range{false};
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> data, arrow::AllocateBuffer(n * byte_width));
  std::shared_ptr<arrow::Buffer> validity;
  const bool may_null = vvalid != nullptr || ivalid != nullptr;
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
        if (j >= length) {
          out_of_range = true;
          return;
        }
        if (vvalid != nullptr) valid = arrow::bit_util::GetBit(vvalid, vdata.offset + static_cast<std::int64_t>(j));
        std::memcpy(dst + i * byte_width, src + j * byte_width, static_cast<std::size_t>(byte_width));
      } else {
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
  if (null_count == 0) validity = nullptr;
  return arrow::MakeArray(arrow::ArrayData::Make(values.type(), n, {std::move(validity), std::move(data)}, null_count));
}

int fixed_byte_width(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
    case arrow::Type::UINT8: return 1;
    case arrow::Type::INT16:
    case arrow::Type::UINT16: return 2;
    case arrow::Type::INT32:
    case arrow::Type::UINT32:
    case arrow::Type::FLOAT:
    case arrow::Type::DATE32: return 4;
    case arrow::Type::INT64:
    case arrow::Type::UINT64:
    case arrow::Type::DOUBLE: return 8;
    default: return 0;
  }
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> gather(const arrow::Array& values, const arrow::Array& indices) {
  const int width = fixed_byte_width(values.type_id());
  // Large enough to pay for the fan-out; anything else is the library's take.
  if (width > 0 && indices.length() >= kGatherGrain && values.data()->buffers[1]) {
    Result<std::shared_ptr<arrow::Array>> out = std::shared_ptr<arrow::Array>();
    if (indices.type_id() == arrow::Type::UINT32) {
      out = gather_fixed<std::uint32_t>(values, indices, width);
    } else if (indices.type_id() == arrow::Type::UINT64) {
      out = gather_fixed<std::uint64_t>(values, indices, width);
    }
    if (!out) return out;
    if (*out) return out;
    // Out of range (or another index type): the take reports it.
  }
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Array> taken, arrow::compute::Take(values, indices));
  return taken;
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
    if (!t) return std::unexpected(std::move(t).error());
    out.push_back(std::move(*t));
  }
  return out;
}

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
