#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dorvik::module_attrs {

// Sets `name` on `module` and appends it to the module's `__all__` (created
// empty on first use). Raises (binding::Raised) on failure.
void add(PyObject* module, const char* name, PyObject* value);

}  // namespace dorvik::module_attrs
