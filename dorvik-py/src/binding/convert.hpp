#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/raise.hpp"
#include "binding/ref.hpp"

namespace dorvik::binding {

// Converters from Python objects. Each raises (sets the Python error and
// throws Raised) when the object does not convert: TypeError for the wrong
// kind of object, OverflowError for an integer out of range.

// An int (or an object with __index__, bools included) in the unsigned word range.
std::size_t to_usize(PyObject* obj);
// An int (or an object with __index__) in the signed word range.
std::int64_t to_isize(PyObject* obj);
// A float, int, bool, or an object with __float__ or __index__.
double to_f64(PyObject* obj);
// An instance of str, as UTF-8.
std::string to_str(PyObject* obj);
// True or False only.
bool to_bool(PyObject* obj);
// A sequence other than str whose items all convert with `item`.
template <class F>
auto to_seq(PyObject* obj, F&& item) -> std::vector<decltype(item(obj))>;

std::vector<std::size_t> to_usize_seq(PyObject* obj);
std::vector<std::string> to_str_seq(PyObject* obj);

// None (or an absent argument) gives nothing; anything else converts.
template <class F>
auto optional_of(PyObject* obj, F&& conv) -> std::optional<decltype(conv(obj))> {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return conv(obj);
}

// Re-raises a TypeError set by a failed conversion as
// TypeError("argument '{name}': {text}"); other errors are left as they are.
void reframe_type_error(const char* name);

// Runs the conversion of the parameter `name`, re-raising its TypeError in
// the "argument" frame.
template <class F>
auto argument(const char* name, F&& conv) -> decltype(conv()) {
  try {
    return conv();
  } catch (const Raised&) {
    reframe_type_error(name);
    throw;
  }
}

// After a conversion failed with the Python error set: clears the error when
// it is the conversion's own (TypeError, ValueError, OverflowError and their
// subclasses), so that the caller may try another form or raise its own
// text; any other exception (KeyboardInterrupt or MemoryError from a user's
// __float__, __index__ or __len__, for example) is left set and raised on.
void clear_conversion_error();

// Makes room in `out` for the `n` items a sequence claims to hold; a claim
// the process cannot hold raises MemoryError.
template <class T>
void reserve_items(std::vector<T>& out, Py_ssize_t n) {
  if (n < 0 || static_cast<std::size_t>(n) > out.max_size()) {
    PyErr_NoMemory();
    raised();
  }
  out.reserve(static_cast<std::size_t>(n));  // an allocation failure becomes MemoryError
}

// A new str from UTF-8 bytes (ill-formed sequences replaced).
Ref to_py_str(std::string_view text);
// The type name of an object, for messages.
std::string type_name(PyObject* obj);

// ---------------------------------------------------------------------------

template <class F>
auto to_seq(PyObject* obj, F&& item) -> std::vector<decltype(item(obj))> {
  if (PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, "expected a sequence, got str");
  }
  if (!PySequence_Check(obj)) {
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not a sequence");
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) raised();
  std::vector<decltype(item(obj))> out;
  reserve_items(out, n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = check(PySequence_GetItem(obj, i));
    out.push_back(item(element.get()));
  }
  return out;
}

}  // namespace dorvik::binding
