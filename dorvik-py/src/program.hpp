#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "binding/ref.hpp"
#include "vantu_frontend/frontend/program.hpp"

// The Python class `Program`: a handle of the program model together with
// the id of the graph it belongs to.
namespace dorvik::program {

namespace fp = vantu_frontend::frontend::program;

struct PyProgram {
  std::uint64_t graph_id;
  fp::Program program;
};

PyTypeObject* program_type();
bool is_program(PyObject* obj);
// The value of a Program object (checks the thread).
const PyProgram& program_of(PyObject* obj);
// A new Program object.
binding::Ref wrap(std::uint64_t graph_id, fp::Program program);

// A Program argument: raises TypeError for anything else.
const PyProgram& to_program(PyObject* obj);

}  // namespace dorvik::program
