// The _velk_core extension module: its single-phase initialisation and the names it adds.
//
// Importing creates the class objects and `__all__` and nothing else: no runtime, no store, no
// thread. The module belongs to the interpreter that first imported it; a sub-interpreter is
// refused, since the engine's threads take the lock of one interpreter only.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "python/classes.hpp"
#include "python/cli.hpp"
#include "python/errors.hpp"
#include "python/py_runtime.hpp"
#include "python/py_ref.hpp"
#include "python/tool_discovery.hpp"
#include "python/results.hpp"
#include "python/tool_registry.hpp"

namespace velk::python {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_velk_core",
    "The native Python module. Importable as `import _velk_core`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<std::int64_t> main_interpreter_id{-1};
PyObject* module_object = nullptr;  // a strong reference kept for the process

// The classes in the order they are added; each also goes into __all__.
struct ModuleClass {
  const char* name;
  PyTypeObject* (*type)();
};
constexpr ModuleClass module_classes[] = {
    {"Event", event_type},
    {"EventStore", event_store_type},
    {"EventBus", event_bus_type},
    {"Subscription", subscription_type},
    {"ToolRegistry", tool_registry_type},
    {"Runtime", runtime_type},
    {"RunPipelineResult", run_pipeline_result_type},
    {"StepResult", step_result_type},
};

void add_name(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    all = PyRef::steal_or_raise(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) raise_pending();
  }
  if (!PyList_Check(all.get())) raise_error(PyExc_TypeError, "__all__ is not a list");
  PyRef text = PyRef::steal_or_raise(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    fatal_stop("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value) < 0) raise_pending();
}

void add_contents(PyObject* module) {
  for (const ModuleClass& entry : module_classes) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) raise_pending();
    add_name(module, entry.name, reinterpret_cast<PyObject*>(type));
  }
  // The command line comes last, after every class.
  PyRef cli_main = PyRef::steal(cli_main_function(module));
  PyRef name = PyRef::steal_or_raise(PyObject_GetAttrString(cli_main.get(), "__name__"));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) raise_pending();
  add_name(module, text, cli_main.get());
}

PyObject* initialise() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) raise_pending();
  std::int64_t expected = -1;
  if (!main_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    raise_error(PyExc_ImportError,
                "_velk_core does not support sub-interpreters: it was first imported by another "
                "interpreter "
                "of this process");
  }
  if (module_object != nullptr) return Py_NewRef(module_object);
  PyRef module = PyRef::steal_or_raise(PyModule_Create(&module_definition));
  add_contents(module.get());
  // Runtimes built in this process (by the command line or the Python API) now find the
  // project's Python tools; the hook itself runs nothing until a build calls it.
  install_python_tool_discovery();
  module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace velk::python

PyMODINIT_FUNC PyInit__velk_core() {
  return velk::python::guarded([] { return velk::python::initialise(); });
}
