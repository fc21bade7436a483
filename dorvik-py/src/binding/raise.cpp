#include "binding/raise.hpp"

namespace dorvik::binding {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw Raised{};
}

PyObject* panic_type() {
  // Created once and kept for the life of the process: panics may be raised
  // long after the module object has gone away.
  static PyObject* type = [] {
    return PyErr_NewExceptionWithDoc("dorvik.Panic",
                                     "An internal invariant of the engine failed; the operation was abandoned.",
                                     PyExc_BaseException, nullptr);
  }();
  return type;
}

void set_panic(const char* message) {
  PyObject* type = panic_type();
  if (type == nullptr) {
    // The class could not be made; never return a failure without an error.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, message);
    return;
  }
  PyErr_SetString(type, message);
}

Ref py_err(dorvik_error::Error error) {
  std::string text = error.to_string();
  Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) raised();
  return check(PyObject_CallOneArg(PyExc_RuntimeError, message.get()));
}

void raise_error(dorvik_error::Error error) {
  Ref exc = py_err(std::move(error));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw Raised{};
}

std::string exception_text(PyObject* value) {
  if (value == nullptr) return {};
  Ref text = Ref::steal(PyObject_Str(value));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace dorvik::binding
