// Throughput of the keyed kernels: hash join, as-of scan and grouping.

#include <benchmark/benchmark.h>

#include <arrow/api.h>
#include <arrow/compute/initialize.h>

#include "vantu2/op/group_by.hpp"
#include "vantu2/op/group_common.hpp"
#include "vantu2/op/join.hpp"
#include "vantu2/op/join_kernel.hpp"
#include "vantu2/op/order_by.hpp"
#include "vantu2/runtimedb.hpp"

namespace {

// Builds a one-column int64 batch "k" whose row i holds (i * step) % distinct. For example, 4 rows
// with distinct 4 and step 3 give 0, 3, 2, 1. When distinct equals rows and step shares no factor
// with rows, every key appears exactly once.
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
  // 7919 shares no factor with 100,000 or 1,000,000, so left holds a shuffled permutation of
  // 0..rows-1 and right the same keys in ascending order. Each left key therefore matches exactly
  // one right row.
  auto left = int_keys(rows, rows, 7919);
  auto right = int_keys(rows, rows, 1);
  for (auto _ : state) {
    // The same batches serve as the joined data and as the key columns.
    auto r = vantu2::op::join::join_batch(*left, *right, *left, *right, vantu2::op::join::JoinKind::LeftOuter);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_EqualityJoin)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_AsOfScan(benchmark::State& state) {
  const auto rows = state.range(0);
  auto left = int_keys(rows, rows, 7919);
  // Step 13 shares no factor with 2,000 or 10,000, so the right side is also a permutation of
  // every key.
  auto right = int_keys(rows, rows, 13);
  for (auto _ : state) {
    auto r = vantu2::op::join::asof_join_indices(*left, right->columns(), false);
    benchmark::DoNotOptimize(r);
  }
  // Items count rows squared, so the reported rate is per left-right pair, not per row.
  state.SetItemsProcessed(state.iterations() * rows * rows);
}
BENCHMARK(BM_AsOfScan)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_GroupBy(benchmark::State& state) {
  (void)arrow::compute::Initialize();
  const auto rows = state.range(0);
  // 7919 shares no factor with 1,000, so each of the 1,000 keys appears rows / 1,000 times.
  auto keys = int_keys(rows, 1000, 7919);
  for (auto _ : state) {
    auto r = vantu2::op::group_by::grouped_batch("group_by", *keys, *keys);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GroupBy)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Grouping alone: 1,000 int64 keys, and 1,000 string keys.
void BM_GroupRows(benchmark::State& state) {
  const auto rows = state.range(0);
  auto keys = int_keys(rows, 1000, 7919);
  // A second argument of 1 turns each int key N into the string "key-N", keeping the same 1,000
  // groups.
  if (state.range(1) == 1) {
    arrow::StringBuilder b;
    auto ints = std::static_pointer_cast<arrow::Int64Array>(keys->column(0));
    for (std::int64_t i = 0; i < rows; ++i) (void)b.Append("key-" + std::to_string(ints->Value(i)));
    keys = arrow::RecordBatch::Make(arrow::schema({arrow::field("k", arrow::utf8())}), rows, {b.Finish().ValueOrDie()});
  }
  for (auto _ : state) {
    auto r = vantu2::op::group_common::group_rows("group_by", *keys, *keys);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GroupRows)->Args({10'000'000, 0})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

// An inner join fed pass by pass: all left batches first, then the right
// batches one per pass (the right side read by a second reader).
void BM_InnerJoinPasses(benchmark::State& state) {
  (void)arrow::compute::Initialize();
  const std::int64_t rows = 1'000'000;
  const auto batch = state.range(0);
  auto left = int_keys(rows, rows, 7919);
  auto right = int_keys(rows, rows, 1);
  namespace program = vantu_frontend::frontend::program;
  for (auto _ : state) {
    vantu2::runtimedb::RuntimeDB db(4);
    // Following the Join field order shown in the IR test, left and left_on read slot 0, and right
    // and right_on read slot 1.
    vantu2::op::join::JoinBatchOp op(9, program::Join{0, 1, 0, 1, program::JoinKind::Inner});
    for (std::int64_t at = 0; at < rows; at += batch) db.write(0, {left->Slice(at, batch)});
    db.set_latest(0, nullptr);
    for (std::int64_t at = 0; at < rows; at += batch) {
      db.write(1, {right->Slice(at, batch)});
      auto r = op.consume(db);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InnerJoinPasses)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond);

// Sorting 10M doubles, descending.
void BM_SortIndices(benchmark::State& state) {
  const auto rows = state.range(0);
  arrow::DoubleBuilder b;
  (void)b.Reserve(rows);
  // A xorshift generator with shifts 13, 7 and 17 and a fixed seed, so every run sorts the same
  // data. The values range from -50.0 up to 49.999.
  std::uint64_t x = 88172645463325252ULL;
  for (std::int64_t i = 0; i < rows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b.UnsafeAppend(static_cast<double>(x % 100000) / 1000.0 - 50.0);
  }
  auto by = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::float64())}), rows, {b.Finish().ValueOrDie()});
  for (auto _ : state) {
    auto r = vantu2::op::order_by::sort_indices(*by, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SortIndices)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
