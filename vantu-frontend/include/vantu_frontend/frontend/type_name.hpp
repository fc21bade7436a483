#pragma once

// The names under which this system shows column data types: Int64, Utf8,
// Boolean, Float64, Date32, Timestamp(Microsecond, Some("UTC")), ...

#include <string>

#include <arrow/type_fwd.h>

namespace vantu_frontend::frontend::type_name {

// The display name of a data type (error messages, schema JSON).
std::string type_name(const arrow::DataType& type);

// Appends the JSON encoding of a data type: a string for types without
// parameters ("Int64"), else a one-key object ({"Timestamp":["Microsecond",null]}).
void write_data_type_json(std::string& out, const arrow::DataType& type);

}  // namespace vantu_frontend::frontend::type_name
