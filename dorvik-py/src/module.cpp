// The entry point of the extension module: builds the module object and
// registers every class, the alias P and the uprogram submodule.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include <arrow/compute/initialize.h>

#include "binding/raise.hpp"
#include "binding/ref.hpp"
#include "module_attrs.hpp"
#include "onceframe.hpp"
#include "program.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "uprogram.hpp"

namespace dorvik::module {
namespace {

using binding::check;
using binding::Ref;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "dorvik", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first imported the module (-1 until then).
std::atomic<std::int64_t> owner_interpreter{-1};
// The module once fully built; returned again by later initialisations.
PyObject* built_module = nullptr;

void add_type(PyObject* module, PyTypeObject* type) {
  module_attrs::add(module, type->tp_name, reinterpret_cast<PyObject*>(type));
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "dorvik does not support sub-interpreters");
    return nullptr;
  }
  if (built_module != nullptr) return Py_NewRef(built_module);

  static const bool compute_ready = [] { return arrow::compute::Initialize().ok(); }();
  if (!compute_ready) {
    PyErr_SetString(PyExc_ImportError, "the Arrow compute kernels could not be initialised");
    return nullptr;
  }
  if (binding::panic_type() == nullptr) return nullptr;

  return binding::guard([&]() -> PyObject* {
    Ref module = check(PyModule_Create(&module_def));
    PyObject* m = module.get();
    add_type(m, reader::csv_reader_type());
    add_type(m, reader::parquet_reader_type());
    add_type(m, reader::json_reader_type());
    add_type(m, reader::farvelund_reader_type());
    add_type(m, program::program_type());
    // P is the Program class again, read back from the module.
    Ref program_class = check(PyObject_GetAttrString(m, "Program"));
    module_attrs::add(m, "P", program_class.get());
    add_type(m, onceframe::onceframe_type());
    add_type(m, onceframe::realized_type());
    add_type(m, schema::schema_type());
    uprogram::register_submodule(m);
    built_module = Py_NewRef(m);
    return module.release();
  });
}

}  // namespace
}  // namespace dorvik::module

PyMODINIT_FUNC PyInit_dorvik() { return dorvik::module::init(); }
