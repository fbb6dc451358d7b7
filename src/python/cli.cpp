// `cli_main(args)`: converts the argument list, flushes Python's own streams, and runs the
// command line with the interpreter lock released. Help, version, usage errors and failed
// commands end the process inside the call; a successful command returns None.
#include "python/cli.hpp"

#include <cxxabi.h>

#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace velk::python {
namespace {

constexpr const char* params[] = {"args"};
constexpr FunctionDesc cli_main_desc{
    .cls = nullptr, .name = "cli_main", .positional = params, .required = 1};

std::vector<std::string> to_arguments(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise_error(PyExc_TypeError, "a 'str' cannot be taken as a list of arguments");
  }
  if (!PySequence_Check(object)) raise_conversion_error(object, "Sequence");
  std::vector<std::string> arguments;
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) {
    PyErr_Clear();
    size = 0;
  }
  arguments.reserve(static_cast<std::size_t>(size));
  PyRef iterator = PyRef::steal_or_raise(PyObject_GetIter(object));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) raise_conversion_error(item.get(), "str");
    arguments.push_back(to_text(item.get()));
  }
  if (PyErr_Occurred()) raise_pending();
  return arguments;
}

// What Python has buffered goes out before the command writes to the same descriptors.
void flush_python_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyRef result = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result) PyErr_Clear();
  }
}

PyObject* cli_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<1>(cli_main_desc, args, nargs, kwnames);
    std::vector<std::string> arguments =
        convert_arg("args", [&] { return to_arguments(bound[0]); });
    flush_python_streams();
    PyThreadState* state = PyEval_SaveThread();
    try {
      cli::run_cli(arguments);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
  });
}

PyMethodDef cli_main_def = {"cli_main",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cli_main)),
                            METH_FASTCALL | METH_KEYWORDS,
                            "cli_main(args)\n--\n\nRun the CLI from Python with explicit argv "
                            "(e.g. `[\"velk\", \"init\"]`)."};

}  // namespace

PyObject* cli_main_function(PyObject* module) {
  PyRef name = PyRef::steal_or_raise(PyModule_GetNameObject(module));
  return PyRef::steal_or_raise(PyCFunction_NewEx(&cli_main_def, module, name.get())).release();
}

}  // namespace velk::python
