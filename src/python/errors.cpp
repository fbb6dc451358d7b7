/*
 * Turns engine failures into Python exceptions. raise_error sets an exception and throws
 * PyErrorSet. set_python_error_from_current sorts the C++ exception in flight into a Python error.
 * Fatal stops and stray C++ exceptions are reported through the lazily created FatalStop type, and
 * the process aborts when even that cannot be done.
 */
#include "python/errors.hpp"

#include <cstdio>
#include <cstdlib>

namespace velk::python {

void fatal_stop(std::string message) {
  throw FatalStop(std::move(message));
}

void raise_error(PyObject* type, std::string_view message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // If the message text cannot be created, the exception set by that failure is what PyErrorSet
  // stands for.
  if (text == nullptr) throw PyErrorSet{};
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw PyErrorSet{};
}

void raise_pending() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyErrorSet{};
}

PyObject* fatal_stop_type() {
  // Made on the first call and kept for later ones; if creation fails it stays nullptr, so the
  // next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_velk_core.FatalStop",
        "Raised when the engine meets an impossibility or a broken invariant. Derives from\n"
        "BaseException so that ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

[[noreturn]] void abort_unhandable(const char* message) {
  std::fprintf(stderr, "velk: a fatal stop could not be handed to the interpreter: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

void set_fatal(const char* message) {
  PyObject* type = fatal_stop_type();
  // With no type to raise, nothing can reach Python, so the message goes to stderr before the
  // abort.
  if (type == nullptr) abort_unhandable(message);
  PyObject* text = PyUnicode_DecodeUTF8(
      message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace");
  if (text == nullptr) abort_unhandable(message);
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

void set_python_error_from_current() {
  try {
    // Rethrows the exception in flight so that the catch clauses below can sort it by type, most
    // specific first.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrorSet&) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const FatalStop& stop) {
    set_fatal(stop.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // An exception the engine did not turn into a value is a broken invariant.
    set_fatal(error.what());
  } catch (...) {
    set_fatal("unknown exception");
  }
}

}  // namespace velk::python
