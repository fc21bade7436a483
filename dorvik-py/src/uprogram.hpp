#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dorvik_error/error.hpp"
#include "vantu_frontend/frontend/program.hpp"

// Ready-made programs built from a given program.
namespace dorvik::vantu::uprogram {

namespace fp = vantu_frontend::frontend::program;

// (p - mean(p)) / stdev(p).
dorvik_error::Result<fp::Program> zscore(const fp::Program& p);
// Each distinct value of p beside its share of the row count.
dorvik_error::Result<fp::Program> dist_normalized(const fp::Program& p);

}  // namespace dorvik::vantu::uprogram

namespace dorvik::uprogram {

// Creates the submodule `uprogram`, attaches it to `parent` (appending the
// name to the parent's __all__) and enters it in sys.modules as
// "dorvik.uprogram". Raises (binding::Raised) on failure.
void register_submodule(PyObject* parent);

}  // namespace dorvik::uprogram
