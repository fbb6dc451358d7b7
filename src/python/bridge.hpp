// The process-wide bridge runtime of the Python API, and the blocking bridge call by which a
// Python method waits for an engine operation with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/py_ref.hpp"

namespace velk::python {

// Worker threads (one per processor core) on which the tasks that engine operations start run.
// Created on first use, by one caller while concurrent callers wait
// (test_machinery.py::test_two_threads_at_the_first_use_create_one_runtime), and not shut down:
// its threads live until the process ends. Creating it touches no Python object, so it
// may be asked for with or without the interpreter lock.
class BridgeRuntime {
 public:
  // The runtime, created on the first call. When it cannot be created this is a fatal stop, and
  // a later call tries again.
  static BridgeRuntime& get();
  // True once get() has succeeded.
  static bool exists() noexcept;

  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;

  // Runs `task` on a worker thread. The task must not throw (anything it throws is reported on
  // standard error and dropped); a task that takes the interpreter lock takes it itself.
  void spawn(std::function<void()> task);

 private:
  struct State;
  explicit BridgeRuntime(State* state) : state_(state) {}
  State* state_;
};

// Runs `operation` with the interpreter lock released, on the calling thread, and takes the lock
// back before returning or before anything `operation` throws travels on. The caller must have
// copied everything the operation needs out of Python objects: nothing Python may be touched
// inside. References dropped meanwhile by other threads without the lock are released once the
// lock is back.
template <class Operation>
auto blocking_call(Operation&& operation) -> std::invoke_result_t<Operation&> {
  using Result = std::invoke_result_t<Operation&>;
  PyThreadState* state = PyEval_SaveThread();
  auto take_back = [state] {
    PyEval_RestoreThread(state);
    drain_deferred_releases();
  };
  try {
    BridgeRuntime::get();
    if constexpr (std::is_void_v<Result>) {
      operation();
      take_back();
    } else {
      Result result = operation();
      take_back();
      return result;
    }
  } catch (abi::__forced_unwind&) {
    // The thread is ending without the lock (the interpreter is finalising): nothing to take back.
    throw;
  } catch (...) {
    take_back();
    throw;
  }
}

}  // namespace velk::python
