#include "vantu2/op/order_by.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include "vantu2/batch.hpp"
#include "vantu2/pool.hpp"

namespace vantu2::op::order_by {

using dorvik_error::Error;
using dorvik_error::fail;
namespace cp = arrow::compute;

namespace {

// Rows per pool task while the sort keys are read.
constexpr std::size_t kGrain = 1 << 16;

// A value's place in the order and its row: sorting these pairs ascending
// gives the stable order of the values, since ties keep row order.
struct Keyed {
  std::uint64_t key;
  std::uint64_t row;
  bool operator<(const Keyed& o) const { return key < o.key || (key == o.key && row < o.row); }
};

// An unsigned key whose order is the value order (-0.0 and 0.0 equal).
template <class T>
std::uint64_t order_key(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    const double d = v == 0 ? 0.0 : static_cast<double>(v);  // widening keeps the order
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) ^ (std::uint64_t{1} << 63);
  } else {
    return static_cast<std::uint64_t>(v);
  }
}

// The sort of one numeric column: the rows with nulls first, then those with
// NaN, then the values in order, each part in row order where values tie -
// the order the columnar library's stable sort gives with nulls first.
template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> sort_numeric(const arrow::Array& array, bool ascending) {
  using CType = typename ArrowType::c_type;
  const auto& a = static_cast<const arrow::NumericArray<ArrowType>&>(array);
  const auto n = static_cast<std::size_t>(a.length());
  const CType* values = a.raw_values();
  const bool has_nulls = a.null_count() > 0;
  const std::size_t chunks = pool::detail::chunk_count(n, kGrain);
  struct Part {
    std::vector<std::uint64_t> nulls, nans;
    std::size_t keyed = 0;
  };
  std::vector<Part> parts(chunks);
  // Left uninitialised: every slot that is read was written first.
  std::unique_ptr<Keyed[]> keyed(new Keyed[n]);
  // Each run writes its keyed rows at its own start; the gaps close after.
  pool::run_chunks(chunks, [&](std::size_t c) {
    const std::size_t begin = c * kGrain;
    const std::size_t end = std::min(n, begin + kGrain);
    auto& part = parts[c];
    Keyed* out = keyed.get() + begin;
    for (std::size_t i = begin; i < end; ++i) {
      if (has_nulls && a.IsNull(static_cast<std::int64_t>(i))) {
        part.nulls.push_back(i);
        continue;
      }
      const CType v = values[i];
      if constexpr (std::is_floating_point_v<CType>) {
        if (std::isnan(v)) {
          part.nans.push_back(i);
          continue;
        }
      }
      const std::uint64_t k = order_key(v);
      *out++ = Keyed{ascending ? k : ~k, i};
    }
    part.keyed = static_cast<std::size_t>(out - (keyed.get() + begin));
  });
  std::size_t at = 0;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t begin = c * kGrain;
    if (at != begin) std::copy(keyed.get() + begin, keyed.get() + begin + parts[c].keyed, keyed.get() + at);
    at += parts[c].keyed;
  }
  const std::size_t count = at;
  tbb::parallel_sort(keyed.get(), keyed.get() + count);

  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> buffer,
                      arrow::AllocateBuffer(static_cast<std::int64_t>(n * sizeof(std::uint64_t))));
  auto* out = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  for (const auto& part : parts) out = std::copy(part.nulls.begin(), part.nulls.end(), out);
  for (const auto& part : parts) out = std::copy(part.nans.begin(), part.nans.end(), out);
  const std::size_t base = static_cast<std::size_t>(out - reinterpret_cast<std::uint64_t*>(buffer->mutable_data()));
  auto* dest = reinterpret_cast<std::uint64_t*>(buffer->mutable_data()) + base;
  pool::run_chunks(pool::detail::chunk_count(count, kGrain), [&](std::size_t c) {
    const std::size_t begin = c * kGrain;
    const std::size_t end = std::min(count, begin + kGrain);
    for (std::size_t i = begin; i < end; ++i) dest[i] = keyed[i].row;
  });
  return std::make_shared<arrow::UInt64Array>(static_cast<std::int64_t>(n), std::move(buffer));
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> sort_indices(const arrow::RecordBatch& by, bool ascending) {
  if (by.num_columns() == 1) {
    const auto& column = *by.column(0);
    switch (column.type_id()) {
      case arrow::Type::INT8: return sort_numeric<arrow::Int8Type>(column, ascending);
      case arrow::Type::INT16: return sort_numeric<arrow::Int16Type>(column, ascending);
      case arrow::Type::INT32: return sort_numeric<arrow::Int32Type>(column, ascending);
      case arrow::Type::INT64: return sort_numeric<arrow::Int64Type>(column, ascending);
      case arrow::Type::UINT8: return sort_numeric<arrow::UInt8Type>(column, ascending);
      case arrow::Type::UINT16: return sort_numeric<arrow::UInt16Type>(column, ascending);
      case arrow::Type::UINT32: return sort_numeric<arrow::UInt32Type>(column, ascending);
      case arrow::Type::UINT64: return sort_numeric<arrow::UInt64Type>(column, ascending);
      case arrow::Type::FLOAT: return sort_numeric<arrow::FloatType>(column, ascending);
      case arrow::Type::DOUBLE: return sort_numeric<arrow::DoubleType>(column, ascending);
      case arrow::Type::DATE32: return sort_numeric<arrow::Date32Type>(column, ascending);
      default: break;
    }
  }
  // Every column of `by` in order, one direction for all, nulls first.
  std::vector<cp::SortKey> keys;
  const auto order = ascending ? cp::SortOrder::Ascending : cp::SortOrder::Descending;
  for (int i = 0; i < by.num_columns(); ++i) keys.emplace_back(arrow::FieldRef(i), order, cp::NullPlacement::AtStart);
  DORVIK_ARROW_ASSIGN(auto indices, cp::SortIndices(arrow::Datum(by), cp::SortOptions(std::move(keys))));
  return indices;
}

Result<std::optional<BatchList>> OrderByBatchOp::consume(const RuntimeDB& db) {
  const auto& what = db.latest(what_);
  const auto& by = db.latest(by_);
  if (!what || !by) return std::nullopt;
  if (what->num_rows() != by->num_rows()) {
    return fail(Error::reader(
        fmt::format("orderby requires matching row counts: what={} by={}", what->num_rows(), by->num_rows())));
  }
  if (by->num_columns() == 0) return fail(Error::reader("orderby requires at least one sort column"));

  DORVIK_ASSIGN_OR_RETURN(auto indices, sort_indices(*by, ascending_));

  // One gather per column, the columns on the pool; the first failing
  // column's error is returned.
  auto taken = pool::parallel_map(static_cast<std::size_t>(what->num_columns()),
                                  [&](std::size_t c) -> Result<std::shared_ptr<arrow::Array>> {
                                    DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Array> out,
                                                        cp::Take(*what->column(static_cast<int>(c)), *indices));
                                    return out;
                                  });
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(taken.size());
  for (auto& t : taken) {
    if (!t) return std::unexpected(std::move(t).error());
    columns.push_back(std::move(*t));
  }
  DORVIK_ASSIGN_OR_RETURN(auto sorted, batch::make_batch(what->schema(), std::move(columns)));
  return BatchList{std::move(sorted)};
}

}  // namespace vantu2::op::order_by
