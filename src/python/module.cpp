// The _velk_core extension module: initialisation only; the classes register here as they land.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/version.hpp"

namespace {

PyModuleDef velk_module = {
    PyModuleDef_HEAD_INIT, "_velk_core", "The velk engine core.", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velk_core() {
  PyObject* module = PyModule_Create(&velk_module);
  if (module == nullptr) return nullptr;
  if (PyModule_AddStringConstant(module, "__version__", velk::kVersion) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
