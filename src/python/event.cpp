/*
 * Wraps one engine event by value as the Python Event class. Each object keeps a borrow counter
 * beside its Event. Constructor arguments, getters, repr and to_json read under a shared borrow,
 * while with_correlation and with_causation take an exclusive one. The kind crosses the boundary
 * through Python's json module: the constructor dumps the given dict to text and deserializes it,
 * and the kind getter serializes it and loads it back into a dict. Other files receive events
 * through make_event_object and make_event_list and take them in through event_argument.
 */
#include "python/event.hpp"

#include <fmt/format.h>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/py_ref.hpp"

namespace velk::python {
namespace {

using events::Event;
using events::EventKind;

Event& contents(PyObject* self) {
  return instance_of<Event>(self)->contents;
}
Py_ssize_t& borrow_of(PyObject* self) {
  return instance_of<Event>(self)->borrow;
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* optional_uuid_text(const std::optional<util::Uuid>& id) {
  if (!id) Py_RETURN_NONE;
  return new_text(id->to_string());
}

// Imports json on every call and returns a new reference to the call's result; any failure throws
// PyErrorSet.
PyObject* call_json(const char* function, PyObject* argument) {
  PyRef json = PyRef::steal_or_raise(PyImport_ImportModule("json"));
  PyRef callable = PyRef::steal_or_raise(PyObject_GetAttrString(json.get(), function));
  return PyRef::steal_or_raise(PyObject_CallOneArg(callable.get(), argument)).release();
}

// The writer never fails: text that is not valid UTF-8 is written with replacement characters.
std::string serialized_kind(const EventKind& kind) {
  std::string text;
  kind.serialize(text);
  return text;
}

// ---- constructor and repr

constexpr const char* new_params[] = {"stream_id", "kind", "source"};
constexpr FunctionDesc new_desc{
    .cls = "Event", .name = "__new__", .positional = new_params, .required = 3};

// Arguments are converted in order, stream_id, kind, source, so the first bad one is the one
// reported. The kind dict goes through json.dumps and EventKind::deserialize; text that does not
// deserialize raises ValueError "Invalid event kind: ...".
PyObject* event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto bound = bind<3>(new_desc, args, kwargs);
    std::string stream_id = convert_arg("stream_id", [&] { return to_text(bound[0]); });
    convert_arg("kind", [&] { check_dict(bound[1]); });
    std::string source = convert_arg("source", [&] { return to_text(bound[2]); });
    // Example: {"type": "UserMessageReceived", "data": {...}} is dumped to JSON text, and that
    // text is what the engine parses.
    PyRef dumped = PyRef::steal(call_json("dumps", bound[1]));
    std::string kind_text = to_text(dumped.get());
    auto kind = EventKind::deserialize(kind_text);
    if (!kind) raise_error(PyExc_ValueError, fmt::format("Invalid event kind: {}", kind.error()));
    return construct_object(
        type, Event::create(std::move(stream_id), std::move(*kind), std::move(source)));
  });
}

// Shows only the kind's tag, not its data.
PyObject* event_repr(PyObject* self) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    const Event& event = contents(self);
    return PyRef::steal_or_raise(
               new_text(fmt::format("Event(stream_id='{}', kind='{}', seq={}, source='{}')",
                                    event.stream_id, event.kind.kind_tag(), event.sequence,
                                    event.source)))
        .release();
  });
}

// ---- getters

template <class Read>
PyObject* read_event(PyObject* self, Read&& read) {
  // Holds the shared borrow for the whole read, so a getter raises RuntimeError while the object
  // is exclusively borrowed; a nullptr from read becomes a thrown PyErrorSet.
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    return PyRef::steal_or_raise(read(contents(self))).release();
  });
}

PyObject* get_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_text(e.id.to_string()); });
}
PyObject* get_stream_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_text(e.stream_id); });
}
PyObject* get_sequence(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return PyLong_FromUnsignedLongLong(e.sequence); });
}
PyObject* get_timestamp(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_text(e.timestamp.to_rfc3339_offset()); });
}
PyObject* get_source(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_text(e.source); });
}
PyObject* get_correlation_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return optional_uuid_text(e.correlation_id); });
}
PyObject* get_causation_id(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return optional_uuid_text(e.causation_id); });
}
PyObject* get_kind_tag(PyObject* self, void*) {
  return read_event(self, [](const Event& e) { return new_text(e.kind.kind_tag()); });
}
// Reverses the constructor's path: the kind is serialized to text, json.loads builds the value,
// and anything other than a dict raises TypeError naming the type it got.
PyObject* get_kind(PyObject* self, void*) {
  return read_event(self, [](const Event& e) {
    PyRef text = PyRef::steal_or_raise(new_text(serialized_kind(e.kind)));
    PyRef value = PyRef::steal(call_json("loads", text.get()));
    if (!PyDict_Check(value.get())) {
      raise_error(PyExc_TypeError,
                  fmt::format("Expected dict: '{}' object cannot be converted to 'dict'",
                              type_name_of(value.get())));
    }
    return value.release();
  });
}

// ---- methods

constexpr const char* id_params[] = {"id"};
constexpr FunctionDesc with_correlation_desc{
    .cls = "Event", .name = "with_correlation", .positional = id_params, .required = 1};
constexpr FunctionDesc with_causation_desc{
    .cls = "Event", .name = "with_causation", .positional = id_params, .required = 1};

// One body serves both identifier setters, with the field chosen by member pointer. The exclusive
// borrow is taken first, so a concurrent borrow raises RuntimeError "Already borrowed" before the
// argument is even converted.
template <std::optional<util::Uuid> Event::*Field>
PyObject* set_identifier(const FunctionDesc& desc, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(desc, args, nargs, kwnames);
    ExclusiveBorrow borrow(borrow_of(self));
    std::string text = convert_arg("id", [&] { return to_text(bound[0]); });
    // parse_uuid_argument raises before the assignment, so invalid text leaves the field
    // unchanged.
    contents(self).*Field = parse_uuid_argument(text);
    Py_RETURN_NONE;
  });
}

PyObject* with_correlation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return set_identifier<&Event::correlation_id>(with_correlation_desc, self, args, nargs, kwnames);
}
PyObject* with_causation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return set_identifier<&Event::causation_id>(with_causation_desc, self, args, nargs, kwnames);
}

PyObject* to_json(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    return PyRef::steal_or_raise(new_text(contents(self).to_json())).release();
  });
}

constexpr const char* json_params[] = {"json"};
constexpr FunctionDesc from_json_desc{
    .cls = "Event", .name = "from_json", .positional = json_params, .required = 1};

// Static method: there is no self; the event is built from the text alone, and unparsable text
// raises ValueError "Invalid JSON: ...".
PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(from_json_desc, args, nargs, kwnames);
    std::string text = convert_arg("json", [&] { return to_text(bound[0]); });
    auto event = Event::deserialize(text);
    if (!event) raise_error(PyExc_ValueError, fmt::format("Invalid JSON: {}", event.error()));
    return make_event_object(std::move(*event));
  });
}

PyGetSetDef getters[] = {
    {"id", get_id, nullptr, "Unique event identifier (UUID).", nullptr},
    {"stream_id", get_stream_id, nullptr, "Stream identifier.", nullptr},
    {"sequence", get_sequence, nullptr,
     "Sequence number within the stream (assigned by EventStore on append).", nullptr},
    {"timestamp", get_timestamp, nullptr, "ISO 8601 timestamp.", nullptr},
    {"source", get_source, nullptr, "Event source.", nullptr},
    {"correlation_id", get_correlation_id, nullptr, "Correlation ID (UUID string or None).",
     nullptr},
    {"causation_id", get_causation_id, nullptr, "Causation ID (UUID string or None).", nullptr},
    {"kind_tag", get_kind_tag, nullptr,
     "Short string tag for the event kind (e.g. \"user_message_received\").", nullptr},
    {"kind", get_kind, nullptr, "Event kind as a Python dict.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"with_correlation", as_method(with_correlation), kFastKeywords,
     "with_correlation($self, id)\n--\n\nSet correlation ID."},
    {"with_causation", as_method(with_causation), kFastKeywords,
     "with_causation($self, id)\n--\n\nSet causation ID."},
    {"to_json", to_json, METH_NOARGS, "to_json($self)\n--\n\nSerialize the full event to JSON."},
    {"from_json", as_method(from_json), kFastKeywords | METH_STATIC,
     "from_json(json)\n--\n\nDeserialize an event from JSON."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Event>)},
    {Py_tp_repr, reinterpret_cast<void*>(event_repr)},
    {Py_tp_getset, getters},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.Event", sizeof(EventObject), 0, Py_TPFLAGS_DEFAULT, slots};

const ClassSpec class_spec = {
    "Event",
    "(stream_id, kind, source)",
    "Python wrapper for the core Event type.\n"
    "\n"
    "The event kind is represented as a Python dict in the event JSON form, with a \"type\"\n"
    "member naming the variant and a \"data\" member holding its fields, for example\n"
    "`{\"type\": \"UserMessageReceived\", \"data\": {\"content\": \"...\", \"connector\": "
    "\"telegram\"}}`.",
    &spec,
};

PyTypeObject* type_cache = nullptr;

}  // namespace

PyTypeObject* event_type() {
  return type_object(type_cache, class_spec);
}

PyObject* make_event_object(events::Event event) {
  return make_object(required_type_object(type_cache, class_spec), std::move(event));
}

PyObject* make_event_list(std::vector<events::Event> events) {
  // The list is created at full length, and each slot is filled in order with a new Event object;
  // PyList_SET_ITEM takes over that reference.
  PyRef list = PyRef::steal_or_raise(PyList_New(static_cast<Py_ssize_t>(events.size())));
  for (std::size_t i = 0; i < events.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    make_event_object(std::move(events[i])));
  }
  return list.release();
}

EventObject* event_argument(PyObject* object, const char* name) {
  PyTypeObject* type = required_type_object(type_cache, class_spec);
  // PyObject_TypeCheck also accepts subclasses of Event; anything else fails through convert_arg
  // under the argument's name.
  if (!PyObject_TypeCheck(object, type)) {
    convert_arg(name, [&] { raise_conversion_error(object, "Event"); });
  }
  return instance_of<Event>(object);
}

util::Uuid parse_uuid_argument(const std::string& text) {
  auto id = util::Uuid::parse(text);
  if (!id) raise_error(PyExc_ValueError, fmt::format("Invalid UUID: {}", id.error()));
  return *id;
}

}  // namespace velk::python
