/*
 * Turns Arrow columns into Python lists and record batches into dicts of those lists, with one
 * Python object per value. A column may arrive as several pieces of one data type.
 * pieces_to_py_list counts their rows, makes a list of exactly that length and hands it to the
 * typed filler chosen by the type id. fill walks the pieces in order and writes each slot once,
 * None for nulls. Dates and timestamps are built through the datetime module, which is looked up
 * once per column, and any failed Python call raises through check.
 */
#include "arrow_py.hpp"

#include <cstdint>
#include <span>
#include <vector>
#include <string>

#include <arrow/array/array_binary.h>
#include <arrow/array/array_primitive.h>
#include <arrow/type.h>

#include "binding/convert.hpp"
#include "binding/raise.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace dorvik::arrow_py {
namespace {

using binding::check;
using binding::Ref;

// Appends `item` (a new reference) to `list` at `i` (the list was made with
// its final length).
void put(PyObject* list, int64_t i, Ref item) { PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item.release()); }

Ref none() { return Ref::borrow(Py_None); }

// The pieces of one column, in row order, all of one data type.
using Pieces = std::span<const arrow::Array* const>;

// The static_cast relies on every piece being an ArrayT, which the type switch in
// pieces_to_py_list provides; `convert` is called only for rows that are not null.
template <class ArrayT, class F>
void fill(PyObject* list, Pieces column, F&& convert) {
  // `at` is the list index of the current piece's first row: with pieces of 3 and 2 rows, the
  // second piece fills slots 3 and 4.
  int64_t at = 0;
  for (const auto* piece : column) {
    const auto& a = static_cast<const ArrayT&>(*piece);
    for (int64_t i = 0; i < a.length(); ++i) {
      put(list, at + i, a.IsNull(i) ? none() : convert(a, i));
    }
    at += a.length();
  }
}

template <class ArrayT>
void fill_signed(PyObject* list, Pieces column) {
  fill<ArrayT>(list, column, [](const ArrayT& a, int64_t i) {
    // Every signed width fits in long long, so widening first never loses a value.
    return check(PyLong_FromLongLong(static_cast<long long>(a.Value(i))));
  });
}

template <class ArrayT>
void fill_unsigned(PyObject* list, Pieces column) {
  fill<ArrayT>(list, column, [](const ArrayT& a, int64_t i) {
    // Every unsigned width fits in unsigned long long, so a UINT64 value above the signed range
    // still becomes the right Python int.
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(a.Value(i))));
  });
}

template <class ArrayT>
void fill_utf8(PyObject* list, Pieces column) {
  fill<ArrayT>(list, column, [](const ArrayT& a, int64_t i) {
    std::string_view v = a.GetView(i);
    // A null errors argument means strict decoding, so a string value with ill-formed UTF-8 raises
    // UnicodeDecodeError instead of being patched.
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
  });
}

// Binary values as text: every ill-formed UTF-8 sequence becomes U+FFFD.
template <class ArrayT>
void append_binary_as_utf8(PyObject* list, Pieces column) {
  fill<ArrayT>(list, column, [](const ArrayT& a, int64_t i) {
    std::string_view v = a.GetView(i);
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
  });
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day number (days since 1970-01-01); exact
// for every 32-bit day number.
CivilDate civil_from_days(int64_t z) {
  // Worked example: day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1 and
  // y 1970, that is 1970-01-01.
  z += 719468;
  // Subtracting before dividing makes the division floor for negative z, where plain division
  // would round toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted with mp 0 as March, so mp 10 and 11 are January and February.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, so one is added for them.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

Ref datetime_module() { return check(PyImport_ImportModule("datetime")); }

void append_date32(PyObject* list, Pieces column) {
  Ref module = datetime_module();
  Ref date_type = check(PyObject_GetAttrString(module.get(), "date"));
  // The date type is looked up once, outside the per-row lambda, and captured by reference.
  fill<arrow::Date32Array>(list, column, [&](const arrow::Date32Array& a, int64_t i) {
    CivilDate c = civil_from_days(a.Value(i));
    if (c.year < 0) binding::raise(PyExc_TypeError, "invalid Date32 year");
    // Years after 9999 and year 0 are refused by the date constructor itself.
    return check(PyObject_CallFunction(date_type.get(), "LII", static_cast<long long>(c.year), c.month, c.day));
  });
}

// Timestamps are built from whole seconds and whole microseconds, both
// integers: going through a float timestamp would round values just below a
// whole second up to the next second.
void append_timestamp_values(PyObject* list, Pieces column, arrow::TimeUnit::type unit, bool has_zone) {
  Ref module = datetime_module();
  Ref datetime_type = check(PyObject_GetAttrString(module.get(), "datetime"));
  Ref timezone_type = check(PyObject_GetAttrString(module.get(), "timezone"));
  Ref utc = check(PyObject_GetAttrString(timezone_type.get(), "utc"));
  Ref fromtimestamp = check(PyObject_GetAttrString(datetime_type.get(), "fromtimestamp"));

  // `k` is the number of column units in one second.
  int64_t k = 1;
  switch (unit) {
    case arrow::TimeUnit::SECOND: k = 1; break;
    case arrow::TimeUnit::MILLI: k = 1000; break;
    case arrow::TimeUnit::MICRO: k = 1000000; break;
    case arrow::TimeUnit::NANO: k = 1000000000; break;
  }

  Ref kwargs_tz = check(PyDict_New());
  binding::check_status(PyDict_SetItemString(kwargs_tz.get(), "tz", utc.get()));

  fill<arrow::TimestampArray>(list, column, [&](const arrow::TimestampArray& a, int64_t i) {
    const int64_t v = a.Value(i);
    // Floor division for negatives: -1500 milliseconds gives secs -1 and rem -500, adjusted to
    // secs -2 and rem 500, which is 500000 microseconds.
    int64_t secs = v / k;
    int64_t rem = v % k;
    if (rem < 0) {
      secs -= 1;
      rem += k;
    }
    int64_t micros = 0;
    switch (unit) {
      case arrow::TimeUnit::SECOND: micros = 0; break;
      case arrow::TimeUnit::MILLI: micros = rem * 1000; break;
      case arrow::TimeUnit::MICRO: micros = rem; break;
      // Nanoseconds below a whole microsecond are dropped: a rem of 1999 gives 1 microsecond.
      case arrow::TimeUnit::NANO: micros = rem / 1000; break;
    }
    Ref seconds = check(PyLong_FromLongLong(secs));
    Ref args = check(PyTuple_Pack(1, seconds.get()));
    // fromtimestamp with tz=utc always yields an aware datetime in UTC, whatever zone name the
    // column carries.
    Ref result = check(PyObject_Call(fromtimestamp.get(), args.get(), kwargs_tz.get()));
    // An aware column with no sub-second part needs no replace call.
    if (micros == 0 && has_zone) return result;

    Ref replace = check(PyObject_GetAttrString(result.get(), "replace"));
    Ref kwargs = check(PyDict_New());
    if (micros != 0) {
      Ref us = check(PyLong_FromLongLong(micros));
      binding::check_status(PyDict_SetItemString(kwargs.get(), "microsecond", us.get()));
    }
    // A column without a zone gets naive values whose wall time is the UTC reading.
    if (!has_zone) binding::check_status(PyDict_SetItemString(kwargs.get(), "tzinfo", Py_None));
    Ref empty = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), empty.get(), kwargs.get()));
  });
}

// A list over the pieces of one column, in row order; `type` is theirs.
Ref pieces_to_py_list(const std::shared_ptr<arrow::DataType>& type, Pieces column) {
  // Rows are counted first so that the list is made at its final size and filled by index.
  int64_t rows = 0;
  for (const auto* piece : column) rows += piece->length();
  // The empty list only holds the Ref until sized() replaces it; the default branch raises before
  // it is returned.
  Ref list = check(PyList_New(0));
  auto sized = [&] { list = check(PyList_New(static_cast<Py_ssize_t>(rows))); };
  // Until filled, a sized list holds null slots; every branch below fills
  // all of them or raises (the list is then released unseen).
  switch (type->id()) {
    case arrow::Type::BOOL:
      sized();
      fill<arrow::BooleanArray>(list.get(), column, [](const arrow::BooleanArray& a, int64_t i) {
        return Ref::borrow(a.Value(i) ? Py_True : Py_False);
      });
      break;
    case arrow::Type::INT8: sized(); fill_signed<arrow::Int8Array>(list.get(), column); break;
    case arrow::Type::INT16: sized(); fill_signed<arrow::Int16Array>(list.get(), column); break;
    case arrow::Type::INT32: sized(); fill_signed<arrow::Int32Array>(list.get(), column); break;
    case arrow::Type::INT64: sized(); fill_signed<arrow::Int64Array>(list.get(), column); break;
    case arrow::Type::UINT8: sized(); fill_unsigned<arrow::UInt8Array>(list.get(), column); break;
    case arrow::Type::UINT16: sized(); fill_unsigned<arrow::UInt16Array>(list.get(), column); break;
    case arrow::Type::UINT32: sized(); fill_unsigned<arrow::UInt32Array>(list.get(), column); break;
    case arrow::Type::UINT64: sized(); fill_unsigned<arrow::UInt64Array>(list.get(), column); break;
    case arrow::Type::FLOAT:
      sized();
      fill<arrow::FloatArray>(list.get(), column, [](const arrow::FloatArray& a, int64_t i) {
        return check(PyFloat_FromDouble(static_cast<double>(a.Value(i))));
      });
      break;
    case arrow::Type::DOUBLE:
      sized();
      fill<arrow::DoubleArray>(list.get(), column, [](const arrow::DoubleArray& a, int64_t i) {
        return check(PyFloat_FromDouble(a.Value(i)));
      });
      break;
    case arrow::Type::STRING: sized(); fill_utf8<arrow::StringArray>(list.get(), column); break;
    case arrow::Type::LARGE_STRING: sized(); fill_utf8<arrow::LargeStringArray>(list.get(), column); break;
    case arrow::Type::BINARY: sized(); append_binary_as_utf8<arrow::BinaryArray>(list.get(), column); break;
    case arrow::Type::LARGE_BINARY:
      sized();
      append_binary_as_utf8<arrow::LargeBinaryArray>(list.get(), column);
      break;
    case arrow::Type::DATE32: sized(); append_date32(list.get(), column); break;
    case arrow::Type::TIMESTAMP: {
      // The TIMESTAMP id lets the type be read as TimestampType to get its unit and zone.
      const auto& ts = static_cast<const arrow::TimestampType&>(*type);
      sized();
      // Any non-empty zone string counts as aware; its name is not otherwise used.
      append_timestamp_values(list.get(), column, ts.unit(), !ts.timezone().empty());
      break;
    }
    default:
      // The list made so far is dropped when this raises.
      binding::raise(PyExc_TypeError, "unsupported Arrow data type for Python conversion: " +
                                                  vantu_frontend::frontend::type_name::type_name(*type));
  }
  return list;
}

}  // namespace

Ref array_to_py_list(const arrow::Array& column) {
  const arrow::Array* one = &column;
  // A single array is viewed as a column of one piece.
  return pieces_to_py_list(column.type(), Pieces(&one, 1));
}

Ref record_batch_to_py_dict(const arrow::RecordBatch& batch) {
  const arrow::RecordBatch* one = &batch;
  return chunks_to_py_dict(std::span(&one, 1));
}

Ref chunks_to_py_dict(std::span<const arrow::RecordBatch* const> chunks) {
  Ref dict = check(PyDict_New());
  // The span must hold at least one batch; names and column count come from the first batch only.
  const auto& schema = chunks.front()->schema();
  // `held` owns each column's array while `column` holds raw pointers into it.
  std::vector<std::shared_ptr<arrow::Array>> held(chunks.size());
  std::vector<const arrow::Array*> column(chunks.size());
  for (int i = 0; i < schema->num_fields(); ++i) {
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      held[c] = chunks[c]->column(i);
      column[c] = held[c].get();
    }
    Ref name = binding::to_py_str(schema->field(i)->name());
    // The first piece's type is taken for every piece of the column.
    Ref values = pieces_to_py_list(column.front()->type(), column);
    // A repeated name overwrites the earlier entry, so the dict keeps the last column's list.
    binding::check_status(PyDict_SetItem(dict.get(), name.get(), values.get()));
  }
  return dict;
}

}  // namespace dorvik::arrow_py
