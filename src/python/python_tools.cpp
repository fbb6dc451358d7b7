/*
 * Turns engine tool calls into calls of a Python callable. CallableTool takes the interpreter
 * lock, builds a keyword dict from the JSON arguments through json.loads, calls the callable,
 * drives a returned coroutine to its end, and returns str() of the result as the tool's text. A
 * Python failure at any stage becomes an error text naming the tool, the stage and the exception
 * as "type: message". run_coroutine uses asyncio.run when no event loop runs in the calling
 * thread; otherwise it runs the coroutine on a helper thread with a loop of its own. Releases
 * queued by threads without the lock are drained before the lock is given back.
 */
#include "python/python_tools.hpp"

#include <fmt/format.h>

#include <utility>

#include "python/errors.hpp"
#include "jsonio/json_convert.hpp"

namespace velk::python {

namespace {

// Runs a coroutine on an event loop of its own; meant for a thread of its own. Anything the
// coroutine raises (BaseException included) is kept for the thread that waits, so a cancelled or
// interrupted coroutine is reported and never taken for a result of None.
constexpr const char* kRunCoroSource =
    "def _velk_run_coro(coro, holder):\n"
    "    import asyncio\n"
    "    loop = asyncio.new_event_loop()\n"
    "    try:\n"
    "        holder[0] = loop.run_until_complete(coro)\n"
    "    except BaseException as exc:\n"
    "        holder[1] = exc\n"
    "    finally:\n"
    "        loop.close()\n";

PyRef import(const char* name) {
  return PyRef::steal_or_raise(PyImport_ImportModule(name));
}

PyRef call_method0(PyObject* object, const char* name) {
  return PyRef::steal_or_raise(PyObject_CallMethod(object, name, nullptr));
}

// The helper, compiled into a namespace of its own (so nothing is added to the user's
// __main__).
PyRef run_coro_helper() {
  // PyRun_String with a bare dict would leave the helper without builtins, and its `import
  // asyncio` looks up __import__ through __builtins__, so the key is set before the source runs.
  PyRef globals = PyRef::steal_or_raise(PyDict_New());
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0)
    raise_pending();
  // Executing the source only binds _velk_run_coro in `globals`. The returned None is held just so
  // a failure throws.
  PyRef done = PyRef::steal_or_raise(
      PyRun_String(kRunCoroSource, Py_file_input, globals.get(), globals.get()));
  // The function is borrowed from `globals`, which is released at return, so borrow takes a
  // reference of its own first.
  PyObject* function = PyDict_GetItemString(globals.get(), "_velk_run_coro");  // borrowed
  if (function == nullptr) raise_error(PyExc_SystemError, "coroutine helper missing");
  return PyRef::borrow(function);
}

PyRef run_on_own_thread(PyObject* coro) {
  PyRef threading = import("threading");
  // Slot 0 receives the result and slot 1 the exception. Both start as None, so a failure shows as
  // slot 1 no longer being None. PyList_SET_ITEM steals a reference, hence Py_NewRef.
  PyRef holder = PyRef::steal_or_raise(PyList_New(2));
  PyList_SET_ITEM(holder.get(), 0, Py_NewRef(Py_None));
  PyList_SET_ITEM(holder.get(), 1, Py_NewRef(Py_None));
  PyRef function = run_coro_helper();
  PyRef thread_type = PyRef::steal_or_raise(PyObject_GetAttrString(threading.get(), "Thread"));
  PyRef args = PyRef::steal_or_raise(PyTuple_Pack(2, coro, holder.get()));
  PyRef kwargs = PyRef::steal_or_raise(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "target", function.get()) != 0 ||
      PyDict_SetItemString(kwargs.get(), "args", args.get()) != 0)
    raise_pending();
  PyRef empty = PyRef::steal_or_raise(PyTuple_New(0));
  // This is Thread(target=_velk_run_coro, args=(coro, holder)), called with keywords only.
  PyRef thread = PyRef::steal_or_raise(PyObject_Call(thread_type.get(), empty.get(), kwargs.get()));
  call_method0(thread.get(), "start");
  // join waits with the lock released, so the coroutine's thread can run.
  call_method0(thread.get(), "join");
  // After join, the helper has finished, so whichever slot it wrote is final.
  PyObject* failure = PyList_GET_ITEM(holder.get(), 1);  // borrowed
  if (failure != Py_None) {
    // The stored exception is raised again in this thread as its own type and instance, so a
    // KeyboardInterrupt or CancelledError from the coroutine reaches the caller unchanged.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure)), failure);
    raise_pending();
  }
  // A coroutine that returns None, or is never resumed, leaves slot 0 as None. The reference is
  // taken before `holder` goes away.
  return PyRef::borrow(PyList_GET_ITEM(holder.get(), 0));
}

class CallableTool final : public runtime::PythonToolCallable {
 public:
  // The new reference keeps the callable alive for as long as the tool object lives, independent
  // of the Python code that registered it.
  explicit CallableTool(PyObject* callable) : callable_(PyRef::borrow(callable)) {}
  // PyRef releases under the lock when this thread has it and queues the release otherwise.
  ~CallableTool() override = default;

  tools::ToolResult call(std::string_view tool_name, const nlohmann::json& arguments,
                         bool is_coroutine) const override {
    // A call that arrives once the interpreter is no longer initialized returns an error text
    // instead of trying to take the lock.
    if (!Py_IsInitialized())
      return std::unexpected(fmt::format("python tool '{}' interpreter not running", tool_name));
    const PyGILState_STATE lock = PyGILState_Ensure();
    // Every PyRef made by call_locked is gone by the time it returns, so the drain and the release
    // that follow see no reference still held by this call.
    tools::ToolResult result = call_locked(tool_name, arguments, is_coroutine);
    drain_deferred_releases();
    PyGILState_Release(lock);
    return result;
  }

 private:
  tools::ToolResult call_locked(std::string_view tool_name, const nlohmann::json& arguments,
                                bool is_coroutine) const {
    // Every reference of the call lives in this frame and goes before the lock does.
    const auto failure = [&](std::string_view stage) {
      return std::unexpected(
          fmt::format("python tool '{}' {}: {}", tool_name, stage, take_exception_text()));
    };
    PyRef kwargs;
    try {
      // Arguments that are not a JSON object raise TypeError here, which is reported under the
      // "arg conversion" stage.
      kwargs = json_text_to_py(arguments);
    } catch (const PyErrorSet&) {
      return failure("arg conversion");
    }
    PyRef returned;
    try {
      PyRef empty = PyRef::steal_or_raise(PyTuple_New(0));
      // The JSON object's keys become keyword arguments and nothing is passed by position, so each
      // key must name one of the callable's parameters.
      returned = PyRef::steal_or_raise(PyObject_Call(callable_.get(), empty.get(), kwargs.get()));
    } catch (const PyErrorSet&) {
      return failure("raised");
    }
    if (is_coroutine) {
      try {
        // The coroutine object is replaced by its result. An exception from inside the coroutine
        // is reported under the "coroutine" stage, not "raised".
        returned = run_coroutine(returned.get());
      } catch (const PyErrorSet&) {
        return failure("coroutine");
      }
    }
    // Any return value becomes its str(): 3 gives "3" and None gives "None". steal rather than
    // steal_or_raise lets a failing __str__ come back as error text instead of a throw.
    PyRef text = PyRef::steal(PyObject_Str(returned.get()));
    if (!text) return failure("str()");
    Py_ssize_t size = 0;
    // Taking the size keeps embedded NULs. A str() holding a lone surrogate cannot be encoded and
    // is reported as a "str()" failure.
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) return failure("str()");
    return std::string(data, static_cast<std::size_t>(size));
  }

  PyRef callable_;
};

}  // namespace

std::shared_ptr<void> make_python_tool_handle(PyObject* callable) {
  // The tool is created const and shared, so every holder of the handle reaches the same callable
  // through the const call path.
  return runtime::python_tool_handle(std::make_shared<const CallableTool>(callable));
}

bool is_coroutine_function(PyObject* callable) {
  PyRef inspect = import("inspect");
  PyRef flag = PyRef::steal_or_raise(
      PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", callable));
  // PyObject_IsTrue returns -1 when the flag's truth test raises, and that error is rethrown.
  const int truth = PyObject_IsTrue(flag.get());
  if (truth < 0) raise_pending();
  return truth == 1;
}

PyRef json_text_to_py(const nlohmann::json& value) {
  const std::string text = jsonio::to_json_text(value);
  PyRef json = import("json");
  // The compact JSON text is passed with its length ("s#"), so NULs escaped in strings survive the
  // trip.
  PyRef loaded = PyRef::steal_or_raise(PyObject_CallMethod(json.get(), "loads", "s#", text.data(),
                                                           static_cast<Py_ssize_t>(text.size())));
  // Example: arguments [1, 2] load as a list and raise TypeError "Expected dict: 'list' object
  // cannot be converted to 'PyDict'".
  if (!PyDict_Check(loaded.get()))
    raise_error(PyExc_TypeError,
                fmt::format("Expected dict: '{}' object cannot be converted to 'PyDict'",
                            Py_TYPE(loaded.get())->tp_name));
  return loaded;
}

PyRef run_coroutine(PyObject* coro) {
  PyRef asyncio = import("asyncio");
  // Only a loop already running in this thread sends the coroutine elsewhere; whatever else
  // asyncio.run raises is the coroutine's own failure.
  PyRef running = call_method0(asyncio.get(), "_get_running_loop");
  // asyncio.run raises RuntimeError when a loop already runs in this thread, which is why that
  // case goes to a separate thread.
  if (running.get() != Py_None) return run_on_own_thread(coro);
  return PyRef::steal_or_raise(PyObject_CallMethod(asyncio.get(), "run", "O", coro));
}

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a bare type or argument tuple into a real exception instance, so str() of
  // the value gives its message.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  if (!type_ref) return "<no exception>";

  // tp_name is the fallback name. For a Python class, __qualname__ takes its place, so a nested
  // class shows as "Outer.Inner". Any error from the lookup is cleared.
  std::string name = reinterpret_cast<PyTypeObject*>(type_ref.get())->tp_name;
  if (PyType_Check(type_ref.get())) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(type_ref.get(), "__qualname__"));
    const char* text = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (text != nullptr) name = text;
    PyErr_Clear();
  }
  // A null value yields no str, and the name is returned with the "<exception str() failed>"
  // marker.
  PyRef str = value_ref ? PyRef::steal(PyObject_Str(value_ref.get())) : PyRef{};
  const char* text = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return fmt::format("{}: {}", name, text);
}

}  // namespace velk::python
