/*
 * Decides which Arrow types numeric operations accept and converts such a column to doubles.
 * numeric_values_as_f64 refuses any type outside is_numeric_kernel_type. It then drops nulls and
 * casts the remaining values to float64. INT8, BOOL and DATE32 columns are not accepted.
 */
#include "vantu2/typecheck.hpp"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <fmt/format.h>

#include "vantu2/typename.hpp"

namespace vantu2::typecheck {

using dorvik_error::Error;
using dorvik_error::fail;

bool is_numeric_kernel_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return true;
    default:
      return false;
  }
}

dorvik_error::Result<std::vector<double>> numeric_values_as_f64(const arrow::Array& column) {
  if (!is_numeric_kernel_type(column.type_id())) {
    return fail(Error::reader(
        fmt::format("numeric operation does not support dtype {} yet", type_name(*column.type()))));
  }
  // Nulls are removed first, so the result has one entry per valid row, e.g. [1, null, 3] gives
  // {1.0, 3.0}.
  DORVIK_ARROW_ASSIGN(arrow::Datum valid, arrow::compute::DropNull(arrow::Datum(column.data())));
  // 64-bit integers round to the nearest double instead of failing.
  arrow::compute::CastOptions options = arrow::compute::CastOptions::Safe(arrow::float64());
  options.allow_float_truncate = true;
  DORVIK_ARROW_ASSIGN(arrow::Datum as_f64, arrow::compute::Cast(valid, options));
  // raw_values already accounts for the array's offset, so the copy covers exactly the valid rows.
  const arrow::DoubleArray doubles(as_f64.array());
  return std::vector<double>(doubles.raw_values(), doubles.raw_values() + doubles.length());
}

}  // namespace vantu2::typecheck
