// The type objects of the module's classes, in the order the module adds them. Each returns
// the cached type object, creating it on the first call; nullptr with a Python exception set
// when the creation fails (import time), see required_type_object for later needs.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::python {

PyTypeObject* event_type();
PyTypeObject* event_store_type();
PyTypeObject* event_bus_type();
PyTypeObject* subscription_type();

}  // namespace velk::python
