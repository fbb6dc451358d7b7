// _velk_tool_hooks: a test-only module that runs a Python function as a catalog tool the way the
// engine does, from a thread that holds the interpreter lock, from one that released it, or from
// a thread the interpreter has never seen.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/tool_catalog.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/python_tools.hpp"
#include "runtime/python_tool.hpp"

namespace {

using velk::python::PyRef;

// call_tool(function, arguments_json, mode) -> (ok, text). `mode` is "held" (this thread keeps
// the lock), "released" (this thread releases it first) or "thread" (a new thread calls while
// this one waits with the lock released).
PyObject* call_tool(PyObject*, PyObject* args) {
  return velk::python::guarded([&]() -> PyObject* {
    PyObject* function = nullptr;
    const char* arguments_text = nullptr;
    const char* mode = nullptr;
    if (!PyArg_ParseTuple(args, "Oss", &function, &arguments_text, &mode)) return nullptr;
    const std::string_view how = mode;

    velk::tools::PythonToolEntry entry;
    entry.definition.name = "probe";
    entry.callable = velk::python::make_python_tool_handle(function);
    entry.is_coroutine = velk::python::is_coroutine_function(function);
    velk::tools::ToolCatalog catalog;
    if (auto added = catalog.add_python_tool(std::move(entry)); !added)
      velk::python::raise_error(PyExc_RuntimeError, added.error());
    const nlohmann::json arguments = nlohmann::json::parse(arguments_text);

    velk::tools::ToolResult result;
    const auto run = [&] {
      result = velk::runtime::python_tool_blocking_call(catalog, "probe", arguments);
    };
    if (how == "held") {
      run();
    } else if (how == "released") {
      Py_BEGIN_ALLOW_THREADS run();
      Py_END_ALLOW_THREADS
    } else if (how == "thread") {
      Py_BEGIN_ALLOW_THREADS std::thread(run).join();
      Py_END_ALLOW_THREADS
    } else {
      velk::python::raise_error(PyExc_ValueError, "mode must be held, released or thread");
    }
    const std::string& text = result ? *result : result.error();
    return Py_BuildValue("(Os#)", result ? Py_True : Py_False, text.data(),
                         static_cast<Py_ssize_t>(text.size()));
  });
}

// Makes a catalog handle of `object` and drops it on a thread that never holds the lock while
// this one has released it; returns how many releases wait afterwards.
PyObject* drop_handle_without_lock(PyObject*, PyObject* object) {
  return velk::python::guarded([&] {
    auto handle = velk::python::make_python_tool_handle(object);
    Py_BEGIN_ALLOW_THREADS std::thread([held = std::move(handle)]() mutable {
      held.reset();
    }).join();
    Py_END_ALLOW_THREADS return PyLong_FromSize_t(velk::python::deferred_release_count());
  });
}

PyMethodDef methods[] = {
    {"call_tool", call_tool, METH_VARARGS, nullptr},
    {"drop_handle_without_lock", drop_handle_without_lock, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_velk_tool_hooks",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velk_tool_hooks() {
  return PyModule_Create(&definition);
}
