// The Python `EventBus` and `Subscription` classes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "events/bus.hpp"
#include "python/machinery.hpp"

namespace velk::python {

// A new `EventBus` object over `bus` (for handing a runtime's bus to Python).
PyObject* make_event_bus_object(std::shared_ptr<events::EventBus> bus);

}  // namespace velk::python
