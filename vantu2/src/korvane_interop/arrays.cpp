#include "vantu2/korvane_interop/arrays.hpp"

#include <arrow/api.h>
#include <fmt/format.h>

#include "vantu2/typename.hpp"

namespace vantu2::korvane_interop::arrays {

using dorvik_error::Error;
using dorvik_error::fail;

namespace {

template <class ArrowType>
Result<std::vector<float>> values_of(const arrow::Array& array) {
  using ArrayType = arrow::NumericArray<ArrowType>;
  const auto* typed = dynamic_cast<const ArrayType*>(&array);
  if (typed == nullptr) return fail(Error::unsupported_data_type());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(typed->length()));
  const auto* raw = typed->raw_values();
  for (std::int64_t i = 0; i < typed->length(); ++i) out.push_back(static_cast<float>(raw[i]));
  return out;
}

template <class ArrowType>
Result<std::shared_ptr<arrow::Array>> build(const std::shared_ptr<arrow::DataType>& type,
                                            const std::vector<std::optional<float>>& results) {
  using CType = typename ArrowType::c_type;
  arrow::NumericBuilder<ArrowType> builder(type, arrow::default_memory_pool());
  DORVIK_ARROW_TRY(builder.Reserve(static_cast<std::int64_t>(results.size())));
  for (const auto& r : results) {
    if (!r) {
      builder.UnsafeAppendNull();
    } else if constexpr (std::is_floating_point_v<CType>) {
      builder.UnsafeAppend(static_cast<CType>(*r));
    } else {
      builder.UnsafeAppend(saturate_to<CType>(*r));
    }
  }
  std::shared_ptr<arrow::Array> out;
  DORVIK_ARROW_TRY(builder.Finish(&out));
  return out;
}

}  // namespace

bool is_bridge_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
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

bool can_cast_back(arrow::Type::type id) { return id != arrow::Type::INT8 && is_bridge_type(id); }

Result<MaskedF32> arrow_array_to_f32(const arrow::Array& array) {
  Result<std::vector<float>> values;
  switch (array.type_id()) {
    case arrow::Type::INT8: values = values_of<arrow::Int8Type>(array); break;
    case arrow::Type::INT16: values = values_of<arrow::Int16Type>(array); break;
    case arrow::Type::INT32: values = values_of<arrow::Int32Type>(array); break;
    case arrow::Type::INT64: values = values_of<arrow::Int64Type>(array); break;
    case arrow::Type::UINT8: values = values_of<arrow::UInt8Type>(array); break;
    case arrow::Type::UINT16: values = values_of<arrow::UInt16Type>(array); break;
    case arrow::Type::UINT32: values = values_of<arrow::UInt32Type>(array); break;
    case arrow::Type::UINT64: values = values_of<arrow::UInt64Type>(array); break;
    case arrow::Type::FLOAT: values = values_of<arrow::FloatType>(array); break;
    case arrow::Type::DOUBLE: values = values_of<arrow::DoubleType>(array); break;
    default:
      return fail(Error::reader(
          fmt::format("korvane interop only supports numeric arrays for now, got {}", type_name(*array.type()))));
  }
  if (!values) return fail(std::move(values.error()));
  MaskedF32 out;
  out.values = std::move(*values);
  out.validity.reserve(out.values.size());
  for (std::int64_t i = 0; i < array.length(); ++i) out.validity.push_back(array.IsValid(i));
  if (out.values.size() != out.validity.size()) {
    dorvik_error::panic(fmt::format("masked column lengths differ: {} values, {} flags", out.values.size(), out.validity.size()));
  }
  return out;
}

MaskedF32 broadcast_numeric_input(MaskedF32 input, std::size_t n) {
  if (input.size() == n) return input;
  if (input.values.empty() || input.validity.empty()) {
    dorvik_error::panic("broadcast of an empty column");
  }
  MaskedF32 out;
  out.values.assign(n, input.values.front());
  out.validity.assign(n, input.validity.front());
  if (out.values.size() != out.validity.size()) {
    dorvik_error::panic(fmt::format("masked column lengths differ: {} values, {} flags", out.values.size(), out.validity.size()));
  }
  return out;
}

std::vector<float> compact(const std::vector<float>& values, const std::vector<bool>& validity) {
  std::vector<float> out;
  const std::size_t n = std::min(values.size(), validity.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (validity[i]) out.push_back(values[i]);
  }
  return out;
}

Result<std::shared_ptr<arrow::Array>> cast_back(const std::shared_ptr<arrow::DataType>& type,
                                                const std::vector<std::optional<float>>& results) {
  switch (type->id()) {
    case arrow::Type::INT16: return build<arrow::Int16Type>(type, results);
    case arrow::Type::INT32: return build<arrow::Int32Type>(type, results);
    case arrow::Type::INT64: return build<arrow::Int64Type>(type, results);
    case arrow::Type::UINT8: return build<arrow::UInt8Type>(type, results);
    case arrow::Type::UINT16: return build<arrow::UInt16Type>(type, results);
    case arrow::Type::UINT32: return build<arrow::UInt32Type>(type, results);
    case arrow::Type::UINT64: return build<arrow::UInt64Type>(type, results);
    case arrow::Type::FLOAT: return build<arrow::FloatType>(type, results);
    case arrow::Type::DOUBLE: return build<arrow::DoubleType>(type, results);
    default:
      dorvik_error::panic(fmt::format("no conversion of single-precision results to {}", type_name(*type)));
  }
}

}  // namespace vantu2::korvane_interop::arrays
