#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/ref.hpp"
#include "dorvik_error/error.hpp"
#include "dorvik_error/panic.hpp"

namespace dorvik::binding {

// Thrown when a Python exception has been set and the current call must
// return to the interpreter. Caught by `guard`.
struct Raised {};

// Throws `Raised`; the Python error indicator must already be set.
[[noreturn]] inline void raised() { throw Raised{}; }
// Sets `type(message)` and throws `Raised`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws `Raised` when the Python error indicator is set.
inline void raise_if_error() {
  if (PyErr_Occurred() != nullptr) raised();
}
// A new reference or `Raised` (for C API calls that return null on failure).
inline Ref check(PyObject* p) {
  if (p == nullptr) raised();
  return Ref::steal(p);
}
// `Raised` when a C API status call returned -1.
inline void check_status(int status) {
  if (status < 0) raised();
}

// The module's panic exception class (derived from BaseException). Created
// on first use; null only when it could not be created.
PyObject* panic_type();

// The engine error as a Python exception: RuntimeError with the display text.
Ref py_err(dorvik_error::Error error);
// Sets the RuntimeError of `py_err` and throws `Raised`.
[[noreturn]] void raise_error(dorvik_error::Error error);

// The value of an engine result, or the engine error raised as RuntimeError.
template <class T>
T unwrap(dorvik_error::Result<T>&& result) {
  if (!result) raise_error(std::move(result).error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sets the panic exception with `message`.
void set_panic(const char* message);

// Python's text of the current exception value (str(exc)); empty when none.
std::string exception_text(PyObject* value);

// Runs `f` at the boundary to the interpreter: every C++ exception becomes a
// Python exception (Raised: already set; Panic and other failures: the panic
// exception; allocation failure: MemoryError) and the failure value of the
// slot's return type is returned.
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
  using R = decltype(f());
  auto failure = []() -> R {
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return static_cast<R>(-1);
    }
  };
  try {
    return f();
  } catch (const Raised&) {
    return failure();
  } catch (const dorvik_error::Panic& p) {
    set_panic(p.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown failure");
  }
  return failure();
}

}  // namespace dorvik::binding
