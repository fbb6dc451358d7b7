/*
 * Exposes the engine's event bus to Python as EventBus and each of its subscriptions as
 * Subscription. An EventBus object holds a shared pointer to a bus built over an Event store's
 * contents. publish copies a Python Event and hands the copy to the bus. subscribe and
 * subscribe_correlation wrap the returned subscription in a Receiver owned by a new Subscription
 * object. recv, try_recv and iteration all take the receiver lock, so receives on one subscription
 * never overlap, and every wait runs through blocking_call.
 */
#include "python/bus.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "util/mutex.hpp"
#include "python/event.hpp"
#include "python/py_ref.hpp"
#include "python/store.hpp"

namespace velk::python {
namespace {

using SharedBus = std::shared_ptr<events::EventBus>;

// The receiving end of one subscription behind its receiver lock: one receive at a time.
struct Receiver {
  explicit Receiver(events::Subscription s) : subscription(std::move(s)) {}
  util::Mutex lock;
  events::Subscription subscription GUARDED_BY(lock);
};
using SharedReceiver = std::shared_ptr<Receiver>;

// Returns a reference to the pointer inside the object; callers copy it into a local, which holds
// its own reference to the bus for the whole call, blocking waits included.
SharedBus& bus_of(PyObject* self) {
  return instance_of<SharedBus>(self)->contents;
}
SharedReceiver& receiver_of(PyObject* self) {
  return instance_of<SharedReceiver>(self)->contents;
}

// Declared here because the bus methods build Subscription objects, and the Subscription type's
// description is only defined further down.
PyObject* subscription_object(events::Subscription subscription);

// ---- EventBus

constexpr const char* bus_new_params[] = {"store"};
constexpr FunctionDesc bus_new_desc{
    .cls = "EventBus", .name = "__new__", .positional = bus_new_params, .required = 1};

// Takes exactly one argument, an Event store. The shared borrow on the store is held while the bus
// is built over its contents, so this raises RuntimeError if the store is mutably borrowed at that
// moment.
PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto bound = bind<1>(bus_new_desc, args, kwargs);
    EventStoreObject* store = event_store_argument(bound[0], "store");
    SharedBorrow borrow(store->borrow);
    return construct_object(type, std::make_shared<events::EventBus>(store->contents));
  });
}

PyObject* bus_repr(PyObject*) {
  return guarded(
      [] { return PyRef::steal_or_raise(PyUnicode_FromString("EventBus()")).release(); });
}

constexpr const char* publish_params[] = {"event"};
constexpr FunctionDesc publish_desc{
    .cls = "EventBus", .name = "publish", .positional = publish_params, .required = 1};

// Copies the event under a shared borrow, then publishes the copy through blocking_call. A publish
// failure becomes RuntimeError carrying the error's text; success returns None.
PyObject* bus_publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(publish_desc, args, nargs, kwnames);
    EventObject* event = event_argument(bound[0], "event");
    // An optional lets the copy be made inside the borrow's scope and still outlive it.
    std::optional<events::Event> copy;
    {
      // The borrow ends before the blocking publish, so the Event object is not held borrowed
      // while the bus works on the copy.
      SharedBorrow borrow(event->borrow);
      copy.emplace(event->contents);
    }
    SharedBus bus = bus_of(self);
    auto result = blocking_call([&] { return bus->publish(std::move(*copy)); });
    if (!result) raise_error(PyExc_RuntimeError, result.error().to_string());
    Py_RETURN_NONE;
  });
}

PyObject* bus_subscribe(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBus bus = bus_of(self);
    return subscription_object(blocking_call([&] { return bus->subscribe(); }));
  });
}

constexpr const char* correlation_params[] = {"correlation_id"};
constexpr FunctionDesc correlation_desc{.cls = "EventBus",
                                        .name = "subscribe_correlation",
                                        .positional = correlation_params,
                                        .required = 1};

PyObject* bus_subscribe_correlation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(correlation_desc, args, nargs, kwnames);
    std::string text = convert_arg("correlation_id", [&] { return to_text(bound[0]); });
    // The id is checked before the bus is touched: a non-string fails in convert_arg, malformed
    // text raises ValueError "Invalid UUID: ...", and in either case no subscription is made.
    util::Uuid id = parse_uuid_argument(text);
    SharedBus bus = bus_of(self);
    return subscription_object(blocking_call([&] { return bus->subscribe_correlation(id); }));
  });
}

PyMethodDef bus_methods[] = {
    {"publish", as_method(bus_publish), kFastKeywords,
     "publish($self, event)\n--\n\nPublish an event to the bus. Persists to store first, then "
     "delivers to "
     "subscribers."},
    {"subscribe", bus_subscribe, METH_NOARGS,
     "subscribe($self)\n--\n\nSubscribe to all events. Returns a Subscription."},
    {"subscribe_correlation", as_method(bus_subscribe_correlation), kFastKeywords,
     "subscribe_correlation($self, correlation_id)\n--\n\nSubscribe to events matching a specific "
     "correlation ID."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot bus_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(bus_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<SharedBus>)},
    {Py_tp_repr, reinterpret_cast<void*>(bus_repr)},
    {Py_tp_methods, bus_methods},
    {0, nullptr},
};

PyType_Spec bus_spec = {"builtins.EventBus", sizeof(Instance<SharedBus>), 0, Py_TPFLAGS_DEFAULT,
                        bus_slots};

const ClassSpec bus_class = {
    "EventBus",
    "(store)",
    "Python wrapper for the in-process event bus.\n"
    "\n"
    "Persists events to the store (source of truth), then fans out to subscribers.",
    &bus_spec,
};

PyTypeObject* bus_type_cache = nullptr;

// ---- Subscription

// The longest wait that is still told apart from no limit; beyond it the clock arithmetic of a
// deadline would overflow, and a wait of more than a century is no limit in practice.
constexpr double kUnlimitedWaitSeconds = 3.0e9;

// `timeout_secs` of recv: nullopt waits without limit. Values that are no duration are refused.
std::optional<std::chrono::nanoseconds> timeout_argument(PyObject* object) {
  // A missing argument and an explicit None both mean a wait without limit.
  if (object == nullptr || object == Py_None) return std::nullopt;
  double seconds = convert_arg("timeout_secs", [&] { return to_f64(object); });
  // Example: 2.5 passes; -1, nan, inf and any value of 2**64 or more raise ValueError naming the
  // value.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0 ||
      seconds >= 18446744073709551616.0) {
    raise_error(
        PyExc_ValueError,
        fmt::format(
            "argument 'timeout_secs': {} is not a valid timeout (a finite number of seconds from 0 "
            "to below 2**64)",
            seconds));
  }
  // Example: 5e9 passes the range check above and then waits without limit, just like None.
  if (seconds >= kUnlimitedWaitSeconds) return std::nullopt;
  // The cast from seconds as a double truncates toward zero: 2.5 becomes 2500000000 ns, and 1e-10
  // becomes 0 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// An empty optional (no event was received) becomes None; otherwise a separate Event is
// constructed from the shared one and wrapped in a new Event object.
PyObject* received(std::optional<events::SharedEvent> event) {
  if (!event) Py_RETURN_NONE;
  return make_event_object(events::Event(**event));
}

// Waits for the next event (with the interpreter lock released): for the receiver lock without
// limit, then for an event up to `timeout`.
std::optional<events::SharedEvent> receive(const SharedReceiver& receiver,
                                           std::optional<std::chrono::nanoseconds> timeout) {
  // The receiver lock is taken inside the call that blocking_call runs, so a thread queued on it
  // waits there rather than before blocking_call.
  return blocking_call([&]() -> std::optional<events::SharedEvent> {
    util::MutexLock lock(receiver->lock);
    if (!timeout) return receiver->subscription.recv();
    // The deadline is computed only once the receiver lock is held, so time spent waiting for the
    // lock does not count against the timeout.
    return receiver->subscription.recv_until(std::chrono::steady_clock::now() + *timeout);
  });
}

// Subscriptions come only from subscription_object, which the bus methods call; calling the class
// itself raises TypeError "No constructor defined for Subscription".
PyObject* subscription_new(PyTypeObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { refuse_construction("Subscription"); });
}

PyObject* subscription_repr(PyObject*) {
  return guarded(
      [] { return PyRef::steal_or_raise(PyUnicode_FromString("Subscription()")).release(); });
}

constexpr const char* recv_params[] = {"timeout_secs"};
constexpr FunctionDesc recv_desc{
    .cls = "Subscription", .name = "recv", .positional = recv_params, .required = 0};

// The timeout is validated before any wait, so a bad value raises without touching the
// subscription.
PyObject* subscription_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<1>(recv_desc, args, nargs, kwnames);
    auto timeout = timeout_argument(bound[0]);
    SharedReceiver receiver = receiver_of(self);
    return received(receive(receiver, timeout));
  });
}

PyObject* subscription_try_recv(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedReceiver receiver = receiver_of(self);
    BridgeRuntime::get();
    // Keeps the interpreter lock, so it must never wait: while another thread is receiving on
    // this subscription, nothing can be taken at once anyway.
    if (!receiver->lock.try_lock()) Py_RETURN_NONE;
    std::optional<events::SharedEvent> event;
    {
      // adopt_lock takes over the lock that try_lock already acquired, so it is released when this
      // block ends, before the Event object is built.
      util::MutexLock lock(receiver->lock, std::adopt_lock);
      event = receiver->subscription.try_recv();
    }
    return received(std::move(event));
  });
}

// Returns a new reference to itself: a Subscription is its own iterator.
PyObject* subscription_iter(PyObject* self) {
  return Py_NewRef(self);
}

// Each step waits without limit; iteration has no timeout.
PyObject* subscription_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    SharedReceiver receiver = receiver_of(self);
    auto event = receive(receiver, std::nullopt);
    if (!event) return nullptr;  // the end of the subscription ends the iteration
    return received(std::move(event));
  });
}

PyMethodDef subscription_methods[] = {
    {"recv", as_method(subscription_recv), kFastKeywords,
     "recv($self, timeout_secs=None)\n--\n\nReceive the next event, blocking until one is "
     "available.\n"
     "\n"
     "Args:\n"
     "    timeout_secs: Optional timeout in seconds. Returns None on timeout.\n"
     "\n"
     "Returns None if the bus is closed or timeout expires."},
    {"try_recv", subscription_try_recv, METH_NOARGS,
     "try_recv($self)\n--\n\nTry to receive an event without blocking. Returns None if no event is "
     "ready."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot subscription_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(subscription_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<SharedReceiver>)},
    {Py_tp_repr, reinterpret_cast<void*>(subscription_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(subscription_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(subscription_next)},
    {Py_tp_methods, subscription_methods},
    {0, nullptr},
};

PyType_Spec subscription_spec = {"builtins.Subscription", sizeof(Instance<SharedReceiver>), 0,
                                 Py_TPFLAGS_DEFAULT, subscription_slots};

const ClassSpec subscription_class = {
    "Subscription",
    nullptr,
    "A subscription to events from the EventBus.\n"
    "\n"
    "Supports blocking recv with optional timeout, non-blocking try_recv,\n"
    "and Python iteration protocol.",
    &subscription_spec,
};

PyTypeObject* subscription_type_cache = nullptr;

// Wraps the subscription in a new Receiver; if the Subscription type cannot be created this ends
// in a fatal stop rather than a Python exception.
PyObject* subscription_object(events::Subscription subscription) {
  return make_object(required_type_object(subscription_type_cache, subscription_class),
                     std::make_shared<Receiver>(std::move(subscription)));
}

}  // namespace

// Returns nullptr with an exception set on failure, unlike the required_type_object calls used
// when objects are built.
PyTypeObject* event_bus_type() {
  return type_object(bus_type_cache, bus_class);
}
PyTypeObject* subscription_type() {
  return type_object(subscription_type_cache, subscription_class);
}

PyObject* make_event_bus_object(std::shared_ptr<events::EventBus> bus) {
  return make_object(required_type_object(bus_type_cache, bus_class), std::move(bus));
}

}  // namespace velk::python
