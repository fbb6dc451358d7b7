/*
 * Holds the shared helpers behind the Python classes. A borrow counter means exclusive when it is
 * -1 and otherwise counts shared readers. type_object creates each class's type once and caches
 * it, building the doc from the class's signature and text.
 */
#include "python/machinery.hpp"

#include <fmt/format.h>

namespace velk::python {

SharedBorrow::SharedBorrow(Py_ssize_t& counter) : counter_(counter) {
  // Shared borrows stack: a counter of 2 becomes 3. Only an exclusive holder (-1) blocks them.
  if (counter_ == -1) raise_error(PyExc_RuntimeError, "Already mutably borrowed");
  ++counter_;
}

ExclusiveBorrow::ExclusiveBorrow(Py_ssize_t& counter) : counter_(counter) {
  // Any reader or writer, meaning any non-zero count, refuses an exclusive borrow.
  if (counter_ != 0) raise_error(PyExc_RuntimeError, "Already borrowed");
  counter_ = -1;
}

std::string class_doc(const ClassSpec& spec) {
  if (spec.signature == nullptr) return spec.doc;
  // Example: "EventBus" with "(store)" gives "EventBus(store)\n--\n\n" followed by the doc; Python
  // reads the part before the marker as the signature.
  return fmt::format("{}{}\n--\n\n{}", spec.name, spec.signature, spec.doc);
}

PyTypeObject* type_object(PyTypeObject*& cache, const ClassSpec& spec) {
  if (cache != nullptr) return cache;
  // The doc slot is copied by the type creation; the rest of the description is static.
  std::string doc = class_doc(spec);
  PyType_Slot* slot = spec.spec->slots;
  while (slot->slot != 0 && slot->slot != Py_tp_doc) ++slot;
  // The slot table is static, so it points at the local string only for the call, and is reset
  // afterwards so no dangling pointer remains.
  if (slot->slot == Py_tp_doc) slot->pfunc = const_cast<char*>(doc.c_str());
  PyObject* type = PyType_FromSpec(spec.spec);
  if (slot->slot == Py_tp_doc) slot->pfunc = nullptr;
  if (type == nullptr) return nullptr;
  cache = reinterpret_cast<PyTypeObject*>(type);
  return cache;
}

PyTypeObject* required_type_object(PyTypeObject*& cache, const ClassSpec& spec) {
  if (PyTypeObject* type = type_object(cache, spec)) return type;
  PyErr_Print();
  fatal_stop(fmt::format("failed to create type object for {}", spec.name));
}

void refuse_construction(const char* class_name) {
  raise_error(PyExc_TypeError, fmt::format("No constructor defined for {}", class_name));
}

}  // namespace velk::python
