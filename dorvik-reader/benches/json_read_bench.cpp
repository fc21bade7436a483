// Streams a newline-delimited JSON file of 1,000,000 rows (integer, float
// and string members) through our JSON reader, first read (schema inferred
// in the same pass) and with the schema known, and through the columnar
// library's own JSON reader called directly; reports rows per second.
//
//   make bench && build/bench/dorvik-reader/dorvik_reader_json_read_bench

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/api.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "dorvik_reader/readers.hpp"

namespace {

constexpr int64_t kRows = 1'000'000;
// Fixed through set_batch_size, so the BATCH and DORVIK_BATCH_SIZE variables do not change the
// measurement; it equals kDefaultBatchSize.
constexpr std::size_t kBatch = 65536;

struct Fixture {
  std::string dir;
  std::string path;

  Fixture() {
    char tmpl[] = "/tmp/dorvik-json-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/data.ndjson";
    // The seed is fixed, so every run writes the same file.
    std::mt19937_64 rng(7);
    std::ofstream out(path);
    const char* tags[] = {"alpha", "beta", "gamma", "delta"};
    for (int64_t i = 0; i < kRows; ++i) {
      // Doubled braces are literal braces for fmt. x is an integer below 100000000 divided by 97
      // and printed with 17 significant digits. y runs from -1000000 to 1000000, because rng() %
      // 2000001 gives 0 to 2000000. tag is one of the four strings above.
      out << fmt::format("{{\"id\": {}, \"x\": {:.17g}, \"y\": {}, \"name\": \"name_{}\", \"tag\": \"{}\"}}\n", i,
                         static_cast<double>(rng() % 100000000) / 97.0, static_cast<int64_t>(rng() % 2000001) - 1000000,
                         rng() % 100000, tags[rng() % 4]);
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

const Fixture& fixture() {
  // The file is written on the first call; the call in stream happens while timing is paused.
  static Fixture f;
  return f;
}

void stream(benchmark::State& state, bool schema_first) {
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = dorvik_reader::JsonReader::create(fixture().path);
    reader->set_batch_size(kBatch);
    // With schema_first the schema is inferred before timing resumes, so the timed pass streams
    // under a known schema.
    if (schema_first && !reader->schema().has_value()) std::abort();
    state.ResumeTiming();
    auto r = reader->read_stream([&](std::shared_ptr<arrow::RecordBatch> batch) -> dorvik_error::Result<void> {
      rows += batch->num_rows();
      return {};
    });
    if (!r) std::abort();
  }
  // rows sums over every iteration, and kIsRate divides it by the elapsed time, giving rows per
  // second.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void BM_DorvikJson(benchmark::State& state) { stream(state, false); }
void BM_DorvikJsonCachedSchema(benchmark::State& state) { stream(state, true); }

void BM_ArrowJson(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    // Arrow reads the whole file into one table per iteration with its default read and parse
    // options, rather than batch by batch.
    auto input = arrow::io::ReadableFile::Open(fixture().path).ValueOrDie();
    auto reader = arrow::json::TableReader::Make(arrow::default_memory_pool(), input,
                                                 arrow::json::ReadOptions::Defaults(),
                                                 arrow::json::ParseOptions::Defaults())
                      .ValueOrDie();
    rows += reader->Read().ValueOrDie()->num_rows();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DorvikJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DorvikJsonCachedSchema)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ArrowJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
