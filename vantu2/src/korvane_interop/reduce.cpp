/*
 * Reduces one Arrow column to a one-row array. reduce_array picks the path by tag. Count, last and
 * percentile are worked out directly on the Arrow data. Every other tag goes through
 * reduce_tensor, which gathers the valid values, runs the tensor reduction on them and casts the
 * single float result back to the type that result_type chooses. That type is float64 for mean,
 * stdev and percentile, uint64 for count, and the input type for every other tag.
 */
#include "vantu2/korvane_interop/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <arrow/array/util.h>
#include <arrow/api.h>

#include <fmt/format.h>

#include "vantu2/korvane_interop/arrays.hpp"
#include "vantu2/korvane_interop/tensor.hpp"
#include "vantu2/typecheck.hpp"
#include "vantu2/typename.hpp"

namespace vantu2::korvane_interop::reduce {

using dorvik_error::Error;
using dorvik_error::fail;
using Tag = ReduceKind::Tag;

namespace {

// Every helper here returns its result in this shape: a length-1 array of the scalar's type.
Result<std::shared_ptr<arrow::Array>> one_element(const std::shared_ptr<arrow::Scalar>& scalar) {
  DORVIK_ARROW_ASSIGN(auto array, arrow::MakeArrayFromScalar(*scalar, 1));
  return array;
}

// Counts non-null entries, so 5 rows with 2 nulls give 3, always as uint64 to match result_type
// for Count.
Result<std::shared_ptr<arrow::Array>> count(const arrow::Array& column) {
  return one_element(
      std::make_shared<arrow::UInt64Scalar>(static_cast<std::uint64_t>(column.length() - column.null_count())));
}

Result<std::shared_ptr<arrow::Array>> last(const arrow::Array& column) {
  // Any type outside this list fails before the scan, even when the column is empty.
  switch (column.type_id()) {
    case arrow::Type::BOOL:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
      break;
    default:
      return fail(Error::unsupported_data_type());
  }
  // Scans backward, so the first valid entry found is the last non-null one: [1, 2, null] gives 2.
  for (std::int64_t i = column.length() - 1; i >= 0; --i) {
    if (column.IsValid(i)) {
      DORVIK_ARROW_ASSIGN(auto scalar, column.GetScalar(i));
      return one_element(scalar);
    }
  }
  // An empty or all-null column gives one null of the input type rather than an error.
  DORVIK_ARROW_ASSIGN(auto nulls, arrow::MakeArrayOfNull(column.type(), 1));
  return nulls;
}

Result<std::shared_ptr<arrow::Array>> percentile(const arrow::Array& column, double x) {
  // An empty value list gives one float64 null.
  DORVIK_ASSIGN_OR_RETURN(auto values, typecheck::numeric_values_as_f64(column));
  if (values.empty()) {
    DORVIK_ARROW_ASSIGN(auto nulls, arrow::MakeArrayOfNull(arrow::float64(), 1));
    return nulls;
  }
  // The order test is a < b, so a NaN compares neither less nor greater.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  // x is clamped to [0, 1], so 1.5 acts as 1 and -0.2 as 0; a NaN x passes both tests unchanged.
  double q = x;
  if (q < 0) q = 0;
  if (q > 1) q = 1;
  // Nearest rank by rounding. With 5 sorted values and x = 0.3, position = round(0.3 * 4) =
  // round(1.2) = 1, the second smallest; x = 0.5 gives round(2.0) = 2, the middle one.
  const double position = std::round(q * static_cast<double>(values.size() - 1));
  std::size_t index = 0;
  if (position > 0) index = std::min(static_cast<std::size_t>(position), values.size() - 1);  // NaN stays 0
  return one_element(std::make_shared<arrow::DoubleScalar>(values[index]));
}

}  // namespace

// Last and the other unlisted tags keep the input type, so an int32 sum comes back as int32.
std::shared_ptr<arrow::DataType> result_type(const ReduceKind& kind, const std::shared_ptr<arrow::DataType>& input) {
  switch (kind.tag) {
    case Tag::Mean:
    case Tag::Stdev:
    case Tag::Percentile:
      return arrow::float64();
    case Tag::Count:
      return arrow::uint64();
    default:
      return input;
  }
}

// Only valid values reach the tensor; with none, or with an empty tensor result, cast_back gets an
// unset optional. The type check runs after the reduction, so an unsupported output type fails
// only once the tensor work is done.
Result<std::shared_ptr<arrow::Array>> reduce_tensor(const ReduceKind& kind, const std::shared_ptr<arrow::Array>& column) {
  const auto type = result_type(kind, column->type());
  DORVIK_ASSIGN_OR_RETURN(const auto values, arrays::valid_values(*column, arrays::validity_of(*column)));
  std::optional<float> value;
  if (!values.empty()) {
    DORVIK_ASSIGN_OR_RETURN(auto results, tensor::run_reduce(kind.tag, values));
    if (!results.empty()) value = results.front();
  }
  if (!arrays::can_cast_back(type->id())) {
    return fail(Error::reader(fmt::format("reduce {} does not support dtype {} yet",
                                          vantu_frontend::frontend::program::to_string(kind.tag), type_name(*type))));
  }
  return arrays::cast_back(type, {value});
}

// Count, Last and Percentile never reach the tensor path; any other tag without a tensor
// computation panics inside run_reduce.
Result<std::shared_ptr<arrow::Array>> reduce_array(const ReduceKind& kind, const std::shared_ptr<arrow::Array>& column) {
  switch (kind.tag) {
    case Tag::Count: return count(*column);
    case Tag::Last: return last(*column);
    case Tag::Percentile: return percentile(*column, kind.x);
    default: return reduce_tensor(kind, column);
  }
}

}  // namespace vantu2::korvane_interop::reduce
