// Cost of one expression simplification.

#include <benchmark/benchmark.h>

#include "korvane/shape/expression.hpp"
#include "korvane/shape/tracker.hpp"

namespace {

using korvane::shape::expression::expr;
using korvane::shape::expression::Expression;

// The offset of a [n, k, 4] row-major view, as `flatten_strides` builds it
// before simplification; every k gives a distinct expression.
Expression stride_expression(std::int32_t k) {
  const Expression z = expr('z');
  return ((z / (k * 4)) * (k * 4)) + (((z / 4) % k) * 4) + (z % 4);
}

// One simplification that misses the cache and runs the rule engine.
void BM_SimplifyCacheMiss(benchmark::State& state) {
  (void)stride_expression(1).simplify();  // builds the shared engine state once
  static std::int32_t k = 1000;            // distinct expressions across repetitions too
  for (auto _ : state) {
    state.PauseTiming();
    const Expression e = stride_expression(++k);
    state.ResumeTiming();
    benchmark::DoNotOptimize(e.simplify());
  }
}
BENCHMARK(BM_SimplifyCacheMiss)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same expression again: served from the cache.
void BM_SimplifyCacheHit(benchmark::State& state) {
  const Expression e = stride_expression(3);
  (void)e.simplify();
  for (auto _ : state) benchmark::DoNotOptimize(e.simplify());
}
BENCHMARK(BM_SimplifyCacheHit);

// Building a row-major tracker over three dims.
void BM_TrackerNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::shape::ShapeTracker{2, 3, 4});
}
BENCHMARK(BM_TrackerNew);

}  // namespace

BENCHMARK_MAIN();
