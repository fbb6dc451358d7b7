// A small owning reference to a Python object, and the deferred release of references that are
// dropped on a thread without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

namespace velk::python {

// Releases one reference. With the interpreter lock held by this thread it is released at
// once; otherwise it is queued and released later by a thread that holds the lock (the
// interpreter's next pending-call check, or the next return from a blocking call). Safe to call
// from any thread, with or without the lock.
void release_reference(PyObject* object) noexcept;

// Releases every queued reference. Needs the interpreter lock.
void drain_deferred_releases() noexcept;

// The number of references waiting for a thread with the lock.
std::size_t deferred_release_count() noexcept;

// Owns one strong reference (or none). Taking a reference needs the interpreter lock; dropping one
// may happen anywhere (release_reference). Move-only.
class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  // Takes over a new reference (which may be null).
  static PyRef steal(PyObject* object) noexcept {
    PyRef ref;
    ref.object_ = object;
    return ref;
  }
  // Takes over a new reference; a null one means a Python exception is set, which is thrown on
  // as PyErrorSet (a SystemError when none is set).
  static PyRef steal_or_raise(PyObject* object);
  // Takes a further reference to a borrowed one. Needs the lock.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return steal(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Gives up ownership: the caller gets the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (object_ != nullptr) release_reference(std::exchange(object_, nullptr));
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace velk::python
