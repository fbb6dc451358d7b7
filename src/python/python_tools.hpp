// The interpreter's side of Python tools: the callable the engine's catalog holds, and the
// conversions and the coroutine driver that tool calls share with the Python API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "python/py_ref.hpp"
#include "runtime/python_tool.hpp"

namespace velk::python {

// The catalog handle of `callable` (a new reference is taken). Needs the interpreter lock.
std::shared_ptr<void> make_python_tool_handle(PyObject* callable);

// True when `callable` is a coroutine function (inspect.iscoroutinefunction). Needs the lock;
// throws PyErrorSet when the check itself raises.
bool is_coroutine_function(PyObject* callable);

// The dict of a JSON object, through json.loads of its compact text. Anything but an object
// raises TypeError "Expected dict: '<type>' object cannot be converted to 'PyDict'". Needs the
// lock; throws PyErrorSet.
PyRef json_text_to_py(const nlohmann::json& value);

// Drives `coro` to its end and returns its result. Without an event loop running in this thread
// it is asyncio.run(coro); with one (a caller inside a coroutine), it runs on a new event loop on
// a thread of its own, which this thread joins with the lock released. Whatever the coroutine
// raises, BaseException included, is raised here. Needs the lock; throws PyErrorSet.
PyRef run_coroutine(PyObject* coro);

// The pending exception as "<type qualified name>: <str(exception)>" (": <exception str()
// failed>" when str() raises); clears it. Needs the lock and a pending exception.
std::string take_exception_text();

}  // namespace velk::python
