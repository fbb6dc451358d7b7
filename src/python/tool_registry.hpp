// The Python `ToolRegistry` class and its decorator companion `_ToolDecorator`.
//
// A registry keeps Python tools by name: a definition (name, description, JSON Schema of the
// parameters, objects with their keys in byte order), the callable, an optional intention tag
// and whether the callable is a coroutine function. It stands alone: no runtime consults it.
//
// Both classes take part in the cyclic garbage collector, so a tool that refers back to its
// registry (through a closure, a module global or a decorator object) is freed with it.
//
// Borrowing: registering takes the registry exclusively for its whole duration (which runs
// Python code: json.dumps, inspect, the schema inference); every other member takes it shared,
// `call` for the whole call of the tool. So a tool that registers into its own registry gets
// RuntimeError "Already borrowed", and a member called from another thread during a
// registration gets "Already mutably borrowed". The entry list itself changes only between
// Python calls, so a collection that runs inside one always sees it whole.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::python {

PyTypeObject* tool_registry_type();

}  // namespace velk::python
