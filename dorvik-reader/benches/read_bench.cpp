// Streams a CSV file of 1,000,000 rows and a Parquet file of the same data
// through our readers and through the columnar library's own readers called
// directly, and reports rows per second for each.
//
//   make bench && build/bench/dorvik-reader/dorvik_reader_read_bench

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include "dorvik_reader/readers.hpp"

namespace {

constexpr int64_t kRows = 1'000'000;
// Passed to set_batch_size so the environment's batch size variables are not consulted.
constexpr int64_t kBatch = 65536;

struct Fixture {
  std::string dir;
  std::string csv;
  std::string parquet;

  Fixture() {
    char tmpl[] = "/tmp/dorvik-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    csv = dir + "/data.csv";
    parquet = dir + "/data.parquet";
    arrow::Int64Builder ids;
    arrow::StringBuilder names;
    arrow::DoubleBuilder values;
    arrow::BooleanBuilder flags;
    arrow::Date32Builder days;
    // Each column follows i: for i = 10000 the row has name customer_27 (10000 % 9973), value
    // 2500.0, flag false (10000 % 3 is 1) and day 20000, counted in days since the epoch.
    for (int64_t i = 0; i < kRows; ++i) {
      (void)ids.Append(i);
      (void)names.Append("customer_" + std::to_string(i % 9973));
      (void)values.Append(static_cast<double>(i % 100000) * 0.25);
      (void)flags.Append(i % 3 == 0);
      (void)days.Append(static_cast<int32_t>(18000 + i % 2000));
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                                 arrow::field("value", arrow::float64()), arrow::field("flag", arrow::boolean()),
                                 arrow::field("day", arrow::date32())});
    auto table = arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                             values.Finish().ValueOrDie(), flags.Finish().ValueOrDie(),
                                             days.Finish().ValueOrDie()});
    {
      auto out = arrow::io::FileOutputStream::Open(csv).ValueOrDie();
      auto options = arrow::csv::WriteOptions::Defaults();
      options.quoting_style = arrow::csv::QuotingStyle::Needed;
      if (!arrow::csv::WriteCSV(*table, options, out.get()).ok()) std::abort();
      (void)out->Close();
    }
    {
      auto out = arrow::io::FileOutputStream::Open(parquet).ValueOrDie();
      auto properties = parquet::WriterProperties::Builder().compression(arrow::Compression::ZSTD)->build();
      // 128 * 1024 rows per row group splits the 1,000,000 rows into 8 groups: seven of 131,072
      // rows and a last one of 82,496.
      if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 128 * 1024, properties).ok()) {
        std::abort();
      }
      (void)out->Close();
    }
  }
  // Removes the directory and both files when the static fixture is destroyed at exit.
  ~Fixture() { std::filesystem::remove_all(dir); }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

// The files are written before any benchmark runs, so no timing includes it.
const Fixture& kFixtureReady = fixture();

// Counts the rows delivered by one full read_stream; a failure prints the reader's error and
// aborts rather than reporting a timing.
int64_t stream_rows(dorvik_reader::OnceReader& reader) {
  int64_t rows = 0;
  auto r = reader.read_stream([&](std::shared_ptr<arrow::RecordBatch> b) -> dorvik_error::Result<void> {
    rows += b->num_rows();
    return {};
  });
  if (!r) {
    std::fprintf(stderr, "read_stream failed: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return rows;
}

void finish(benchmark::State& state, int64_t rows) {
  // rows holds only the last iteration's count; any count other than kRows marks the benchmark
  // failed.
  if (rows != kRows) state.SkipWithError("wrong row count");
  // Reporting kRows items per iteration turns the items-per-second figure into rows per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A fresh reader per iteration: the schema inference over the first file is
// part of the cost, as in a first realize.
void BM_DorvikCsv(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    // The reader is rebuilt each iteration, so its cached schema starts empty and inference is
    // timed.
    auto reader = dorvik_reader::CsvReader::from_uris({fixture().csv}).value();
    reader->set_batch_size(kBatch);
    rows = stream_rows(*reader);
  }
  finish(state, rows);
}

// The inference alone (what a first schema() costs).
void BM_DorvikCsvInferOnly(benchmark::State& state) {
  // kMaxInferenceRecords equals kRows, so this inference can examine every record of the file.
  for (auto _ : state) {
    auto reader = dorvik_reader::CsvReader::from_uris({fixture().csv}).value();
    if (!reader->schema()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// A reader whose schema is already known (a later realize).
void BM_DorvikCsvCachedSchema(benchmark::State& state) {
  auto reader = dorvik_reader::CsvReader::from_uris({fixture().csv}).value();
  reader->set_batch_size(kBatch);
  (void)reader->schema();
  int64_t rows = 0;
  for (auto _ : state) rows = stream_rows(*reader);
  finish(state, rows);
}

void BM_ArrowCsv(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto input = arrow::io::ReadableFile::Open(fixture().csv).ValueOrDie();
    auto read_options = arrow::csv::ReadOptions::Defaults();
    auto parse_options = arrow::csv::ParseOptions::Defaults();
    parse_options.newlines_in_values = true;
    auto reader = arrow::csv::StreamingReader::Make(arrow::io::default_io_context(), input, read_options,
                                                    parse_options, arrow::csv::ConvertOptions::Defaults())
                      .ValueOrDie();
    // Reset each iteration so that finish sees the count of a single pass.
    rows = 0;
    std::shared_ptr<arrow::RecordBatch> batch;
    while (reader->ReadNext(&batch).ok() && batch) rows += batch->num_rows();
  }
  finish(state, rows);
}

void BM_DorvikParquet(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto reader = dorvik_reader::ParquetReader::from_uris({fixture().parquet}).value();
    reader->set_batch_size(kBatch);
    rows = stream_rows(*reader);
  }
  finish(state, rows);
}

// Batch size 0: each file merged into one batch.
void BM_DorvikParquetMerged(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto reader = dorvik_reader::ParquetReader::from_uris({fixture().parquet}).value();
    // With one file of 1,000,000 rows this delivers a single batch holding all of them, and finish
    // still sees kRows.
    reader->set_batch_size(0);
    rows = stream_rows(*reader);
  }
  finish(state, rows);
}

void BM_ArrowParquet(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto input = arrow::io::ReadableFile::Open(fixture().parquet).ValueOrDie();
    // The builder is opened on the input first, then given its properties, then built.
    parquet::arrow::FileReaderBuilder builder;
    if (!builder.Open(input).ok()) std::abort();
    parquet::ArrowReaderProperties properties;
    // Uses the same batch size as the dorvik runs; threads decode columns in parallel, and
    // pre-buffering fetches column chunks ahead of decoding.
    properties.set_batch_size(kBatch);
    properties.set_use_threads(true);
    properties.set_pre_buffer(true);
    auto file = builder.properties(properties)->Build().ValueOrDie();
    // One reader over every row group and column of the file.
    auto reader = file->GetRecordBatchReader().ValueOrDie();
    rows = 0;
    std::shared_ptr<arrow::RecordBatch> batch;
    while (reader->ReadNext(&batch).ok() && batch) rows += batch->num_rows();
  }
  finish(state, rows);
}

// Wall time is measured because the readers may decode on several threads, and each benchmark runs
// for at least 2 seconds.
BENCHMARK(BM_DorvikCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DorvikCsvInferOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DorvikCsvCachedSchema)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ArrowCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DorvikParquet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DorvikParquetMerged)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ArrowParquet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
