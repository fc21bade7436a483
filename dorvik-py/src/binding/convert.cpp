/*
 * Converts Python objects into C++ values and strings back into Python. Each converter that fails
 * raises through raised() with the Python error already set. reframe_type_error and
 * clear_conversion_error then let a caller rename or discard such an error.
 */
#include "binding/convert.hpp"

#include <limits>

namespace dorvik::binding {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

std::size_t to_usize(PyObject* obj) {
  // PyNumber_Index accepts objects with __index__ and rejects floats with TypeError.
  Ref index = check(PyNumber_Index(obj));
  std::size_t value = PyLong_AsSize_t(index.get());
  // -1 is also a valid result, so only a set error marks failure.
  if (value == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr) raised();
  return value;
}

std::int64_t to_isize(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  Py_ssize_t value = PyLong_AsSsize_t(index.get());
  if (value == -1 && PyErr_Occurred() != nullptr) raised();
  return static_cast<std::int64_t>(value);
}

double to_f64(PyObject* obj) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred() != nullptr) raised();
  return value;
}

std::string to_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "expected str, got " + type_name(obj));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) raised();
  return std::string(data, static_cast<std::size_t>(size));
}

bool to_bool(PyObject* obj) {
  if (!PyBool_Check(obj)) {
    raise(PyExc_TypeError, "expected bool, got " + type_name(obj));
  }
  // True and False are single objects, so identity decides the value.
  return obj == Py_True;
}

std::vector<std::size_t> to_usize_seq(PyObject* obj) { return to_seq(obj, to_usize); }
std::vector<std::string> to_str_seq(PyObject* obj) { return to_seq(obj, to_str); }

void clear_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return;
  }
  // Any other exception is raised on unchanged.
  raised();
}

void reframe_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes `value` an exception instance, whose str is the message reused below.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref owned_value = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  std::string text = exception_text(value);
  // For example, "expected str, got int" becomes "argument 'name': expected str, got int".
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, text.c_str());
  // Keep the original error as the cause for debugging.
  PyObject* t2 = nullptr;
  PyObject* v2 = nullptr;
  PyObject* tb2 = nullptr;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  if (v2 != nullptr && owned_value) {
    // The original error's ownership passes to the new exception as its __cause__.
    PyException_SetCause(v2, owned_value.release());
  }
  PyErr_Restore(t2, v2, tb2);
}

Ref to_py_str(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace dorvik::binding
