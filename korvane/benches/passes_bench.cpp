// Cost of the two rule-engine passes over the program of a two-input Add
// graph (the compile step every binary column kernel pays), of the whole
// compilation of that graph (search space, search, loading), of a one-op
// graph, and of the ten-element sum a rolling sum compiles per window.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "korvane/eqsat_utils/graph_program.hpp"
#include "korvane/eqsat_utils/passes.hpp"
#include "korvane/frontend/tensor.hpp"
#include "korvane/graph/graph.hpp"
#include "korvane/graph/search.hpp"
#include "korvane/graph/search_space.hpp"
#include "korvane/hlir/runtime.hpp"

namespace {

using korvane::graph::Graph;

void add_graph(Graph& g, std::size_t n) {
  const auto a = g.named_tensor("", n);
  const auto b = g.named_tensor("", n);
  (void)(a + b).output();
}

// The early plus the full pass (run_eqsat) on a prepared program text.
void BM_EarlyAndFullPasses(benchmark::State& state) {
  Graph g;
  add_graph(g, 1000);
  const auto [program, root] = korvane::eqsat_utils::hlir_to_eqsat(g);
  const auto ops = korvane::graph::make_op_templates();
  for (auto _ : state) {
    auto egraph = korvane::eqsat_utils::run_eqsat(program, root, ops, false);
    if (!egraph) state.SkipWithError("engine error");
    benchmark::DoNotOptimize(egraph);
  }
}
BENCHMARK(BM_EarlyAndFullPasses)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// Only the program texts the two passes need (no engine).
void BM_ProgramTexts(benchmark::State& state) {
  const auto ops = korvane::graph::make_op_templates();
  for (auto _ : state) {
    auto preludes = korvane::eqsat_utils::eqsat_preludes(ops, false);
    benchmark::DoNotOptimize(preludes);
  }
}
BENCHMARK(BM_ProgramTexts)->Unit(benchmark::kMicrosecond);

// Building the graph, its search space and searching it, as a column kernel
// does; the search's lines go to /dev/null.
void BM_CompileAddGraph(benchmark::State& state) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  for (auto _ : state) {
    Graph g;
    add_graph(g, 1000);
    korvane::graph::build_search_space(g);
    auto rt = korvane::graph::search(g, korvane::hlir::NativeRuntime(), 1);
    benchmark::DoNotOptimize(rt);
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devnull);
}
BENCHMARK(BM_CompileAddGraph)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Compile a one-op graph: negation over a 65,536-row column, the graph a
// unary column kernel builds for each batch (search-space building, the two
// engine passes, the search with its progress lines, lowering and loading).
void BM_CompileOneOpGraph(benchmark::State& state) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  for (auto _ : state) {
    Graph g;
    (void)(-g.named_tensor("", 65536)).output();
    korvane::graph::build_search_space(g);
    auto rt = korvane::graph::search(g, korvane::hlir::NativeRuntime(), 1);
    benchmark::DoNotOptimize(rt);
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devnull);
}
BENCHMARK(BM_CompileOneOpGraph)
    ->Name("compile a one-op graph")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// Compile a ten-element sum: the graph a rolling sum compiles for every
// window (search-space building, both passes, the search, lowering, loading
// and one execution).
void BM_CompileWindowSum(benchmark::State& state) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (auto _ : state) {
    Graph g;
    const auto in = g.named_tensor("", values.size());
    const auto out = in.sum(0).output();
    korvane::graph::build_search_space(g);
    auto rt = korvane::graph::search(g, korvane::hlir::NativeRuntime(), 1);
    rt.set_data(in, values);
    rt.execute(g.dyn_map);
    benchmark::DoNotOptimize(rt.get_f32(out.id));
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(devnull);
}
BENCHMARK(BM_CompileWindowSum)
    ->Name("compile a ten-element sum")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
