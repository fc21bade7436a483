#pragma once

// The names under which the engine shows column data types in its messages:
// Int64, Utf8, Boolean, Float64, Date32, Timestamp(Microsecond, None), ...

#include <memory>
#include <string>

#include <arrow/type.h>

#include "vantu_frontend/frontend/type_name.hpp"

namespace vantu2 {

using vantu_frontend::frontend::type_name::type_name;

inline std::string type_name(const std::shared_ptr<arrow::DataType>& type) { return type_name(*type); }

}  // namespace vantu2
