#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arrow/compute/initialize.h>

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "dorvik", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_dorvik() {
  auto status = arrow::compute::Initialize();
  if (!status.ok()) {
    PyErr_SetString(PyExc_ImportError, status.ToString().c_str());
    return nullptr;
  }
  return PyModule_Create(&module_def);
}
