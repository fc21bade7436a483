#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/raise.hpp"
#include "dorvik_error/interrupt.hpp"

namespace dorvik::binding {

// The interrupt check of engine calls: runs the interpreter's pending signal
// handlers (Ctrl-C raises KeyboardInterrupt there). Runs on the thread that
// holds the interpreter lock, the one that installed the scope.
inline bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// Runs the engine call `f` so that a signal stops it: loops and waits of the
// engine look for pending signals between steps. When a signal handler
// raised, that exception is raised here and the call's result is dropped;
// otherwise the result is returned as it is.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
  dorvik_error::interrupt::Scope scope(&python_signal_raised);
  auto result = std::forward<F>(f)();
  if (PyErr_Occurred() != nullptr) raised();
  return result;
}

}  // namespace dorvik::binding
