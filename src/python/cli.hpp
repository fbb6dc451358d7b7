// The module function `cli_main(args)`, through which Python runs the `velk` command line.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::python {

// A new reference to the function object, bound to `module`; throws PyErrorSet on failure.
PyObject* cli_main_function(PyObject* module);

}  // namespace velk::python
