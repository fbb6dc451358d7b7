// _velk_test_hooks: a test-only module that reaches the seams of the bridge machinery which no
// public class exercises yet (references dropped on threads without the interpreter lock, the
// fatal-stop exception). Built from the same sources as _velk_core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <thread>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/machinery.hpp"
#include "python/py_ref.hpp"

namespace {

using velk::python::PyRef;

// Drops one reference to `object` on a thread that never holds the lock, while this thread has
// released it too; returns how many releases are waiting afterwards.
PyObject* drop_without_lock(PyObject*, PyObject* object) {
  return velk::python::guarded([&] {
    PyRef reference = PyRef::borrow(object);
    Py_BEGIN_ALLOW_THREADS std::thread([held = std::move(reference)]() mutable {
      held.reset();
    }).join();
    Py_END_ALLOW_THREADS return PyLong_FromSize_t(velk::python::deferred_release_count());
  });
}

// The same inside a blocking bridge call, which releases what waits once it has the lock back.
PyObject* drop_in_blocking_call(PyObject*, PyObject* object) {
  return velk::python::guarded([&] {
    PyRef reference = PyRef::borrow(object);
    velk::python::blocking_call(
        [&] { std::thread([held = std::move(reference)]() mutable { held.reset(); }).join(); });
    return PyLong_FromSize_t(velk::python::deferred_release_count());
  });
}

PyObject* fatal_stop(PyObject*, PyObject* message) {
  return velk::python::guarded(
      [&]() -> PyObject* { velk::python::fatal_stop(PyUnicode_AsUTF8(message)); });
}

// A function shaped like a decorator factory: `func` positional-only and optional, then the
// keyword-only `description` (required) and `name`. Returns the bound slots as a tuple, None for
// an absent argument.
constexpr const char* probe_positional[] = {"func"};
constexpr velk::python::KeywordParam probe_keywords[] = {{"description", true}, {"name", false}};
constexpr velk::python::FunctionDesc probe_desc{"Probe", "tool", probe_positional,
                                                1,       0,      probe_keywords};

PyObject* bind_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return velk::python::guarded([&] {
    auto bound = velk::python::bind<3>(probe_desc, args, nargs, kwnames);
    PyObject* tuple = PyTuple_New(3);
    if (tuple == nullptr) velk::python::raise_pending();
    for (int i = 0; i < 3; ++i)
      PyTuple_SET_ITEM(tuple, i, Py_NewRef(bound[i] != nullptr ? bound[i] : Py_None));
    return tuple;
  });
}

PyMethodDef methods[] = {
    {"bind_probe", velk::python::as_method(bind_probe), velk::python::kFastKeywords, nullptr},
    {"drop_without_lock", drop_without_lock, METH_O, nullptr},
    {"drop_in_blocking_call", drop_in_blocking_call, METH_O, nullptr},
    {"fatal_stop", fatal_stop, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_velk_test_hooks",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velk_test_hooks() {
  return PyModule_Create(&definition);
}
