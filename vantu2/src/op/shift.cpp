// Lead, lag, difference and percent change of one column.

#include <cmath>
#include <type_traits>

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>

#include "vantu2/op/unary_op.hpp"

namespace vantu2::op::unary_op {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

// Element types that shift_array accepts. Any other type id, nested or temporal for example, is
// rejected as unsupported.
bool shiftable(arrow::Type::type id) {
  switch (id) {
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
      return true;
    default:
      return false;
  }
}

// Whether the column is the array class its type names.
bool viewable(const arrow::Array& column) {
  switch (column.type_id()) {
    case arrow::Type::BOOL: return dynamic_cast<const arrow::BooleanArray*>(&column) != nullptr;
    case arrow::Type::STRING: return dynamic_cast<const arrow::StringArray*>(&column) != nullptr;
    default: return dynamic_cast<const arrow::PrimitiveArray*>(&column) != nullptr;
  }
}

// Computes (x[i] - x[i-n]) / x[i-n] in double. The first n rows are null, and so is any row where
// either value is null or the earlier value is zero. Example with n=1 on [2,3,0,5]: null, 0.5,
// -1.0, null.
template <class ArrowType>
Result<ArrayPtr> pct_change_typed(const arrow::Array& column, std::size_t n) {
  using CType = typename ArrowType::c_type;
  const auto* typed = dynamic_cast<const arrow::NumericArray<ArrowType>*>(&column);
  // The downcast fails when the column's class does not match the template type, and that is
  // reported as an unsupported type.
  if (typed == nullptr) return fail(Error::unsupported_data_type());
  const auto len = static_cast<std::size_t>(typed->length());
  arrow::DoubleBuilder builder;
  DORVIK_ARROW_TRY(builder.Reserve(typed->length()));
  for (std::size_t i = 0; i < len; ++i) {
    if (i < n) {
      builder.UnsafeAppendNull();
      continue;
    }
    const auto row = static_cast<std::int64_t>(i);
    const auto prev = static_cast<std::int64_t>(i - n);
    if (typed->IsNull(row) || typed->IsNull(prev)) {
      builder.UnsafeAppendNull();
      continue;
    }
    const CType x = typed->Value(row);
    const CType p = typed->Value(prev);
    if (p == CType{0}) {  // +0.0 and -0.0 alike; NaN is not zero
      builder.UnsafeAppendNull();
      continue;
    }
    // The subtraction is done in double, so unsigned inputs such as x=2, p=5 give -0.6 rather than
    // a wrapped difference.
    const double xd = static_cast<double>(x);
    const double pd = static_cast<double>(p);
    builder.UnsafeAppend((xd - pd) / pd);
  }
  std::shared_ptr<arrow::Array> out;
  DORVIK_ARROW_TRY(builder.Finish(&out));
  return out;
}

}  // namespace

Result<ArrayPtr> shift_array(const arrow::Array& column, Shift shift) {
  if (!shiftable(column.type_id()) || !viewable(column)) return fail(Error::unsupported_data_type());
  const auto len = static_cast<std::size_t>(column.length());
  // The source row of every output row, null where it lies outside.
  arrow::Int64Builder indices;
  DORVIK_ARROW_TRY(indices.Reserve(column.length()));
  for (std::size_t j = 0; j < len; ++j) {
    // A lead reads row j+n and a lag reads row j-n. The lead bound is written as n < len - j,
    // which never forms j + n. Example, len 4: lag 1 gives indices [null,0,1,2] and lead 1 gives
    // [1,2,3,null].
    const bool inside = shift.lead ? shift.n < len - j : j >= shift.n;
    if (!inside) {
      indices.UnsafeAppendNull();
    } else {
      indices.UnsafeAppend(static_cast<std::int64_t>(shift.lead ? j + shift.n : j - shift.n));
    }
  }
  std::shared_ptr<arrow::Array> index_array;
  DORVIK_ARROW_TRY(indices.Finish(&index_array));
  // A null index yields a null row, so the result keeps the column's type and length.
  DORVIK_ARROW_ASSIGN(auto taken, arrow::compute::Take(column, *index_array));
  return taken;
}

Result<ArrayPtr> diff_array(const arrow::Array& column, std::size_t n) {
  // When n reaches or exceeds the length, no row has a partner, so an all-null column of the same
  // type and length is returned without calling the kernel.
  if (n >= static_cast<std::size_t>(column.length())) {
    DORVIK_ARROW_ASSIGN(auto nulls, arrow::MakeArrayOfNull(column.type(), column.length()));
    return nulls;
  }
  // The unchecked kernel wraps integers and follows IEEE for floats.
  DORVIK_ARROW_ASSIGN(auto out, arrow::compute::PairwiseDiff(column, arrow::compute::PairwiseOptions(
                                                                         static_cast<std::int64_t>(n)),
                                                             /*check_overflow=*/false));
  return out;
}

Result<ArrayPtr> pct_change_array(const arrow::Array& column, std::size_t n) {
  // BOOL and STRING pass shiftable but are not listed here, so pct_change fails on them as
  // unsupported.
  switch (column.type_id()) {
    case arrow::Type::INT16: return pct_change_typed<arrow::Int16Type>(column, n);
    case arrow::Type::INT32: return pct_change_typed<arrow::Int32Type>(column, n);
    case arrow::Type::INT64: return pct_change_typed<arrow::Int64Type>(column, n);
    case arrow::Type::UINT8: return pct_change_typed<arrow::UInt8Type>(column, n);
    case arrow::Type::UINT16: return pct_change_typed<arrow::UInt16Type>(column, n);
    case arrow::Type::UINT32: return pct_change_typed<arrow::UInt32Type>(column, n);
    case arrow::Type::UINT64: return pct_change_typed<arrow::UInt64Type>(column, n);
    case arrow::Type::FLOAT: return pct_change_typed<arrow::FloatType>(column, n);
    case arrow::Type::DOUBLE: return pct_change_typed<arrow::DoubleType>(column, n);
    default: return fail(Error::unsupported_data_type());
  }
}

}  // namespace vantu2::op::unary_op
