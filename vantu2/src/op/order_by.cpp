#include "vantu2/op/order_by.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "vantu2/batch.hpp"
#include "vantu2/op/merge.hpp"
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
//
// The values are scattered into buckets by the top bits of their keys (runs
// of rows counted and scattered on the pool), then every bucket is sorted on
// its own; a bucket holding much of the input is sorted on the pool instead.
template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> sort_numeric(const arrow::Array& array, bool ascending) {
  using CType = typename ArrowType::c_type;
  const auto& a = static_cast<const arrow::NumericArray<ArrowType>&>(array);
  const auto n = static_cast<std::size_t>(a.length());
  const CType* values = a.raw_values();
  const bool has_nulls = a.null_count() > 0;
  // 0: a null, 1: NaN, 2: a value with its key.
  auto classify = [&](std::size_t i, std::uint64_t& key) -> int {
    if (has_nulls && a.IsNull(static_cast<std::int64_t>(i))) return 0;
    const CType v = values[i];
    if constexpr (std::is_floating_point_v<CType>) {
      if (std::isnan(v)) return 1;
    }
    const std::uint64_t k = order_key(v);
    key = ascending ? k : ~k;
    return 2;
  };

  const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(pool::concurrency() * 4, n / 4096 + 1));
  const std::size_t grain = n / runs + 1;
  struct Run {
    std::vector<std::uint64_t> nulls, nans;
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    std::vector<std::uint32_t> counts;
  };
  std::vector<Run> parts(runs);
  pool::run_chunks(runs, [&](std::size_t t) {
    auto& part = parts[t];
    const std::size_t end = std::min(n, t * grain + grain);
    std::uint64_t key = 0;
    for (std::size_t i = t * grain; i < end; ++i) {
      switch (classify(i, key)) {
        case 0: part.nulls.push_back(i); break;
        case 1: part.nans.push_back(i); break;
        default:
          part.lo = std::min(part.lo, key);
          part.hi = std::max(part.hi, key);
      }
    }
  });
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  std::size_t special = 0;
  for (const auto& part : parts) {
    lo = std::min(lo, part.lo);
    hi = std::max(hi, part.hi);
    special += part.nulls.size() + part.nans.size();
  }
  const std::size_t count = n - special;

  // Buckets: the key's offset from the smallest key, cut to at most 2^16.
  constexpr std::size_t kBuckets = std::size_t{1} << 16;
  unsigned shift = 0;
  if (count > 0) {
    while (((hi - lo) >> shift) >= kBuckets) ++shift;
  }
  const std::size_t buckets = count > 0 ? static_cast<std::size_t>((hi - lo) >> shift) + 1 : 0;
  pool::run_chunks(runs, [&](std::size_t t) {
    auto& counts = parts[t].counts;
    counts.assign(buckets, 0);
    const std::size_t end = std::min(n, t * grain + grain);
    std::uint64_t key = 0;
    for (std::size_t i = t * grain; i < end; ++i) {
      if (classify(i, key) == 2) ++counts[(key - lo) >> shift];
    }
  });
  // Bucket starts; each run's counts become its write positions.
  std::vector<std::size_t> starts(buckets + 1, 0);
  std::size_t at = 0, largest = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    starts[b] = at;
    for (auto& part : parts) {
      const auto k = part.counts[b];
      part.counts[b] = static_cast<std::uint32_t>(at);
      at += k;
    }
    largest = std::max(largest, at - starts[b]);
  }
  starts[buckets] = at;
  // Left uninitialised: every slot is written by the scatter.
  std::unique_ptr<Keyed[]> keyed(new Keyed[count > 0 ? count : 1]);
  pool::run_chunks(runs, [&](std::size_t t) {
    auto& next = parts[t].counts;
    const std::size_t end = std::min(n, t * grain + grain);
    std::uint64_t key = 0;
    for (std::size_t i = t * grain; i < end; ++i) {
      if (classify(i, key) == 2) keyed[next[(key - lo) >> shift]++] = Keyed{key, i};
    }
  });
  if (largest > count / 8 + 4096) {
    tbb::parallel_sort(keyed.get(), keyed.get() + count);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 64), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) std::sort(keyed.get() + starts[b], keyed.get() + starts[b + 1]);
    });
  }

  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> buffer,
                      arrow::AllocateBuffer(static_cast<std::int64_t>(n * sizeof(std::uint64_t))));
  auto* out = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  for (const auto& part : parts) out = std::copy(part.nulls.begin(), part.nulls.end(), out);
  for (const auto& part : parts) out = std::copy(part.nans.begin(), part.nans.end(), out);
  std::uint64_t* dest = out;
  pool::run_chunks(pool::detail::chunk_count(count, kGrain), [&](std::size_t c) {
    const std::size_t begin = c * kGrain;
    const std::size_t end = std::min(count, begin + kGrain);
    for (std::size_t i = begin; i < end; ++i) dest[i] = keyed[i].row;
  });
  return std::make_shared<arrow::UInt64Array>(static_cast<std::int64_t>(n), std::move(buffer));
}

// The first `limit` rows of sort_numeric's order, without sorting the rest:
// every run of rows keeps its first nulls, its first NaNs and its `limit`
// smallest (key, row) pairs; the runs' survivors are then merged in order.
template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> top_numeric(const arrow::Array& array, bool ascending, std::size_t limit) {
  using CType = typename ArrowType::c_type;
  const auto& a = static_cast<const arrow::NumericArray<ArrowType>&>(array);
  const auto n = static_cast<std::size_t>(a.length());
  const CType* values = a.raw_values();
  const bool has_nulls = a.null_count() > 0;
  if (limit == 0) {
    DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> none, arrow::AllocateBuffer(0));
    return std::make_shared<arrow::UInt64Array>(0, std::move(none));
  }
  const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(pool::concurrency() * 4, n / 4096 + 1));
  const std::size_t grain = n / runs + 1;
  struct Run {
    std::vector<std::uint64_t> nulls, nans;
    std::vector<Keyed> best;  // a max-heap of at most `limit` pairs
  };
  std::vector<Run> parts(runs);
  pool::run_chunks(runs, [&](std::size_t t) {
    auto& part = parts[t];
    const std::size_t end = std::min(n, t * grain + grain);
    for (std::size_t i = t * grain; i < end; ++i) {
      if (has_nulls && a.IsNull(static_cast<std::int64_t>(i))) {
        if (part.nulls.size() < limit) part.nulls.push_back(i);
        continue;
      }
      const CType v = values[i];
      if constexpr (std::is_floating_point_v<CType>) {
        if (std::isnan(v)) {
          if (part.nans.size() < limit) part.nans.push_back(i);
          continue;
        }
      }
      const std::uint64_t k = order_key(v);
      const Keyed item{ascending ? k : ~k, i};
      if (part.best.size() < limit) {
        part.best.push_back(item);
        std::push_heap(part.best.begin(), part.best.end());
      } else if (item < part.best.front()) {
        std::pop_heap(part.best.begin(), part.best.end());
        part.best.back() = item;
        std::push_heap(part.best.begin(), part.best.end());
      }
    }
  });
  const std::size_t length = std::min(limit, n);
  DORVIK_ARROW_ASSIGN(std::shared_ptr<arrow::Buffer> buffer,
                      arrow::AllocateBuffer(static_cast<std::int64_t>(length * sizeof(std::uint64_t))));
  auto* out = reinterpret_cast<std::uint64_t*>(buffer->mutable_data());
  std::size_t at = 0;
  for (const auto& part : parts) {
    for (auto row : part.nulls) {
      if (at < length) out[at++] = row;
    }
  }
  for (const auto& part : parts) {
    for (auto row : part.nans) {
      if (at < length) out[at++] = row;
    }
  }
  std::vector<Keyed> best;
  for (const auto& part : parts) best.insert(best.end(), part.best.begin(), part.best.end());
  const std::size_t take = std::min(length - at, best.size());
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(take), best.end());
  for (std::size_t i = 0; i < take; ++i) out[at++] = best[i].row;
  return std::make_shared<arrow::UInt64Array>(static_cast<std::int64_t>(length), std::move(buffer));
}

template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> sort_or_top(const arrow::Array& array, bool ascending,
                                                  std::optional<std::size_t> limit) {
  // A heap per run pays only while the rows kept are few.
  if (limit && *limit <= static_cast<std::size_t>(array.length()) / 64) {
    return top_numeric<ArrowType>(array, ascending, *limit);
  }
  DORVIK_ASSIGN_OR_RETURN(auto order, sort_numeric<ArrowType>(array, ascending));
  if (limit && *limit < static_cast<std::size_t>(order->length())) {
    return order->Slice(0, static_cast<std::int64_t>(*limit));
  }
  return order;
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> sort_indices(const arrow::RecordBatch& by, bool ascending,
                                                   std::optional<std::size_t> limit) {
  // Bucket positions are 32-bit.
  if (by.num_columns() == 1 && by.num_rows() < (std::int64_t{1} << 32)) {
    const auto& column = *by.column(0);
    switch (column.type_id()) {
      case arrow::Type::INT8: return sort_or_top<arrow::Int8Type>(column, ascending, limit);
      case arrow::Type::INT16: return sort_or_top<arrow::Int16Type>(column, ascending, limit);
      case arrow::Type::INT32: return sort_or_top<arrow::Int32Type>(column, ascending, limit);
      case arrow::Type::INT64: return sort_or_top<arrow::Int64Type>(column, ascending, limit);
      case arrow::Type::UINT8: return sort_or_top<arrow::UInt8Type>(column, ascending, limit);
      case arrow::Type::UINT16: return sort_or_top<arrow::UInt16Type>(column, ascending, limit);
      case arrow::Type::UINT32: return sort_or_top<arrow::UInt32Type>(column, ascending, limit);
      case arrow::Type::UINT64: return sort_or_top<arrow::UInt64Type>(column, ascending, limit);
      case arrow::Type::FLOAT: return sort_or_top<arrow::FloatType>(column, ascending, limit);
      case arrow::Type::DOUBLE: return sort_or_top<arrow::DoubleType>(column, ascending, limit);
      case arrow::Type::DATE32: return sort_or_top<arrow::Date32Type>(column, ascending, limit);
      default: break;
    }
  }
  // Every column of `by` in order, one direction for all, nulls first.
  std::vector<cp::SortKey> keys;
  const auto order = ascending ? cp::SortOrder::Ascending : cp::SortOrder::Descending;
  for (int i = 0; i < by.num_columns(); ++i) keys.emplace_back(arrow::FieldRef(i), order, cp::NullPlacement::AtStart);
  DORVIK_ARROW_ASSIGN(auto indices, cp::SortIndices(arrow::Datum(by), cp::SortOptions(std::move(keys))));
  if (limit && *limit < static_cast<std::size_t>(indices->length())) {
    return indices->Slice(0, static_cast<std::int64_t>(*limit));
  }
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

  DORVIK_ASSIGN_OR_RETURN(auto indices, sort_indices(*by, ascending_, limit_));

  // One gather per column, the columns on the pool; the first failing
  // column's error is returned.
  auto taken = pool::parallel_map(static_cast<std::size_t>(what->num_columns()),
                                  [&](std::size_t c) -> Result<std::shared_ptr<arrow::Array>> {
                                    return op::merge::gather(*what->column(static_cast<int>(c)), *indices);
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
