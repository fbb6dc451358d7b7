// The machinery every Python class of the module shares: the instance layout with its borrow
// counter, borrowing, type objects made once from a fixed description, and making objects from
// engine values. All of it runs with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include "python/errors.hpp"

namespace velk::python {

// An instance: the object header, the engine value it wraps, and its borrow counter
// (0 free, n > 0 held by n shared borrows, -1 held by one exclusive borrow).
template <class Contents>
struct Instance {
  PyObject_HEAD Contents contents;
  Py_ssize_t borrow;
};

template <class Contents>
Instance<Contents>* instance_of(PyObject* object) {
  return reinterpret_cast<Instance<Contents>*>(object);
}

// A shared borrow for the guard's lifetime; RuntimeError "Already mutably borrowed" when the
// object is held exclusively.
class SharedBorrow {
 public:
  explicit SharedBorrow(Py_ssize_t& counter);
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() { --counter_; }

 private:
  Py_ssize_t& counter_;
};

// An exclusive borrow for the guard's lifetime; RuntimeError "Already borrowed" when anything
// else holds the object.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(Py_ssize_t& counter);
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() { counter_ = 0; }

 private:
  Py_ssize_t& counter_;
};

// One class: its name, the doc text, the constructor signature (nullptr for a class without
// constructor) and the type description (whose name must be "builtins.<name>").
struct ClassSpec {
  const char* name;
  const char* signature;
  const char* doc;
  PyType_Spec* spec;
};

// The type object of a class, created on the first call and kept for the process. A failed
// creation returns nullptr with the Python exception set (a later call tries again).
PyTypeObject* type_object(PyTypeObject*& cache, const ClassSpec& spec);
// As type_object, for needs after the import: a failure prints the Python error and is a fatal
// stop "failed to create type object for {}".
PyTypeObject* required_type_object(PyTypeObject*& cache, const ClassSpec& spec);

// "name(signature)\n--\n\ndoc" for a class with a constructor, else the doc alone.
std::string class_doc(const ClassSpec& spec);

// The constructor of a class without one: TypeError "No constructor defined for {}".
[[noreturn]] void refuse_construction(const char* class_name);

// Makes an object of `type` holding `contents` with a free borrow counter. A failed allocation
// is a fatal stop.
template <class Contents>
PyObject* make_object(PyTypeObject* type, Contents contents) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) {
    PyErr_Clear();
    fatal_stop("failed to allocate a Python object");
  }
  auto* instance = instance_of<Contents>(object);
  new (&instance->contents) Contents(std::move(contents));
  instance->borrow = 0;
  return object;
}

// As make_object, for constructors: a failed allocation raises the pending Python exception and
// drops `contents`.
template <class Contents>
PyObject* construct_object(PyTypeObject* type, Contents contents) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) raise_pending();
  auto* instance = instance_of<Contents>(object);
  new (&instance->contents) Contents(std::move(contents));
  instance->borrow = 0;
  return object;
}

// The deallocation function of a class: destroys the contents (releasing any shared handle),
// frees the memory and drops the instance's reference to its heap type.
template <class Contents>
void dealloc_object(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  instance_of<Contents>(object)->contents.~Contents();
  type->tp_free(object);
  Py_DECREF(type);
}

// Shorthands for the method table.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(method));
}
inline constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

}  // namespace velk::python
