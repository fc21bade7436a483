/*
 * Renders single cells of Arrow columns as text and orders them, for building row keys and for
 * comparing scalars. Every entry point resolves a type id through supported_id, which rejects ids
 * that class_name has no entry for, and then check_class confirms the array's dynamic class. Only
 * after both checks do append_value and compare_values static_cast on that id. KeyEncoder runs
 * this validation once per column in make and then writes key text for any row. ScalarComparator
 * validates both arrays against the left one's id and keeps only raw pointers, so both arrays must
 * outlive it. row_key, value_text and compare_scalar each build a fresh encoder or comparator per
 * call.
 */
#include "vantu2/rowkey.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "vantu_frontend/frontend/float_text.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace vantu2::rowkey {

using dorvik_error::Error;
using dorvik_error::fail;
using dorvik_error::Result;
using vantu_frontend::frontend::type_name::type_name;

namespace {

// The array class each supported type id is read through, by name.
const char* class_name(arrow::Type::type id) {
  // The supported set is exactly the ids listed here; any other id, for example INT8 or a float16
  // column, returns nullptr, which supported_id treats as unsupported.
  switch (id) {
    case arrow::Type::BOOL: return "BooleanArray";
    case arrow::Type::INT16: return "Int16Array";
    case arrow::Type::INT32: return "Int32Array";
    case arrow::Type::INT64: return "Int64Array";
    case arrow::Type::UINT8: return "UInt8Array";
    case arrow::Type::UINT16: return "UInt16Array";
    case arrow::Type::UINT32: return "UInt32Array";
    case arrow::Type::UINT64: return "UInt64Array";
    case arrow::Type::FLOAT: return "Float32Array";
    case arrow::Type::DOUBLE: return "Float64Array";
    case arrow::Type::DATE32: return "Date32Array";
    case arrow::Type::BINARY: return "BinaryArray";
    case arrow::Type::LARGE_BINARY: return "LargeBinaryArray";
    case arrow::Type::STRING: return "StringArray";
    case arrow::Type::LARGE_STRING: return "LargeStringArray";
    default: return nullptr;
  }
}

// Whether `array` is an instance of the array class of `id`.
bool has_class(const arrow::Array& array, arrow::Type::type id) {
  // The id test comes first and the dynamic_cast second, so a matching id on an unexpected
  // subclass is still rejected; this is what later static_casts on the same id depend on.
  if (array.type_id() != id) return false;
  switch (id) {
    case arrow::Type::BOOL: return dynamic_cast<const arrow::BooleanArray*>(&array) != nullptr;
    case arrow::Type::INT16: return dynamic_cast<const arrow::Int16Array*>(&array) != nullptr;
    case arrow::Type::INT32: return dynamic_cast<const arrow::Int32Array*>(&array) != nullptr;
    case arrow::Type::INT64: return dynamic_cast<const arrow::Int64Array*>(&array) != nullptr;
    case arrow::Type::UINT8: return dynamic_cast<const arrow::UInt8Array*>(&array) != nullptr;
    case arrow::Type::UINT16: return dynamic_cast<const arrow::UInt16Array*>(&array) != nullptr;
    case arrow::Type::UINT32: return dynamic_cast<const arrow::UInt32Array*>(&array) != nullptr;
    case arrow::Type::UINT64: return dynamic_cast<const arrow::UInt64Array*>(&array) != nullptr;
    case arrow::Type::FLOAT: return dynamic_cast<const arrow::FloatArray*>(&array) != nullptr;
    case arrow::Type::DOUBLE: return dynamic_cast<const arrow::DoubleArray*>(&array) != nullptr;
    case arrow::Type::DATE32: return dynamic_cast<const arrow::Date32Array*>(&array) != nullptr;
    case arrow::Type::BINARY: return dynamic_cast<const arrow::BinaryArray*>(&array) != nullptr;
    case arrow::Type::LARGE_BINARY: return dynamic_cast<const arrow::LargeBinaryArray*>(&array) != nullptr;
    case arrow::Type::STRING: return dynamic_cast<const arrow::StringArray*>(&array) != nullptr;
    case arrow::Type::LARGE_STRING: return dynamic_cast<const arrow::LargeStringArray*>(&array) != nullptr;
    default: return false;
  }
}

Error unsupported(std::string_view label, const arrow::DataType& type) {
  return Error::reader(fmt::format("{} does not support key dtype {} yet", label, type_name(type)));
}

// class_name(expected) is non-null here because callers only pass ids that supported_id has
// already accepted.
Error class_mismatch(std::string_view label, arrow::Type::type expected, const arrow::DataType& got) {
  return Error::reader(fmt::format("{} key expected {}, got {}", label, class_name(expected), type_name(got)));
}

// Checks that `column` can be read as the class of `id` (a supported id).
Result<void> check_class(std::string_view label, const arrow::Array& column, arrow::Type::type id) {
  // Callers run supported_id first, so `id` is always one of the listed ids.
  if (!has_class(column, id)) return fail(class_mismatch(label, id, *column.type()));
  return {};
}

Result<arrow::Type::type> supported_id(std::string_view label, const arrow::Array& column) {
  const auto id = column.type_id();
  if (class_name(id) == nullptr) return fail(unsupported(label, *column.type()));
  return id;
}

template <class T>
void append_integer(std::string& out, T value) {
  // 32 bytes is more than the 20 characters of the longest 64-bit text, "-9223372036854775808", so
  // to_chars cannot run short and res.ptr marks the end of the digits.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

// Positional notation of the shortest round-trip digits at the value's own
// width ("NaN", "inf", "-inf" and "-0" included).
template <class T>
void append_float(std::string& out, T value) {
  vantu_frontend::frontend::float_text::append_positional(out, value);
}

// Bytes are read as unsigned char, so 0xff prints as 255 rather than -1; for example the bytes 01
// ff render as "[1, 255]" and an empty value as "[]".
void append_bytes(std::string& out, std::string_view bytes) {
  out += '[';
  bool first = true;
  for (unsigned char b : bytes) {
    if (!first) out += ", ";
    first = false;
    append_integer(out, static_cast<unsigned>(b));
  }
  out += ']';
}

// Appends the value text of a non-null element; `id` is the checked type id.
void append_value(std::string& out, arrow::Type::type id, const arrow::Array& a, std::int64_t i) {
  // Strings are appended raw while binary values become a bracketed byte list; DATE32 writes its
  // stored day count as a plain integer, and BOOL writes "true" or "false".
  switch (id) {
    case arrow::Type::BOOL:
      out += static_cast<const arrow::BooleanArray&>(a).Value(i) ? "true" : "false";
      return;
    case arrow::Type::INT16: return append_integer(out, static_cast<const arrow::Int16Array&>(a).Value(i));
    case arrow::Type::INT32: return append_integer(out, static_cast<const arrow::Int32Array&>(a).Value(i));
    case arrow::Type::INT64: return append_integer(out, static_cast<const arrow::Int64Array&>(a).Value(i));
    case arrow::Type::UINT8:
      return append_integer(out, static_cast<unsigned>(static_cast<const arrow::UInt8Array&>(a).Value(i)));
    case arrow::Type::UINT16: return append_integer(out, static_cast<const arrow::UInt16Array&>(a).Value(i));
    case arrow::Type::UINT32: return append_integer(out, static_cast<const arrow::UInt32Array&>(a).Value(i));
    case arrow::Type::UINT64: return append_integer(out, static_cast<const arrow::UInt64Array&>(a).Value(i));
    case arrow::Type::FLOAT: return append_float(out, static_cast<const arrow::FloatArray&>(a).Value(i));
    case arrow::Type::DOUBLE: return append_float(out, static_cast<const arrow::DoubleArray&>(a).Value(i));
    case arrow::Type::DATE32: return append_integer(out, static_cast<const arrow::Date32Array&>(a).Value(i));
    case arrow::Type::BINARY: return append_bytes(out, static_cast<const arrow::BinaryArray&>(a).GetView(i));
    case arrow::Type::LARGE_BINARY:
      return append_bytes(out, static_cast<const arrow::LargeBinaryArray&>(a).GetView(i));
    case arrow::Type::STRING: out += static_cast<const arrow::StringArray&>(a).GetView(i); return;
    case arrow::Type::LARGE_STRING: out += static_cast<const arrow::LargeStringArray&>(a).GetView(i); return;
    default: return;  // unreachable: ids are checked before use
  }
}

void append_element(std::string& out, arrow::Type::type id, const arrow::Array& a, std::int64_t i) {
  // A null writes kNullText whatever the column type, so nulls never reach the typed switch.
  if (a.IsNull(i)) {
    out += kNullText;
  } else {
    append_value(out, id, a, i);
  }
}

template <class T>
std::strong_ordering order(T a, T b) {
  if (a < b) return std::strong_ordering::less;
  if (b < a) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// IEEE comparison; unordered (a NaN on either side) counts as equal.
template <class T>
std::strong_ordering float_order(T a, T b) {
  // Under IEEE rules -0.0 and 0.0 are neither less nor greater, so they also compare equal.
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  // Comparison is lexicographic with a prefix sorting first, e.g. "ab" < "abc" < "b".
  const int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

template <class A>
const A& as(const arrow::Array& a) {
  return static_cast<const A&>(a);
}

std::strong_ordering compare_values(arrow::Type::type id, const arrow::Array& l, std::int64_t i,
                                    const arrow::Array& r, std::int64_t j) {
  // Nulls sort before every value and two nulls are equal, so (null, 3) is less and (3, null) is
  // greater.
  const bool ln = l.IsNull(i);
  const bool rn = r.IsNull(j);
  if (ln || rn) {
    if (ln && rn) return std::strong_ordering::equal;
    return ln ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  switch (id) {
    case arrow::Type::BOOL:
      return order(as<arrow::BooleanArray>(l).Value(i), as<arrow::BooleanArray>(r).Value(j));
    case arrow::Type::INT16: return order(as<arrow::Int16Array>(l).Value(i), as<arrow::Int16Array>(r).Value(j));
    case arrow::Type::INT32: return order(as<arrow::Int32Array>(l).Value(i), as<arrow::Int32Array>(r).Value(j));
    case arrow::Type::INT64: return order(as<arrow::Int64Array>(l).Value(i), as<arrow::Int64Array>(r).Value(j));
    case arrow::Type::UINT8: return order(as<arrow::UInt8Array>(l).Value(i), as<arrow::UInt8Array>(r).Value(j));
    case arrow::Type::UINT16:
      return order(as<arrow::UInt16Array>(l).Value(i), as<arrow::UInt16Array>(r).Value(j));
    case arrow::Type::UINT32:
      return order(as<arrow::UInt32Array>(l).Value(i), as<arrow::UInt32Array>(r).Value(j));
    case arrow::Type::UINT64:
      return order(as<arrow::UInt64Array>(l).Value(i), as<arrow::UInt64Array>(r).Value(j));
    case arrow::Type::FLOAT:
      return float_order(as<arrow::FloatArray>(l).Value(i), as<arrow::FloatArray>(r).Value(j));
    case arrow::Type::DOUBLE:
      return float_order(as<arrow::DoubleArray>(l).Value(i), as<arrow::DoubleArray>(r).Value(j));
    case arrow::Type::DATE32:
      return order(as<arrow::Date32Array>(l).Value(i), as<arrow::Date32Array>(r).Value(j));
    case arrow::Type::BINARY:
      return bytes_order(as<arrow::BinaryArray>(l).GetView(i), as<arrow::BinaryArray>(r).GetView(j));
    case arrow::Type::LARGE_BINARY:
      return bytes_order(as<arrow::LargeBinaryArray>(l).GetView(i), as<arrow::LargeBinaryArray>(r).GetView(j));
    case arrow::Type::STRING:
      return bytes_order(as<arrow::StringArray>(l).GetView(i), as<arrow::StringArray>(r).GetView(j));
    case arrow::Type::LARGE_STRING:
      return bytes_order(as<arrow::LargeStringArray>(l).GetView(i), as<arrow::LargeStringArray>(r).GetView(j));
    default: return std::strong_ordering::equal;  // unreachable: ids are checked before use
  }
}

}  // namespace

// The double and float overloads each format at their own width, so a float 0.1 gets the float's
// shortest digits rather than those of its widened double.
std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string float_text(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

// Columns are validated in order and the first unsupported or mismatched one fails the whole
// encoder, with `label` in the message.
Result<KeyEncoder> KeyEncoder::make(std::string_view label, std::vector<std::shared_ptr<arrow::Array>> columns) {
  KeyEncoder encoder;
  encoder.columns_.reserve(columns.size());
  for (const auto& column : columns) {
    DORVIK_ASSIGN_OR_RETURN(const auto id, supported_id(label, *column));
    DORVIK_TRY(check_class(label, *column, id));
    encoder.columns_.push_back(Column{id, column.get()});
  }
  // columns_ holds raw pointers taken before this move; moving the shared_ptrs does not move the
  // arrays they own, so owned_ keeps those pointers valid for the encoder's life.
  encoder.owned_ = std::move(columns);
  return encoder;
}

void KeyEncoder::append_key(std::size_t row, std::string& out) const {
  // Every column, including the last, is followed by kKeySeparator, and text is appended to `out`
  // without clearing it. With columns (int32 5, null), the key is "5", separator, kNullText,
  // separator. `row` must be below every column's length.
  const auto i = static_cast<std::int64_t>(row);
  for (const auto& column : columns_) {
    append_element(out, column.id, *column.array, i);
    out += kKeySeparator;
  }
}

Result<std::string> row_key(std::string_view label, const RowSource& source, std::size_t row) {
  // A new encoder is built per call, so every column is revalidated each time; callers that need
  // many rows can keep a KeyEncoder instead.
  DORVIK_ASSIGN_OR_RETURN(auto encoder, KeyEncoder::make(label, source.columns()));
  return encoder.key(row);
}

Result<std::string> row_key(std::string_view label, const arrow::RecordBatch& batch, std::size_t row) {
  // The batch is adapted to a RowSource, so its columns are encoded in batch order.
  return row_key(label, RecordBatchSource(batch), row);
}

// The same text as one column's share of a row key, but without the trailing separator.
Result<std::string> value_text(std::string_view label, const arrow::Array& column, std::size_t row) {
  DORVIK_ASSIGN_OR_RETURN(const auto id, supported_id(label, column));
  DORVIK_TRY(check_class(label, column, id));
  std::string out;
  append_element(out, id, column, static_cast<std::int64_t>(row));
  return out;
}

Result<ScalarComparator> ScalarComparator::make(std::string_view label, const arrow::Array& left,
                                                const arrow::Array& right) {
  // The id is taken from the left array alone. A right array of another type fails check_class
  // with a message naming the left array's class.
  DORVIK_ASSIGN_OR_RETURN(const auto id, supported_id(label, left));
  DORVIK_TRY(check_class(label, left, id));
  DORVIK_TRY(check_class(label, right, id));
  ScalarComparator comparator;
  comparator.id_ = id;
  comparator.left_ = &left;
  comparator.right_ = &right;
  return comparator;
}

// Both rows must be within their arrays' lengths; they are only converted to Arrow's signed index
// type here.
std::strong_ordering ScalarComparator::compare(std::size_t left_row, std::size_t right_row) const {
  return compare_values(id_, *left_, static_cast<std::int64_t>(left_row), *right_,
                        static_cast<std::int64_t>(right_row));
}

Result<std::strong_ordering> compare_scalar(std::string_view label, const arrow::Array& left, std::size_t left_row,
                                            const arrow::Array& right, std::size_t right_row) {
  // One-off comparison that builds and discards a comparator, so both arrays are checked on every
  // call.
  DORVIK_ASSIGN_OR_RETURN(const auto comparator, ScalarComparator::make(label, left, right));
  return comparator.compare(left_row, right_row);
}

}  // namespace vantu2::rowkey
