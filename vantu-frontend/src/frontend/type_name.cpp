/*
 * Maps Arrow data types to display names and to a JSON encoding. Both paths use simple_name for
 * types without parameters. type_name builds parameterised names recursively from their child
 * types. write_data_type_json recurses through write_field_json for list, struct and map children.
 * Types the JSON writer has no case for, such as unions, run-end-encoded and extension types, are
 * written as a JSON string holding their display name.
 */
#include "vantu_frontend/frontend/type_name.hpp"

#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "vantu_frontend/frontend/json_text.hpp"

namespace vantu_frontend::frontend::type_name {

namespace {

// Units other than the four listed map to "?".
const char* unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "Second";
    case arrow::TimeUnit::MILLI: return "Millisecond";
    case arrow::TimeUnit::MICRO: return "Microsecond";
    case arrow::TimeUnit::NANO: return "Nanosecond";
  }
  return "?";
}

// Name of a type without parameters, or null for a parameterised one.
const char* simple_name(arrow::Type::type id) {
  using T = arrow::Type;
  switch (id) {
    case T::NA: return "Null";
    case T::BOOL: return "Boolean";
    case T::INT8: return "Int8";
    case T::INT16: return "Int16";
    case T::INT32: return "Int32";
    case T::INT64: return "Int64";
    case T::UINT8: return "UInt8";
    case T::UINT16: return "UInt16";
    case T::UINT32: return "UInt32";
    case T::UINT64: return "UInt64";
    case T::HALF_FLOAT: return "Float16";
    case T::FLOAT: return "Float32";
    case T::DOUBLE: return "Float64";
    case T::STRING: return "Utf8";
    case T::LARGE_STRING: return "LargeUtf8";
    case T::STRING_VIEW: return "Utf8View";
    case T::BINARY: return "Binary";
    case T::LARGE_BINARY: return "LargeBinary";
    case T::BINARY_VIEW: return "BinaryView";
    case T::DATE32: return "Date32";
    case T::DATE64: return "Date64";
    // Parameterised and unlisted ids return nullptr, so callers fall through to their own switch.
    default: return nullptr;
  }
}

// Renders fields as "a: Int64, b: Utf8", with each type named by type_name. An empty vector gives
// an empty string.
std::string field_list(const arrow::FieldVector& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i]->name();
    out += ": ";
    out += type_name(*fields[i]->type());
  }
  return out;
}

// Always writes dict_id 0, dict_is_ordered false and empty metadata, whatever the field carries.
void write_field_json(std::string& out, const arrow::Field& field) {
  out += "{\"name\":";
  json_text::write_string(out, field.name());
  out += ",\"data_type\":";
  write_data_type_json(out, *field.type());
  out += ",\"nullable\":";
  out += field.nullable() ? "true" : "false";
  out += ",\"dict_id\":0,\"dict_is_ordered\":false,\"metadata\":{}}";
}

}  // namespace

std::string type_name(const arrow::DataType& type) {
  using T = arrow::Type;
  if (const char* name = simple_name(type.id())) return name;
  switch (type.id()) {
    case T::FIXED_SIZE_BINARY:
      return fmt::format("FixedSizeBinary({})", static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // An empty timezone shows as None; otherwise the result looks like Timestamp(Microsecond,
      // Some("UTC")), with the timezone inserted unescaped.
      if (ts.timezone().empty()) return fmt::format("Timestamp({}, None)", unit_name(ts.unit()));
      return fmt::format("Timestamp({}, Some(\"{}\"))", unit_name(ts.unit()), ts.timezone());
    }
    case T::TIME32:
    case T::TIME64: {
      const auto& t = static_cast<const arrow::TimeType&>(type);
      return fmt::format("{}({})", type.id() == T::TIME32 ? "Time32" : "Time64", unit_name(t.unit()));
    }
    case T::DURATION:
      return fmt::format("Duration({})", unit_name(static_cast<const arrow::DurationType&>(type).unit()));
    case T::INTERVAL_MONTHS: return "Interval(YearMonth)";
    case T::INTERVAL_DAY_TIME: return "Interval(DayTime)";
    case T::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128:
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      // bit_width picks the suffix, so a 128-bit decimal with precision 10 and scale 2 shows as
      // Decimal128(10, 2).
      return fmt::format("Decimal{}({}, {})", d.bit_width(), d.precision(), d.scale());
    }
    // List-like types name only the type of their child field 0, e.g. List(Int64).
    case T::LIST: return fmt::format("List({})", type_name(*type.field(0)->type()));
    case T::LARGE_LIST: return fmt::format("LargeList({})", type_name(*type.field(0)->type()));
    case T::LIST_VIEW: return fmt::format("ListView({})", type_name(*type.field(0)->type()));
    case T::LARGE_LIST_VIEW: return fmt::format("LargeListView({})", type_name(*type.field(0)->type()));
    case T::FIXED_SIZE_LIST:
      return fmt::format("FixedSizeList({}, {})", type_name(*type.field(0)->type()),
                         static_cast<const arrow::FixedSizeListType&>(type).list_size());
    case T::STRUCT: return fmt::format("Struct({})", field_list(type.fields()));
    case T::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(type);
      return fmt::format("Map({}, {})", type_name(*m.key_type()), type_name(*m.item_type()));
    }
    case T::SPARSE_UNION:
    case T::DENSE_UNION:
      // Unions list their fields, then Sparse or Dense: Union(a: Int32, b: Utf8, Dense).
      return fmt::format("Union({}, {})", field_list(type.fields()),
                         type.id() == T::SPARSE_UNION ? "Sparse" : "Dense");
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      return fmt::format("Dictionary({}, {})", type_name(*d.index_type()), type_name(*d.value_type()));
    }
    case T::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(type);
      return fmt::format("RunEndEncoded({}, {})", type_name(*r.run_end_type()), type_name(*r.value_type()));
    }
    case T::EXTENSION:
      // Extension types show under their storage type's name, so here they look the same as that
      // type.
      return type_name(*static_cast<const arrow::ExtensionType&>(type).storage_type());
    default:
      // Ids with no case here fall back to Arrow's own ToString text.
      return type.ToString();
  }
}

void write_data_type_json(std::string& out, const arrow::DataType& type) {
  using T = arrow::Type;
  if (const char* name = simple_name(type.id())) {
    json_text::write_string(out, name);
    return;
  }
  switch (type.id()) {
    case T::FIXED_SIZE_BINARY:
      out += fmt::format("{{\"FixedSizeBinary\":{}}}", static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width());
      return;
    case T::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(type);
      // Timestamp becomes a two-element array of unit and timezone, with null when there is no
      // timezone: {"Timestamp":["Microsecond","UTC"]}.
      out += fmt::format("{{\"Timestamp\":[\"{}\",", unit_name(ts.unit()));
      if (ts.timezone().empty()) {
        out += "null";
      } else {
        json_text::write_string(out, ts.timezone());
      }
      out += "]}";
      return;
    }
    case T::TIME32:
    case T::TIME64:
      out += fmt::format("{{\"{}\":\"{}\"}}", type.id() == T::TIME32 ? "Time32" : "Time64",
                         unit_name(static_cast<const arrow::TimeType&>(type).unit()));
      return;
    case T::DURATION:
      out += fmt::format("{{\"Duration\":\"{}\"}}", unit_name(static_cast<const arrow::DurationType&>(type).unit()));
      return;
    case T::INTERVAL_MONTHS: out += "{\"Interval\":\"YearMonth\"}"; return;
    case T::INTERVAL_DAY_TIME: out += "{\"Interval\":\"DayTime\"}"; return;
    case T::INTERVAL_MONTH_DAY_NANO: out += "{\"Interval\":\"MonthDayNano\"}"; return;
    case T::DECIMAL32:
    case T::DECIMAL64:
    case T::DECIMAL128:
    case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      out += fmt::format("{{\"Decimal{}\":[{},{}]}}", d.bit_width(), d.precision(), d.scale());
      return;
    }
    case T::LIST:
    case T::LARGE_LIST:
    case T::LIST_VIEW:
    case T::LARGE_LIST_VIEW: {
      const char* name = type.id() == T::LIST         ? "List"
                         : type.id() == T::LARGE_LIST ? "LargeList"
                         : type.id() == T::LIST_VIEW  ? "ListView"
                                                      : "LargeListView";
      out += fmt::format("{{\"{}\":", name);
      // List children are written as full field objects, with name and nullability, not only their
      // type.
      write_field_json(out, *type.field(0));
      out += "}";
      return;
    }
    case T::FIXED_SIZE_LIST:
      out += "{\"FixedSizeList\":[";
      write_field_json(out, *type.field(0));
      out += fmt::format(",{}]}}", static_cast<const arrow::FixedSizeListType&>(type).list_size());
      return;
    case T::STRUCT: {
      out += "{\"Struct\":[";
      for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out.push_back(',');
        write_field_json(out, *type.field(i));
      }
      out += "]}";
      return;
    }
    case T::MAP:
      out += "{\"Map\":[";
      write_field_json(out, *type.field(0));
      // Map writes its entries field (field 0) and then whether its keys are sorted:
      // {"Map":[{...},false]}.
      out += static_cast<const arrow::MapType&>(type).keys_sorted() ? ",true]}" : ",false]}";
      return;
    case T::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      out += "{\"Dictionary\":[";
      // The index type and value type go into a two-element array, each encoded recursively.
      write_data_type_json(out, *d.index_type());
      out.push_back(',');
      write_data_type_json(out, *d.value_type());
      out += "]}";
      return;
    }
    default:
      // Any other type becomes a JSON string of its type_name, e.g. "Union(a: Int32, Sparse)".
      json_text::write_string(out, type_name(type));
      return;
  }
}

}  // namespace vantu_frontend::frontend::type_name
