// The Python `Event` class: one engine event record by value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "events/event.hpp"
#include "python/machinery.hpp"

namespace velk::python {

using EventObject = Instance<events::Event>;

// A new `Event` object holding `event`.
PyObject* make_event_object(events::Event event);

// A new Python list of `Event` objects, in order.
PyObject* make_event_list(std::vector<events::Event> events);

// The `Event` object `object` (an argument named `name`), or the wrapped TypeError.
EventObject* event_argument(PyObject* object, const char* name);

// Parses a UUID in any accepted form; ValueError "Invalid UUID: {}" otherwise.
util::Uuid parse_uuid_argument(const std::string& text);

}  // namespace velk::python
