#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include "binding/raise.hpp"

namespace dorvik::binding {

// Unpacks the arguments of a METH_VARARGS | METH_KEYWORDS call (or a
// constructor) whose parameters are `names`, in text-signature order, the
// first `required` of them required. Every parameter may be passed by
// position or by keyword. The interpreter's own argument parser does the
// work, so missing, surplus, unknown and repeated arguments raise its usual
// TypeError naming `function`. An absent optional argument is null.
template <std::size_t N>
std::array<PyObject*, N> unpack(PyObject* args, PyObject* kwargs, const char* function,
                                const std::array<const char*, N>& names, std::size_t required = N) {
  static_assert(N <= 6, "unpack supports at most six parameters");
  std::string format;
  for (std::size_t i = 0; i < N; ++i) {
    if (i == required) format += '|';
    format += 'O';
  }
  format += ':';
  format += function;

  std::array<char*, N + 1> kwlist{};
  for (std::size_t i = 0; i < N; ++i) kwlist[i] = const_cast<char*>(names[i]);
  kwlist[N] = nullptr;

  std::array<PyObject*, 6> out{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &out[0], &out[1], &out[2], &out[3],
                                   &out[4], &out[5])) {
    raised();
  }
  std::array<PyObject*, N> result{};
  for (std::size_t i = 0; i < N; ++i) result[i] = out[i];
  return result;
}

// Rejects every argument of a call that takes none (e.g. `Program()`).
inline void unpack_none(PyObject* args, PyObject* kwargs, const char* function) {
  std::string format = std::string(":") + function;
  static char* kwlist[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist)) raised();
}

}  // namespace dorvik::binding
