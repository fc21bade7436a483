// The native interpreter's kernels on one column of 65,536 values: an
// element-wise Add of two contiguous F32 operands, the same with a broadcast
// second operand and over a two-dimensional shape, a SumReduce of the whole
// column, an Iota with a non-affine index expression and a Gather. The
// "s_per_elem" counter is the time per result element (per input element
// for the reduction).

#include <benchmark/benchmark.h>

#include <vector>

#include "korvane/hlir/ops.hpp"

namespace {

namespace h = korvane::hlir;
using korvane::hlir::NativeData;
using korvane::shape::expression::DynMap;
using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;

constexpr std::size_t kN = 65536;

NativeData ramp(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale;
  return NativeData::f32s(std::move(v));
}

void per_element(benchmark::State& state, std::size_t n) {
  state.counters["s_per_elem"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_add(benchmark::State& state, const h::Add& add, const NativeData& a, const NativeData& b) {
  const DynMap dyn;
  for (auto _ : state) {
    NativeData out = add.execute({&a, &b}, dyn);
    benchmark::DoNotOptimize(out);
  }
  per_element(state, kN);
}

void BM_AddF32Contiguous(benchmark::State& state) {
  const Expression z = expr('z');
  h::Add add;
  add.shape = {Expression(kN)};
  add.a_strides = {z};
  add.b_strides = {z};
  run_add(state, add, ramp(kN, 0.5f), ramp(kN, 0.25f));
}
BENCHMARK(BM_AddF32Contiguous)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_AddF32Broadcast(benchmark::State& state) {
  const Expression z = expr('z');
  h::Add add;
  add.shape = {Expression(kN)};
  add.a_strides = {z};
  add.b_strides = {Expression(0)};
  run_add(state, add, ramp(kN, 0.5f), NativeData::f32s({3.0f}));
}
BENCHMARK(BM_AddF32Broadcast)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Row-major strides as the shape tracker makes them: (z*256) and z.
void BM_AddF32TwoDims(benchmark::State& state) {
  const Expression z = expr('z');
  h::Add add;
  add.shape = {Expression(256), Expression(256)};
  add.a_strides = {z * Expression(256), z};
  add.b_strides = {z * Expression(256), z};
  run_add(state, add, ramp(kN, 0.5f), ramp(kN, 0.25f));
}
BENCHMARK(BM_AddF32TwoDims)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_SumReduceF32(benchmark::State& state) {
  h::SumReduce sum;
  sum.iters = Expression(kN);
  sum.iter_stride = expr('z');
  const NativeData x = ramp(kN, 0.001f);
  const DynMap dyn;
  for (auto _ : state) {
    NativeData out = sum.execute({&x}, dyn);
    benchmark::DoNotOptimize(out);
  }
  per_element(state, kN);
}
BENCHMARK(BM_SumReduceF32)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

// An index expression that is not affine in its index, as the windows of a
// cumulative sum make them: (z / 256) + (z % 256).
void BM_IotaWindowIndex(benchmark::State& state) {
  const Expression z = expr('z');
  h::Iota iota;
  iota.expr = (z / Expression(256)) + (z % Expression(256));
  iota.range = Expression(kN);
  const DynMap dyn;
  for (auto _ : state) {
    NativeData out = iota.execute({}, dyn);
    benchmark::DoNotOptimize(out);
  }
  per_element(state, kN);
}
BENCHMARK(BM_IotaWindowIndex)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

// A gather of every element through contiguous indexes.
void BM_GatherF32(benchmark::State& state) {
  const Expression z = expr('z');
  h::Gather g;
  g.index_shape = {Expression(kN)};
  g.index_strides = {z};
  g.data_shape = {Expression(kN)};
  g.data_strides = {z};
  std::vector<std::int32_t> idx(kN);
  for (std::size_t i = 0; i < kN; ++i) idx[i] = static_cast<std::int32_t>((i * 7919) % kN);
  const NativeData indexes = NativeData::ints(std::move(idx));
  const NativeData data = ramp(kN, 0.5f);
  const DynMap dyn;
  for (auto _ : state) {
    NativeData out = g.execute({&indexes, &data}, dyn);
    benchmark::DoNotOptimize(out);
  }
  per_element(state, kN);
}
BENCHMARK(BM_GatherF32)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace
