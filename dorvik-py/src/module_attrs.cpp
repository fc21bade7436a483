/*
 * Sets a value on a module and records its name in the module's __all__ list, creating that list
 * when it is missing. Each call appends, so adding the same name twice lists it twice.
 */
#include "module_attrs.hpp"

#include "binding/raise.hpp"
#include "binding/ref.hpp"

namespace dorvik::module_attrs {

using binding::check;
using binding::Ref;

void add(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute is tolerated; any other error from the lookup stays set and
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) binding::raised();
    PyErr_Clear();
    all = check(PyList_New(0));
    binding::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  Ref key = check(PyUnicode_FromString(name));
  binding::check_status(PyList_Append(all.get(), key.get()));
  binding::check_status(PyObject_SetAttrString(module, name, value));
}

}  // namespace dorvik::module_attrs
