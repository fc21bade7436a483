/*
 * Turns a record batch into a DataFrame by dropping rows that hold any null, renames schema fields
 * over the same column arrays, and formats elapsed times for the conversion log line. try_from
 * first scans null counts. A batch with no nulls is wrapped unchanged. Otherwise it prepares the
 * compute registry once, ANDs the validity mask of every column, takes the surviving row indices
 * and rebuilds the batch. The log line is built only when telemetry has Info enabled.
 */
#include "dorvik_dataframe/dataframe.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include <arrow/array.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "dorvik_telemetry/telemetry.hpp"

namespace dorvik_dataframe {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

// Passed to the telemetry facade as the log target; the test expects it inside the "[INFO ...]"
// prefix.
constexpr const char* kLogTarget = "dorvik_dataframe::from_internal";

// Prepares the compute function registry at most once per process, even with concurrent callers.
// It runs only on the null-dropping path, so batches without nulls never touch it.
void ensure_compute() {
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

// "{integer}[.{fraction}]{unit}": the fraction has `digits` places at most and
// no trailing zeros.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor, const char* unit) {
  // Emits `fraction` one digit at a time, starting at `divisor`, and stops as soon as the
  // remainder is zero, so no trailing zeros appear. Example: decimal(1, 200'000, 100'000, "ms")
  // gives "1.", then 200'000/100'000 = 2, leaving 0, so the result is "1.2ms".
  std::string out = fmt::format("{}", integer);
  if (fraction > 0) {
    out.push_back('.');
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  // Negative durations are clamped to zero and print as "0ns".
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  // The first unit whose whole part is at least 1 wins. Example: 1'000'000'001 ns gives secs 1 and
  // nanos 1. The divisor 100'000'000 yields eight zeros and then "1", so the result is
  // "1.000000001s".
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  // Below 1µs there is no fraction, so `divisor` is never used.
  return decimal(nanos, 0, 1, "ns");
}

Result<DataFrame> DataFrame::try_from(std::shared_ptr<arrow::RecordBatch> batch) {
  dorvik_telemetry::init_from_env();
  const auto start = std::chrono::steady_clock::now();

  // A cheap pre-scan of the cached null counts. When it finds nothing, the same shared pointer is
  // returned, which the pass-through test checks by pointer equality.
  bool has_nulls = false;
  for (const auto& column : batch->columns()) {
    if (column->null_count() > 0) {
      has_nulls = true;
      break;
    }
  }

  std::shared_ptr<arrow::RecordBatch> result = batch;
  if (has_nulls) {
    ensure_compute();
    // The rows where every column is valid, in ascending order.
    arrow::Datum keep;
    // `keep` starts empty, so the first column's mask is moved in and later masks are ANDed.
    // Example: validity a = 1,0,1,1 and b = 1,1,1,0 give keep = 1,0,1,0, which yields indices [0,
    // 2].
    for (const auto& column : batch->columns()) {
      DORVIK_ARROW_ASSIGN(arrow::Datum valid, arrow::compute::IsValid(column));
      if (keep.is_value()) {
        DORVIK_ARROW_ASSIGN(keep, arrow::compute::And(keep, valid));
      } else {
        keep = std::move(valid);
      }
    }
    DORVIK_ARROW_ASSIGN(arrow::Datum indices, arrow::compute::CallFunction("indices_nonzero", {keep}));
    DORVIK_ARROW_ASSIGN(arrow::Datum taken, arrow::compute::Take(arrow::Datum(batch), indices));
    auto taken_batch = taken.record_batch();
    // Rebuilt over the input's own schema object, so field and schema metadata stay exactly as
    // given; the test compares schemas with metadata.
    result = arrow::RecordBatch::Make(batch->schema(), taken_batch->num_rows(), taken_batch->columns());
  }

  // The timing and formatting work happens only when Info is on; with logging off, nothing is
  // formatted.
  if (dorvik_telemetry::enabled(dorvik_telemetry::Level::Info)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    dorvik_telemetry::facade::logf(dorvik_telemetry::Level::Info, kLogTarget, "from_internal took {} (rows={}, cols={})",
                                   format_duration(elapsed), result->num_rows(), result->num_columns());
  }
  return DataFrame(std::move(result));
}

Result<std::shared_ptr<arrow::RecordBatch>> DataFrame::rename_columns(
    const std::unordered_map<std::string, std::string>& mapping) const {
  // An empty mapping returns the wrapped batch pointer itself, not a copy.
  if (mapping.empty()) return batch_;
  const auto& schema = batch_->schema();
  arrow::FieldVector fields;
  fields.reserve(static_cast<std::size_t>(schema->num_fields()));
  for (const auto& field : schema->fields()) {
    // Each field is looked up once by its original name, so renames never chain: {a→b, b→a} swaps
    // the two names. Keys naming no field are ignored.
    auto it = mapping.find(field->name());
    if (it == mapping.end()) {
      fields.push_back(field);
    } else {
      // A fresh field keeps the type and nullability but no metadata. Duplicate names are not
      // rejected; the test builds two fields named "b".
      fields.push_back(arrow::field(it->second, field->type(), field->nullable()));
    }
  }
  auto renamed = arrow::schema(std::move(fields), schema->metadata());
  auto out = arrow::RecordBatch::Make(std::move(renamed), batch_->num_rows(), batch_->columns());
  // The column arrays are shared with the wrapped batch; only the schema is new.
  DORVIK_ARROW_TRY(out->Validate());
  return out;
}

}  // namespace dorvik_dataframe
