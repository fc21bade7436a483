#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/ref.hpp"
#include "dorvik_schema/schema.hpp"

// The Python class `Schema`: an immutable handle to a dorvik_schema::Schema.
namespace dorvik::schema {

PyTypeObject* schema_type();
binding::Ref wrap(dorvik_schema::Schema schema);
bool is_schema(PyObject* obj);
// The schema of a Schema object (checks the thread).
const dorvik_schema::Schema& schema_of(PyObject* obj);

}  // namespace dorvik::schema
