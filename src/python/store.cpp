/*
 * Exposes an event store to Python as EventStore, an object holding a shared pointer to the store
 * interface. The constructor opens a SQLite backend at the given path. Every method binds and
 * converts its arguments, holds a shared borrow on the object, copies the shared pointer and runs
 * one store operation through blocking_call. A store error then becomes RuntimeError; a value
 * becomes an int or a list of events. make_event_store_object wraps a store made elsewhere, and
 * event_store_argument checks that a Python argument is an EventStore.
 */
#include "python/store.hpp"

#include <fmt/format.h>

#include "events/store/factory.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/event.hpp"
#include "python/py_ref.hpp"

namespace velk::python {
namespace {

using SharedStore = std::shared_ptr<events::EventStore>;

SharedStore& contents(PyObject* self) {
  return instance_of<SharedStore>(self)->contents;
}
// This is the borrow counter guarded by the SharedBorrow each method holds for its whole call.
Py_ssize_t& borrow_of(PyObject* self) {
  return instance_of<SharedStore>(self)->borrow;
}

// The value of a store operation, or RuntimeError with the store error's text.
template <class T>
T value_or_raise(events::StoreResult<T> result) {
  // A failed operation raises RuntimeError carrying the store error's text, and nothing is
  // returned to Python.
  if (!result) raise_error(PyExc_RuntimeError, result.error().to_string());
  return std::move(*result);
}

PyObject* new_int(std::uint64_t value) {
  // Sequence numbers and counts are unsigned 64-bit, so they go through
  // PyLong_FromUnsignedLongLong.
  return PyRef::steal_or_raise(PyLong_FromUnsignedLongLong(value)).release();
}

// ---- constructor and repr

constexpr const char* new_params[] = {"path"};
constexpr FunctionDesc new_desc{
    .cls = "EventStore", .name = "__new__", .positional = new_params, .required = 1};

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    // As tp_new, this receives an argument tuple and a keyword dict, unlike the vector-call
    // methods below.
    auto bound = bind<1>(new_desc, args, kwargs);
    std::string path = convert_arg("path", [&] { return to_text(bound[0]); });
    // Opened with the lock held: a constructor does its file work synchronously.
    auto store = events::open_store(events::SqliteBackend{path});
    // When the store cannot be opened, OSError is raised with the store's error text and no object
    // is made.
    if (!store) raise_error(PyExc_OSError, store.error().to_string());
    return construct_object(type, SharedStore(std::move(*store)));
  });
}

PyObject* store_repr(PyObject*) {
  // The repr names only the backend, never the path.
  return guarded(
      [] { return PyRef::steal_or_raise(PyUnicode_FromString("EventStore(sqlite)")).release(); });
}

// ---- methods: each one waits for the store with the interpreter lock released

constexpr const char* append_params[] = {"event"};
constexpr FunctionDesc append_desc{
    .cls = "EventStore", .name = "append", .positional = append_params, .required = 1};

PyObject* store_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(append_desc, args, nargs, kwnames);
    // The shared borrow on the store is taken before the event argument is checked and held until
    // the method returns, across the wait.
    SharedBorrow borrow(borrow_of(self));
    EventObject* event = event_argument(bound[0], "event");
    // The record stays exclusively held while the store writes its sequence into it.
    ExclusiveBorrow event_borrow(event->borrow);
    // This local copy keeps the store alive during the blocking call, while other Python threads
    // run and may drop the object.
    SharedStore store = contents(self);
    // The lambda reads event->contents by reference while other Python code can run, so the
    // event's exclusive borrow covers the whole wait.
    auto result = blocking_call([&] { return store->append(event->contents); });
    return new_int(value_or_raise(std::move(result)));
  });
}

constexpr const char* read_stream_params[] = {"stream_id", "from_seq"};
constexpr FunctionDesc read_stream_desc{
    .cls = "EventStore", .name = "read_stream", .positional = read_stream_params, .required = 2};

PyObject* store_read_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(read_stream_desc, args, nargs, kwnames);
    SharedBorrow borrow(borrow_of(self));
    std::string stream_id = convert_arg("stream_id", [&] { return to_text(bound[0]); });
    std::uint64_t from_seq = convert_arg("from_seq", [&] { return to_u64(bound[1]); });
    SharedStore store = contents(self);
    auto result = blocking_call([&] { return store->read_stream(stream_id, from_seq); });
    // The events are converted to Python objects only after the wait ends.
    return make_event_list(value_or_raise(std::move(result)));
  });
}

constexpr const char* read_all_params[] = {"from_global_seq", "limit"};
constexpr FunctionDesc read_all_desc{
    .cls = "EventStore", .name = "read_all", .positional = read_all_params, .required = 2};

PyObject* store_read_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(read_all_desc, args, nargs, kwnames);
    SharedBorrow borrow(borrow_of(self));
    std::uint64_t from = convert_arg("from_global_seq", [&] { return to_u64(bound[0]); });
    // Both numbers go through to_u64 under their own names, so a bad value's error names the
    // argument that failed.
    std::uint64_t limit = convert_arg("limit", [&] { return to_u64(bound[1]); });
    SharedStore store = contents(self);
    auto result = blocking_call([&] { return store->read_all(from, limit); });
    return make_event_list(value_or_raise(std::move(result)));
  });
}

constexpr const char* stream_params[] = {"stream_id"};
constexpr FunctionDesc last_sequence_desc{
    .cls = "EventStore", .name = "last_sequence", .positional = stream_params, .required = 1};
constexpr FunctionDesc verify_chain_desc{
    .cls = "EventStore", .name = "verify_chain", .positional = stream_params, .required = 1};

// last_sequence and verify_chain both take a stream id and return a number, so one body serves
// both. Operation is a pointer to a member, called through (*store).*Operation.
template <auto Operation>
PyObject* stream_number(const FunctionDesc& desc, PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(desc, args, nargs, kwnames);
    SharedBorrow borrow(borrow_of(self));
    std::string stream_id = convert_arg("stream_id", [&] { return to_text(bound[0]); });
    SharedStore store = contents(self);
    auto result = blocking_call([&] { return ((*store).*Operation)(stream_id); });
    return new_int(value_or_raise(std::move(result)));
  });
}

PyObject* store_last_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return stream_number<&events::EventStore::last_sequence>(last_sequence_desc, self, args, nargs,
                                                           kwnames);
}
PyObject* store_verify_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return stream_number<&events::EventStore::verify_chain>(verify_chain_desc, self, args, nargs,
                                                          kwnames);
}

constexpr const char* count_params[] = {"stream_id", "kind_tag"};
// One required parameter out of two makes kind_tag optional. bind<2> still reserves a slot for it.
constexpr FunctionDesc count_desc{
    .cls = "EventStore", .name = "count", .positional = count_params, .required = 1};

PyObject* store_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(count_desc, args, nargs, kwnames);
    SharedBorrow borrow(borrow_of(self));
    std::string stream_id = convert_arg("stream_id", [&] { return to_text(bound[0]); });
    std::optional<std::string> kind_tag =
        convert_arg("kind_tag", [&] { return to_optional_text(bound[1]); });
    SharedStore store = contents(self);
    auto result = blocking_call([&] {
      // The view points into `kind_tag`, which outlives the call because blocking_call waits for
      // the operation to finish.
      return store->count(stream_id,
                          kind_tag ? std::optional<std::string_view>(*kind_tag) : std::nullopt);
    });
    return new_int(value_or_raise(std::move(result)));
  });
}

PyMethodDef methods[] = {
    {"append", as_method(store_append), kFastKeywords,
     "append($self, event)\n--\n\nAppend an event to its stream. Assigns the next sequence "
     "number.\n"
     "Returns the assigned sequence number."},
    {"read_stream", as_method(store_read_stream), kFastKeywords,
     "read_stream($self, stream_id, from_seq)\n--\n\nRead all events in a stream starting from "
     "`from_seq` "
     "(inclusive)."},
    {"read_all", as_method(store_read_all), kFastKeywords,
     "read_all($self, from_global_seq, limit)\n--\n\nRead events across all streams (global "
     "order)."},
    {"last_sequence", as_method(store_last_sequence), kFastKeywords,
     "last_sequence($self, stream_id)\n--\n\nGet the last sequence number for a stream, or 0 if "
     "empty."},
    {"count", as_method(store_count), kFastKeywords,
     "count($self, stream_id, kind_tag=None)\n--\n\nCount events in a stream, optionally filtered "
     "by kind tag."},
    {"verify_chain", as_method(store_verify_chain), kFastKeywords,
     "verify_chain($self, stream_id)\n--\n\nVerify the hash chain integrity for a stream.\n"
     "Returns the number of verified events."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<SharedStore>)},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"builtins.EventStore", sizeof(EventStoreObject), 0, Py_TPFLAGS_DEFAULT, slots};

// "(path)" is the text signature Python shows for the constructor.
const ClassSpec class_spec = {
    "EventStore",
    "(path)",
    "Python wrapper for the `EventStore` interface. Every operation runs on one shared\n"
    "asynchronous runtime with the interpreter lock released. The backend is chosen by the\n"
    "constructor: only SQLite is supported. The object holds a shared handle to the interface,\n"
    "so a further backend is a further constructor.",
    &spec,
};

PyTypeObject* type_cache = nullptr;

}  // namespace

PyTypeObject* event_store_type() {
  return type_object(type_cache, class_spec);
}

PyObject* make_event_store_object(std::shared_ptr<events::EventStore> store) {
  return make_object(required_type_object(type_cache, class_spec), std::move(store));
}

EventStoreObject* event_store_argument(PyObject* object, const char* name) {
  // Checking the type against the cached class lets other bindings accept only a real EventStore.
  // A mismatch is reported through convert_arg under `name`.
  PyTypeObject* type = required_type_object(type_cache, class_spec);
  if (!PyObject_TypeCheck(object, type)) {
    convert_arg(name, [&] { raise_conversion_error(object, "EventStore"); });
  }
  return instance_of<SharedStore>(object);
}

}  // namespace velk::python
