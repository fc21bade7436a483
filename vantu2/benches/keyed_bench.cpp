// Throughput of the keyed kernels: hash join, as-of scan and grouping.

#include <benchmark/benchmark.h>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>

#include "vantu2/op/group_by.hpp"
#include "vantu2/op/join_kernel.hpp"

namespace {

std::shared_ptr<arrow::RecordBatch> int_keys(std::int64_t rows, std::int64_t distinct, std::int64_t step) {
  arrow::Int64Builder b;
  (void)b.Reserve(rows);
  for (std::int64_t i = 0; i < rows; ++i) b.UnsafeAppend((i * step) % distinct);
  auto a = b.Finish().ValueOrDie();
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("k", arrow::int64())}), rows, {a});
}

void BM_EqualityJoin(benchmark::State& state) {
  (void)arrow::compute::Initialize();
  const auto rows = state.range(0);
  auto left = int_keys(rows, rows, 7919);
  auto right = int_keys(rows, rows, 1);
  for (auto _ : state) {
    auto r = vantu2::op::join::join_batch(*left, *right, *left, *right, vantu2::op::join::JoinKind::LeftOuter);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_EqualityJoin)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_AsOfScan(benchmark::State& state) {
  const auto rows = state.range(0);
  auto left = int_keys(rows, rows, 7919);
  auto right = int_keys(rows, rows, 13);
  for (auto _ : state) {
    auto r = vantu2::op::join::asof_join_indices(*left, right->columns(), false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows * rows);
}
BENCHMARK(BM_AsOfScan)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GroupBy(benchmark::State& state) {
  (void)arrow::compute::Initialize();
  const auto rows = state.range(0);
  auto keys = int_keys(rows, 1000, 7919);
  for (auto _ : state) {
    auto r = vantu2::op::group_by::grouped_batch("group_by", *keys, *keys);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GroupBy)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
