// The tensor bridge both ways over 65,536 values, bulk against row by row,
// and a cumulative sum over 65,536 values: one compiled chunk graph run per
// chunk against a graph compiled for every 256 values.
//
// The compiler prints its lines for every graph on standard output; run with
// `--benchmark_out=<file> > /dev/null` to keep the figures apart from them.

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include <arrow/api.h>

#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu2/korvane_interop/tensor.hpp"
#include "vantu2/korvane_interop/unary.hpp"

namespace {

namespace arrays = vantu2::korvane_interop::arrays;
using UnaryOpKind = vantu_frontend::frontend::program::UnaryOpKind;

constexpr std::int64_t kRows = 65'536;

// Every tenth row null when `nulls`.
std::shared_ptr<arrow::Array> doubles(bool nulls) {
  arrow::DoubleBuilder b;
  (void)b.Reserve(kRows);
  for (std::int64_t i = 0; i < kRows; ++i) {
    if (nulls && i % 10 == 3) {
      b.UnsafeAppendNull();
    } else {
      b.UnsafeAppend(static_cast<double>(i % 1000) * 0.25);
    }
  }
  return b.Finish().ValueOrDie();
}

// Into single precision and compacted, as the kernels did it: one list entry
// per row, then the valid ones.
void BM_ToF32RowByRow(benchmark::State& state) {
  const auto column = doubles(state.range(0) != 0);
  for (auto _ : state) {
    const auto& typed = static_cast<const arrow::DoubleArray&>(*column);
    std::vector<float> values;
    std::vector<bool> validity;
    values.reserve(kRows);
    validity.reserve(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) values.push_back(static_cast<float>(typed.Value(i)));
    for (std::int64_t i = 0; i < kRows; ++i) validity.push_back(typed.IsValid(i));
    auto compacted = arrays::compact(values, validity);
    benchmark::DoNotOptimize(compacted);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ToF32RowByRow)->Arg(0)->Arg(1);

void BM_ToF32Bulk(benchmark::State& state) {
  const auto column = doubles(state.range(0) != 0);
  for (auto _ : state) {
    auto compacted = arrays::valid_values(*column, arrays::validity_of(*column));
    benchmark::DoNotOptimize(compacted);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ToF32Bulk)->Arg(0)->Arg(1);

// Back into a Float64 column with the input's nulls: re-expanded to one
// optional per row, then appended one by one.
void BM_FromF32RowByRow(benchmark::State& state) {
  const auto column = doubles(state.range(0) != 0);
  const auto validity = arrays::validity_of(*column);
  const std::vector<float> results(static_cast<std::size_t>(validity.valid_count()), 1.5F);
  std::vector<bool> flags;
  for (std::int64_t i = 0; i < kRows; ++i) flags.push_back(column->IsValid(i));
  for (auto _ : state) {
    auto out = arrays::cast_back(arrow::float64(), arrays::with_validity(flags, results));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FromF32RowByRow)->Arg(0)->Arg(1);

void BM_FromF32Bulk(benchmark::State& state) {
  const auto column = doubles(state.range(0) != 0);
  const auto validity = arrays::validity_of(*column);
  const std::vector<float> results(static_cast<std::size_t>(validity.valid_count()), 1.5F);
  for (auto _ : state) {
    auto out = arrays::expand(arrow::float64(), validity, results);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_FromF32Bulk)->Arg(0)->Arg(1);

// A graph compiled for every 256 values, each chunk's first value increased
// by the previous chunk's total.
void BM_CumsumGraphPer256(benchmark::State& state) {
  const auto column = doubles(false);
  for (auto _ : state) {
    auto values = *arrays::valid_values(*column, arrays::validity_of(*column));
    std::vector<float> results;
    for (std::size_t start = 0; start < values.size(); start += 256) {
      std::vector<float> chunk(values.begin() + static_cast<std::ptrdiff_t>(start),
                               values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), start + 256)));
      if (!results.empty()) chunk.front() += results.back();
      auto totals = vantu2::korvane_interop::tensor::run_unary(UnaryOpKind::Tag::Cumsum, chunk);
      results.insert(results.end(), totals->begin(), totals->end());
    }
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CumsumGraphPer256)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Cumsum(benchmark::State& state) {
  const auto column = doubles(false);
  for (auto _ : state) {
    auto out = vantu2::korvane_interop::unary::unary_array(UnaryOpKind::cumsum(), column);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Cumsum)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
