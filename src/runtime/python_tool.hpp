#pragma once
// Calling the Python tools of the catalog from the engine. The engine does not link the
// interpreter: a Python tool's catalog entry holds, as its opaque `callable`, a handle made by
// `python_tool_handle` around a `PythonToolCallable` that the Python layer implements. The Python
// layer is the one maker of such handles; any other `callable` must be null.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/builtin_tools.hpp"
#include "tools/tool_catalog.hpp"

namespace velk::runtime {

// One Python callable. `call` may run on any thread, with or without the interpreter lock held
// (test_python_tools.py::test_outcomes, in each mode): it takes the lock itself (nesting when the
// thread already holds it) for the call, and releases the Python references of the call before
// it lets the lock go. It blocks until the function (and, when `is_coroutine`, its coroutine) has
// finished, and reports a failure as a value.
//
// Outcome: the success text str() of the result, or one of the failure texts
//   "python tool '<name>' arg conversion: <exception>"  (arguments not an object)
//   "python tool '<name>' raised: <exception>"
//   "python tool '<name>' coroutine: <exception>"
//   "python tool '<name>' str(): <exception>"
// where <exception> is "<type qualified name>: <str(exception)>". An exception of any kind
// (KeyboardInterrupt and SystemExit included) is a failure (test_python_tools.py::test_outcomes).
//
// Destroying the callable may happen on any thread: the Python reference it holds is released
// under the lock, or queued for the next thread that has it
// (test_python_tools.py::test_handle_dropped_without_the_lock_is_released_later).
class PythonToolCallable {
 public:
  virtual ~PythonToolCallable() = default;
  virtual tools::ToolResult call(std::string_view tool_name, const nlohmann::json& arguments,
                                 bool is_coroutine) const = 0;
};

// The catalog's opaque form of a callable, for `PythonToolEntry::callable`.
std::shared_ptr<void> python_tool_handle(std::shared_ptr<const PythonToolCallable> callable);
// The callable behind an entry's handle; null when the entry has none.
const PythonToolCallable* python_tool_callable(const tools::PythonToolEntry& entry);

// Runs the Python tool `tool_name` of `catalog` with `arguments` (each member of an object
// becomes the keyword argument of its name). Blocks the calling thread, which must not be one
// that other threads wait on while they hold the interpreter lock. Failures: "python tool '<name>'
// not registered" and the texts of PythonToolCallable.
tools::ToolResult python_tool_blocking_call(const tools::ToolCatalog& catalog,
                                            std::string_view tool_name,
                                            const nlohmann::json& arguments);

}  // namespace velk::runtime
