// How failures cross the boundary between the engine and the interpreter.
//
// Inside a function that Python calls, a failure travels as a C++ exception until the function's
// guard turns it into a Python exception:
//   - PyErrorSet: a Python exception is already set (raise_error, raise_pending);
//   - FatalStop: an impossibility or a broken invariant; it reaches Python as the module's
//     fatal-stop exception, which derives from BaseException so `except Exception` lets it pass.
// Every function here needs the interpreter lock, except FatalStop itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace velk::python {

// Thrown after a Python exception has been set; carries nothing itself.
struct PyErrorSet {};

// A fatal stop: the message is the exception's text in Python.
class FatalStop : public std::exception {
 public:
  explicit FatalStop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void fatal_stop(std::string message);

// Sets `type` with `message` and throws PyErrorSet.
[[noreturn]] void raise_error(PyObject* type, std::string_view message);

// Throws PyErrorSet for the pending Python exception; when none is pending, sets
// SystemError "attempted to fetch exception but none was set" first.
[[noreturn]] void raise_pending();

// The fatal-stop exception type (created on first need, never added to the module's names).
PyObject* fatal_stop_type();

// Turns the exception in flight into a Python exception. Call only from a catch block.
void set_python_error_from_current();

// Runs `body` (which returns a new reference or nullptr with an exception set, or throws) and
// converts anything it throws. The forced unwind of a thread that the interpreter ends while it
// waits for the lock passes through untouched.
template <class Body>
auto guarded(Body&& body) noexcept(false) -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_python_error_from_current();
    if constexpr (std::is_pointer_v<Result>) {
      return nullptr;
    } else {
      return Result(-1);
    }
  }
}

}  // namespace velk::python
