// The realize loop's per-reader step: pump one reader's batches into the
// runtime, with the per-batch and per-reader log lines.
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "dorvik_dataframe/dataframe.hpp"
#include "dorvik_error/interrupt.hpp"
#include "dorvik_interface_onceframe/onceframe.hpp"
#include "dorvik_telemetry/facade.hpp"
#include "dorvik_telemetry/telemetry.hpp"

namespace dorvik_interface_onceframe::realize {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_telemetry::Level;

namespace {

constexpr const char* kTarget = "dorvik_interface_onceframe::stream";

// Info lines are written only when both the telemetry level and the facade's max level allow Info.
bool info_enabled() {
  return dorvik_telemetry::enabled(Level::Info) && dorvik_telemetry::facade::max_level() >= Level::Info;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000);
  const std::uint64_t sub = static_cast<std::uint64_t>(ns % 1000000000);
  // Truncates to whole milliseconds. For example, 1,234,567,890 ns gives 1*1000 + 234 = 1234.
  return secs * 1000 + sub / 1000000;
}

}  // namespace

Result<void> stream_input_batches(vantu2::runtime::Runtime& runtime, OnceReader& reader, std::size_t index,
                                  const RenameMap* map) {
  std::size_t batches = 0;
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();

  auto callback = [&](dorvik_reader::RecordBatchPtr batch) -> Result<void> {
    // A request to stop (Ctrl-C) is honoured between batches.
    if (dorvik_error::interrupt::requested()) return fail(dorvik_error::interrupt::error());
    batches += 1;
    // Batches and rows are counted before any renaming, so rows dropped by a rename still count
    // here.
    const auto batch_rows = static_cast<std::size_t>(batch->num_rows());
    rows += batch_rows;
    // An empty map is treated like no map, so the batch is passed unchanged and no rows are
    // dropped.
    if (map != nullptr && !map->empty()) {
      DORVIK_ASSIGN_OR_RETURN(dorvik_dataframe::DataFrame frame, dorvik_dataframe::DataFrame::try_from(std::move(batch)));
      DORVIK_ASSIGN_OR_RETURN(batch, frame.rename_columns(*map));
    }
    // runtime_ms covers only run_batch and excludes the rename step.
    const auto pass_start = std::chrono::steady_clock::now();
    DORVIK_TRY(runtime.run_batch(index, std::move(batch)));
    if (info_enabled()) {
      const std::uint64_t runtime_ms = whole_millis(std::chrono::steady_clock::now() - pass_start);
      dorvik_telemetry::facade::log(
          Level::Info, kTarget,
          fmt::format("reader={} batch={} rows={} runtime_ms={}", index, batches - 1, batch_rows, runtime_ms));
    }
    return {};
  };

  // A failure from the reader or the callback returns here, with no summary line written.
  DORVIK_TRY(reader.read_stream(callback));

  const std::uint64_t elapsed_ms = whole_millis(std::chrono::steady_clock::now() - start);
  // The summary is logged before the empty-reader check, so a reader with no batches still logs
  // batches=0.
  if (info_enabled()) {
    dorvik_telemetry::facade::log(
        Level::Info, kTarget,
        fmt::format("reader={} batches={} rows={} elapsed_ms={}", index, batches, rows, elapsed_ms));
  }
  if (batches == 0) return fail(Error::reader(fmt::format("reader `{}` produced no record batches", index)));
  return {};
}

}  // namespace dorvik_interface_onceframe::realize
