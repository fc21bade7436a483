#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

// Inline Python data (a dict, list or tuple) as newline-delimited JSON text,
// written by the interpreter's own `json.dumps`.
namespace dorvik::inline_json {

// The text, one JSON value per line, lines joined by "\n" with no final
// newline. Raises (binding::Raised) ValueError for data of another kind and
// for malformed column-oriented dicts; errors of iteration and of
// `json.dumps` pass unchanged.
std::string inline_json_from_python_data(PyObject* object);

}  // namespace dorvik::inline_json
