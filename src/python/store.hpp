// The Python `EventStore` class: a shared handle on an engine event store.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "events/store/event_store.hpp"
#include "python/machinery.hpp"

namespace velk::python {

using EventStoreObject = Instance<std::shared_ptr<events::EventStore>>;

// A new `EventStore` object over `store` (for handing a runtime's store to Python).
PyObject* make_event_store_object(std::shared_ptr<events::EventStore> store);

// The `EventStore` object `object` (an argument named `name`), or the wrapped TypeError.
EventStoreObject* event_store_argument(PyObject* object, const char* name);

}  // namespace velk::python
