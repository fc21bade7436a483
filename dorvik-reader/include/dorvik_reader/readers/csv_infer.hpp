#pragma once

// Column type inference for CSV: each non-empty field is classified by its
// text, and a column's type follows from the classes seen in it.

#include <cstdint>
#include <memory>
#include <string_view>

#include <arrow/type.h>

namespace dorvik_reader::readers::csv_infer {

// Classes of a field's text (bit flags).
enum Class : std::uint16_t {
  kBoolean = 1 << 0,       // "true" / "false" in any letter case
  kInteger = 1 << 1,       // -?\d+ within 64 bits
  kFloat = 1 << 2,         // -?(\d*\.\d+|\d+\.\d*)([eE][-+]?\d+)? | -?\d+[eE][-+]?\d+
  kDate = 1 << 3,          // \d{4}-\d\d-\d\d
  kTimestampS = 1 << 4,    // date, 'T' or ' ', hh:mm:ss
  kTimestampMs = 1 << 5,   // ... with 1 to 3 decimals
  kTimestampUs = 1 << 6,   // ... with 4 to 6 decimals
  kTimestampNs = 1 << 7,   // ... with 7 to 9 decimals
  kText = 1 << 8,          // anything else
};

// The class of one non-empty field.
std::uint16_t classify(std::string_view field);

// The classes seen in one column.
struct ColumnInference {
  std::uint16_t seen = 0;

  void update(std::string_view field) {
    if (!field.empty()) seen |= classify(field);
  }
  // Nothing seen: Utf8. Booleans alone: Boolean. Integers: Int64; with
  // floats: Float64. Dates and timestamps together: the finest timestamp.
  // Any other mix: Utf8.
  std::shared_ptr<arrow::DataType> data_type() const;
};

// Records examined for inference, after the header.
inline constexpr std::int64_t kMaxInferenceRecords = 1'000'000;

}  // namespace dorvik_reader::readers::csv_infer
