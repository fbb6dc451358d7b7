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
// Python code: json.dumps, inspect, the schema inference); the other members take it shared,
// `call` for the whole call of the tool. So a tool that registers into its own registry gets
// RuntimeError "Already borrowed"
// (test_tool_registry.py::test_a_tool_registering_into_its_own_registry_is_refused_but_may_call_others),
// and a member called from another thread during a registration gets "Already mutably borrowed"
// (test_tool_registry.py::test_registration_in_progress_refuses_other_threads). The entry list
// itself changes between Python calls and not during one, so a collection that runs inside one
// sees it whole.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::python {

PyTypeObject* tool_registry_type();

}  // namespace velk::python
