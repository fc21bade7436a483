#pragma once

// Numeric columns in the form the tensor compiler takes them: single-precision
// values plus a validity mask, and the way back to an Arrow column.

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

#include "dorvik_error/error.hpp"
#include "dorvik_error/panic.hpp"

namespace vantu2::korvane_interop::arrays {

using dorvik_error::Result;

// One numeric column: a value and a validity flag per row. The value of a
// null row is whatever the column's value buffer holds there and is never used.
struct MaskedF32 {
  std::vector<float> values;
  std::vector<bool> validity;

  std::size_t size() const { return values.size(); }
};

// Int8 to Int64, UInt8 to UInt64, Float32 and Float64: the column types that
// can enter a tensor graph.
bool is_bridge_type(arrow::Type::type id);

// Every row as the nearest single-precision value, with its validity. Any
// type outside the bridge types fails with "korvane interop only supports
// numeric arrays for now, got {}"; a column that is not the primitive array
// its type names fails with UnsupportedDataType.
Result<MaskedF32> arrow_array_to_f32(const arrow::Array& array);

// The input at length `n`: unchanged when it already has that length, else
// `n` copies of its first value and flag. The input has length `n` or 1.
MaskedF32 broadcast_numeric_input(MaskedF32 input, std::size_t n);

// The values whose flag is set, in row order.
std::vector<float> compact(const std::vector<float>& values, const std::vector<bool>& validity);

// One entry per flag: the next unused result for a set flag, absent for a
// clear one; results left over are ignored. Running out of results is an
// invariant failure.
template <class T>
std::vector<std::optional<T>> with_validity(const std::vector<bool>& validity, const std::vector<T>& results) {
  std::vector<std::optional<T>> out;
  out.reserve(validity.size());
  std::size_t next = 0;
  for (const bool valid : validity) {
    if (!valid) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (next >= results.size()) dorvik_error::panic("more valid rows than results");
    out.emplace_back(results[next++]);
  }
  return out;
}

// The bulk road through the bridge, over Arrow buffers and bitmaps instead of
// one list entry per row; it gives exactly what `arrow_array_to_f32`,
// compaction, `with_validity` and `cast_back` give together.

// Which rows of a column (or of two columns combined) are valid: a bitmap
// slice, or no bitmap when every row is.
struct Validity {
  std::shared_ptr<arrow::Buffer> bitmap;  // null: every row valid
  std::int64_t offset = 0;                // bit offset of row 0 in `bitmap`
  std::int64_t length = 0;
  std::int64_t null_count = 0;

  std::int64_t valid_count() const { return length - null_count; }
};

// The column's own validity.
Validity validity_of(const arrow::Array& array);

// Fails as `arrow_array_to_f32` does for a column it cannot convert.
Result<void> check_bridge(const arrow::Array& array);

// Rows valid in both of two columns of one length.
Result<Validity> both_valid(const Validity& a, const Validity& b);

// `length` rows, every one valid or every one null.
Result<Validity> uniform_validity(std::int64_t length, bool valid);

// The values of `array` at the rows `validity` marks valid, in row order, as
// single precision. `array` has `validity.length` rows, or one row that
// stands for every row. Fails as `arrow_array_to_f32` does.
Result<std::vector<float>> valid_values(const arrow::Array& array, const Validity& validity);

// A column of `type` with `validity`'s rows: the valid rows take `results`
// in order, converted as `cast_back` does; results left over are ignored and
// running out of them is an invariant failure.
Result<std::shared_ptr<arrow::Array>> expand(const std::shared_ptr<arrow::DataType>& type, const Validity& validity,
                                             const std::vector<float>& results);

// A Boolean column with `validity`'s rows: a valid row is true where its
// result is not 0.0.
Result<std::shared_ptr<arrow::Array>> expand_booleans(const Validity& validity, const std::vector<float>& results);

// Builds a column of `type` from single-precision results, null where absent:
// Float32 as is, Float64 widened, the integer types (but Int8) truncated
// toward zero and saturated at their bounds with NaN giving 0. Only for the
// types `can_cast_back` accepts; any other is an invariant failure.
Result<std::shared_ptr<arrow::Array>> cast_back(const std::shared_ptr<arrow::DataType>& type,
                                                const std::vector<std::optional<float>>& results);

// Whether `cast_back` converts to `id`: the bridge types but Int8.
bool can_cast_back(arrow::Type::type id);

// A single-precision value truncated toward zero and saturated into the
// integer type `T` (NaN gives 0, negatives give 0 for unsigned `T`).
template <class T>
T saturate_to(float value) {
  static_assert(std::is_integral_v<T>);
  if (std::isnan(value)) return 0;
  const double v = value;
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);  // max + 1
  if (v >= limit) return std::numeric_limits<T>::max();
  if constexpr (std::is_signed_v<T>) {
    if (v <= -limit) return std::numeric_limits<T>::min();
  } else {
    if (v <= 0) return 0;
  }
  return static_cast<T>(v);  // in range: truncates toward zero
}

}  // namespace vantu2::korvane_interop::arrays

