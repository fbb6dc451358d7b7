/*
 * The Python Runtime class: for_project loads a project from disk, builds the engine with nothing
 * connected, optionally starts a terminal approval channel, and wraps the result in a Python
 * object. run_pipeline checks the inputs, warns of MCP tools that will be missing, and then runs
 * the pipeline on a thread of its own while the interpreter lock is released, so Python's signal
 * handlers can still stop it. The accessors each take a shared borrow and hand out objects over
 * the engine's own bus and store. Dropping the object stops the approval channels and hands the
 * channels and the engine to a bridge worker to finish. Both the required and the public lookup
 * use one cached type object.
 */
#include "python/py_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "approval/approval_channel.hpp"
#include "approval/terminal_channel.hpp"
#include "config/mcp_tool_id.hpp"
#include "config/run_inputs.hpp"
#include "config/validate.hpp"
#include "handlers/run_pipeline.hpp"
#include "mcp/registry.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/bus.hpp"
#include "python/machinery.hpp"
#include "python/py_ref.hpp"
#include "python/quoted.hpp"
#include "python/results.hpp"
#include "python/store.hpp"
#include "assembly/builder.hpp"
#include "runtime/runtime.hpp"
#include "util/mutex.hpp"
#include "util/uuid.hpp"

namespace velk::python {
namespace {

using Engine = std::shared_ptr<runtime::Runtime>;

// The contents of a Runtime instance. The channel handles live as long as the object, so their
// threads keep serving approval requests until the object is dropped.
struct RuntimeHolder {
  Engine engine;
  std::vector<approval::ApprovalChannelHandle> channels;
  std::string root;  // exactly as given to for_project
};

// Both accessors treat `self` as an Instance<RuntimeHolder>, so they are valid only for objects of
// the Runtime type.
RuntimeHolder& holder_of(PyObject* self) {
  return instance_of<RuntimeHolder>(self)->contents;
}
Py_ssize_t& borrow_of(PyObject* self) {
  return instance_of<RuntimeHolder>(self)->borrow;
}

// Returns a new reference; a failed conversion throws the pending Python exception through
// steal_or_raise, so callers never see null.
PyObject* new_text(std::string_view text) {
  return PyRef::steal_or_raise(
             PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
      .release();
}

// How often a waiting run lets Python's signal handlers run.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// Runs `operation` on a thread of its own and waits for it with the interpreter lock released,
// taking the lock back every kSignalCheckInterval to run the signal handlers. When a handler
// raises, `operation`'s stop token is requested, the wait goes on until it returns, and the
// handler's exception is raised. `operation` must not touch Python objects.
template <class Result, class Operation>
Result interruptible_call(Operation operation) {
  // State shared between the worker and the waiting thread. It is held through a shared_ptr, so
  // both sides keep it alive whichever finishes last.
  struct Outcome {
    util::Mutex mutex;
    std::condition_variable_any changed;
    bool done GUARDED_BY(mutex) = false;
    std::optional<Result> result GUARDED_BY(mutex);
    std::exception_ptr failure GUARDED_BY(mutex);
  };
  auto outcome = std::make_shared<Outcome>();
  std::stop_source stop;
  // The jthread is joined explicitly below. Its own join on destruction only matters if an
  // exception escapes before that point.
  std::jthread worker(
      [outcome, stop_token = stop.get_token(), operation = std::move(operation)]() mutable {
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
          // Any exception from `operation` is captured and carried back to the waiting thread. The
          // waiting thread rethrows it with the lock held.
          result.emplace(operation(stop_token));
        } catch (...) {
          failure = std::current_exception();
        }
        {
          util::MutexLock lock(outcome->mutex);
          outcome->result = std::move(result);
          outcome->failure = failure;
          outcome->done = true;
        }
        // Notifies after the mutex is released, so the woken waiter can take it at once.
        outcome->changed.notify_all();
      });

  // The exception a signal handler raised, kept here until the worker has returned.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool interrupted = false;
  // From here until PyEval_RestoreThread, this thread must not touch any Python object.
  PyThreadState* state = PyEval_SaveThread();
  for (;;) {
    {
      util::MutexLock lock(outcome->mutex);
      // Waits at most kSignalCheckInterval per round; the predicate makes a wake-up that comes
      // after `done` is set break out of the loop at once.
      if (outcome->changed.wait_for(lock, kSignalCheckInterval,
                                    [&]() REQUIRES(outcome->mutex) { return outcome->done; }))
        break;
    }
    // After one interruption, no more handlers are run; the loop only waits for the worker to
    // honour the stop.
    if (interrupted) continue;
    PyEval_RestoreThread(state);
    // While the lock is held, this thread also releases references that other threads dropped
    // without the lock.
    drain_deferred_releases();
    if (PyErr_CheckSignals() < 0) {
      // PyErr_Fetch clears the exception, so later rounds run with none set. It is restored only
      // after the worker has been joined.
      PyErr_Fetch(&type, &value, &traceback);
      interrupted = true;
      stop.request_stop();
    }
    state = PyEval_SaveThread();
  }
  worker.join();
  PyEval_RestoreThread(state);
  drain_deferred_releases();
  // An interruption wins over whatever the operation returned or threw; that outcome is discarded.
  if (interrupted) {
    PyErr_Restore(type, value, traceback);
    throw PyErrorSet{};
  }
  // The worker is joined: the lock is free and only marks what the members belong to.
  util::MutexLock lock(outcome->mutex);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  // When no failure was recorded, the worker's emplace succeeded, so `result` holds a value here.
  return std::move(*outcome->result);
}

// ---- the engine's side

// The synchronous build with nothing connected: no MCP server, connector or output starts.
std::expected<Engine, std::string> build_engine(config::Project project, const std::string& root,
                                                std::optional<std::string> approval_channel) {
  // The builder gets the project root exactly as the caller wrote it.
  assembly::RuntimeBuilder builder;
  builder.project = std::move(project);
  builder.project_root = root;
  builder.approval_channel = std::move(approval_channel);
  return assembly::RuntimeBuilder::build(std::move(builder));
}

// Runs the pipeline and copies its result into the bridge's own RunOutcome and StepOutcome types.
// A run error string is passed through unchanged.
std::expected<RunOutcome, std::string> run_engine(const Engine& engine, std::string pipeline,
                                                  std::map<std::string, std::string> inputs,
                                                  std::stop_token stop) {
  auto request = handlers::RunPipelineRequest::create(std::move(pipeline), std::move(inputs));
  auto result = handlers::run_pipeline(*engine, request, handlers::console_progress(), stop);
  if (!result) return std::unexpected(std::move(result.error()));
  RunOutcome outcome;
  outcome.pipeline_name = std::move(result->pipeline_name);
  outcome.final_output = std::move(result->final_output);
  outcome.success = result->success;
  for (auto& [id, step] : result->step_results) {
    outcome.steps.emplace(id, StepOutcome{.step_id = std::move(step.step_id),
                                          .agent_name = std::move(step.agent_name),
                                          .output = std::move(step.output),
                                          .iterations = step.iterations,
                                          .success = step.success});
  }
  return outcome;
}

// What a run of `pipeline` goes without: each tool an agent of its steps lists whose MCP server
// is configured but not connected. A Python Runtime starts no MCP server, so every such tool is
// missing; the command line says the same of a server that failed its start.
std::vector<std::string> missing_mcp_tools(const runtime::Runtime& runtime,
                                           const std::string& pipeline) {
  std::vector<std::string> lines;
  // With no config or an unknown pipeline, there is nothing to warn of. run_pipeline reports an
  // unknown pipeline itself.
  if (!runtime.config) return lines;
  const config::Project& project = *runtime.config;
  const auto found = project.pipelines.find(pipeline);
  if (found == project.pipelines.end()) return lines;
  std::vector<std::string> connected;
  if (runtime.mcp_registry) connected = runtime.mcp_registry->server_names();
  std::vector<std::string> seen;
  for (const auto& step : found->second.steps) {
    // Each agent is checked once, even when several steps use it, so its tools are not warned of
    // twice.
    if (std::find(seen.begin(), seen.end(), step.agent) != seen.end()) continue;
    seen.push_back(step.agent);
    const auto agent = project.agents.find(step.agent);
    if (agent == project.agents.end()) continue;
    for (const std::string& tool : agent->second.tools) {
      const auto server = config::mcp_tool_server(tool);
      // Tools whose id names no MCP server are skipped.
      if (!server) continue;
      const bool configured =
          std::any_of(project.config.mcp_servers.begin(), project.config.mcp_servers.end(),
                      [&](const config::McpServerConfig& entry) { return entry.name == *server; });
      // Only a server that is configured and not connected yields a line. A tool naming an
      // unconfigured server gets no warning here.
      if (!configured || std::find(connected.begin(), connected.end(), *server) != connected.end())
        continue;
      lines.push_back(fmt::format(
          "agent `{}` lists tool `{}`, but a Python Runtime starts no MCP servers (mcp server "
          "'{}' is not started): the tool is missing and the run goes on without it",
          step.agent, tool, *server));
    }
  }
  return lines;
}

// Each line as a RuntimeWarning through Python's warnings machinery, so the caller's filters
// decide what is shown, and a filter that turns warnings into errors stops the run before it
// starts.
void warn_of_missing_tools(const runtime::Runtime& runtime, const std::string& pipeline) {
  // PyErr_WarnEx returns a negative value when a filter turned the warning into an error. That
  // exception stays set and travels on as PyErrorSet.
  for (const std::string& line : missing_mcp_tools(runtime, pipeline))
    if (PyErr_WarnEx(PyExc_RuntimeWarning, line.c_str(), 1) < 0) throw PyErrorSet{};
}

// ---- for_project

constexpr const char* for_project_params[] = {"path", "approval"};
// `path` is required and `approval` is optional, so bound[1] is null when it is omitted.
constexpr FunctionDesc for_project_desc{
    .cls = "Runtime", .name = "for_project", .positional = for_project_params, .required = 1};

// Declared here because for_project needs the type before the type's definitions below.
PyTypeObject* runtime_type_required();

PyObject* runtime_for_project(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(for_project_desc, args, nargs, kwnames);
    std::string root = convert_arg("path", [&] { return to_text(bound[0]); });
    std::string approval = bound[1] == nullptr
                               ? "terminal"
                               : convert_arg("approval", [&] { return to_text(bound[1]); });

    std::error_code error;
    const std::filesystem::path root_path(root);
    // The error_code overload keeps a missing or unreadable directory from throwing, so both cases
    // give the RuntimeError below.
    std::filesystem::file_status status = std::filesystem::status(root_path / "project.yml", error);
    if (error || !std::filesystem::exists(status))
      raise_error(PyExc_RuntimeError,
                  fmt::format("no project.yml found in {}. Run `velk init` first.", root));
    auto project = config::load_project(root_path);
    if (!project)
      raise_error(PyExc_RuntimeError,
                  fmt::format("failed to load project: {}", project.error().message()));

    // Called for its effect before the engine is built; the returned object is not used here.
    BridgeRuntime::get();
    std::optional<std::string> channel_name;
    // "terminal" gives a channel name, "none" gives no channel, and any other text raises
    // ValueError. For example, "Terminal" is refused because the comparison is exact.
    if (approval == "terminal") {
      channel_name = "terminal";
    } else if (approval != "none") {
      raise_error(
          PyExc_ValueError,
          fmt::format("unknown approval handler {} \u2014 expected \"terminal\" or \"none\"",
                      quoted_text(approval)));
    }
    const bool terminal = channel_name.has_value();
    auto engine = build_engine(std::move(*project), root, std::move(channel_name));
    if (!engine)
      raise_error(PyExc_RuntimeError, fmt::format("failed to build runtime: {}", engine.error()));

    // The holder owns the engine before the channel starts, so a failed start drops the engine
    // along with the holder.
    RuntimeHolder holder{std::move(*engine), {}, root};
    if (terminal) {
      approval::TerminalChannel channel;
      auto started = channel.start(holder.engine->bus);
      if (!started)
        raise_error(PyExc_RuntimeError,
                    fmt::format("failed to start terminal approval channel: {}", started.error()));
      // Requests an earlier process left undecided are not asked again: no step waits here for
      // their answers.
      holder.channels.push_back(std::move(*started));
    }
    // Allocation failure here is a fatal stop, not a Python exception.
    return make_object(runtime_type_required(), std::move(holder));
  });
}

// ---- run_pipeline

std::map<std::string, std::string> inputs_argument(PyObject* object) {
  std::map<std::string, std::string> inputs;
  // An omitted argument or None gives an empty map.
  if (object == nullptr || object == Py_None) return inputs;
  convert_arg("inputs", [&] {
    check_dict(object);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // Every key and every value must convert to text. The first one that fails raises the error
    // convert_arg reports for "inputs".
    while (PyDict_Next(object, &pos, &key, &value))
      inputs.insert_or_assign(to_text(key), to_text(value));
  });
  return inputs;
}

constexpr const char* run_params[] = {"name", "inputs"};
constexpr FunctionDesc run_desc{
    .cls = "Runtime", .name = "run_pipeline", .positional = run_params, .required = 1};

PyObject* runtime_run_pipeline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&] {
    auto bound = bind<2>(run_desc, args, nargs, kwnames);
    // The shared borrow is held for the whole run, including the wait with the lock released. An
    // exclusive borrow attempted meanwhile fails.
    SharedBorrow borrow(borrow_of(self));
    std::string name = convert_arg("name", [&] { return to_text(bound[0]); });
    std::map<std::string, std::string> inputs = inputs_argument(bound[1]);
    // A copy of the shared pointer goes into the worker's lambda, so the worker touches no Python
    // object, only engine values.
    Engine engine = holder_of(self).engine;
    // Inputs are checked before anything is recorded; an unknown pipeline is the run's own error.
    if (auto found = engine->config->pipelines.find(name); found != engine->config->pipelines.end())
      if (auto checked = config::check_run_inputs(found->second, inputs); !checked)
        raise_error(PyExc_ValueError, checked.error());
    // A warnings filter that raises stops the call here, before any run starts.
    warn_of_missing_tools(*engine, name);
    auto result = interruptible_call<std::expected<RunOutcome, std::string>>(
        [engine, name = std::move(name), inputs = std::move(inputs)](std::stop_token stop) mutable {
          return run_engine(engine, std::move(name), std::move(inputs), stop);
        });
    // A run error becomes RuntimeError, while an interruption has already been raised from
    // interruptible_call.
    if (!result)
      raise_error(PyExc_RuntimeError, fmt::format("pipeline run failed: {}", result.error()));
    return make_run_pipeline_result_object(std::move(*result));
  });
}

// ---- the other members

PyObject* runtime_bus(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    // The returned EventBus shares the engine's bus; the Runtime borrow ends when this call
    // returns.
    return make_event_bus_object(holder_of(self).engine->bus);
  });
}

PyObject* runtime_store(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    return make_event_store_object(holder_of(self).engine->store);
  });
}

PyObject* runtime_project_root(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    return new_text(holder_of(self).root);
  });
}

PyObject* runtime_pipelines(PyObject* self, PyObject*) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    std::vector<std::string> names;
    for (const auto& entry : holder_of(self).engine->config->pipelines)
      names.push_back(entry.first);
    // Sorting gives a stable order regardless of the config map's iteration order.
    std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
    PyRef list = PyRef::steal_or_raise(PyList_New(0));
    for (const std::string& name : names) {
      // new_text never returns null, so a plain steal is enough.
      PyRef text = PyRef::steal(new_text(name));
      if (PyList_Append(list.get(), text.get()) < 0) raise_pending();
    }
    return list.release();
  });
}

PyObject* runtime_repr(PyObject* self) {
  return guarded([&] {
    SharedBorrow borrow(borrow_of(self));
    const RuntimeHolder& holder = holder_of(self);
    // The repr shows the root quoted and only the number of pipelines, not their names.
    return new_text(fmt::format("Runtime(project_root={}, pipelines={})", quoted_text(holder.root),
                                holder.engine->config->pipelines.size()));
  });
}

PyObject* runtime_new(PyTypeObject*, PyObject*, PyObject*) {
  // Runtime objects come only from for_project; calling the class raises TypeError.
  return guarded([]() -> PyObject* { refuse_construction("Runtime"); });
}

// What a dropped runtime leaves for a bridge worker to finish.
struct Leftovers {
  // Moved out of the dying holder, this state outlives the Python object until finish has run on a
  // worker.
  std::vector<approval::ApprovalChannelHandle> channels;
  Engine engine;
  util::Mutex mutex;
  std::condition_variable_any changed;
  // Set once every channel has stopped. runtime_dealloc waits on it through `changed`.
  bool channels_stopped GUARDED_BY(mutex) = false;
};

// How long a dropped runtime waits for its console channel to close an open prompt. The
// channel's threads answer a stop at once; the limit only keeps a wedged thread from holding
// the program.
constexpr std::chrono::seconds kChannelStopLimit{2};

// Channels are stopped first and the waiter is woken before the engine reference is dropped.
// Dropping the engine may take longer, and the waiter need not wait for it.
void finish(Leftovers& leftovers) {
  for (auto& channel : leftovers.channels) channel.stop();
  {
    util::MutexLock lock(leftovers.mutex);
    leftovers.channels_stopped = true;
  }
  leftovers.changed.notify_all();
  leftovers.engine.reset();
}

void runtime_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  RuntimeHolder& holder = holder_of(self);
  // Asking every channel task to stop first lets those threads start winding down before the
  // handles are moved away.
  for (auto& channel : holder.channels)
    for (auto& task : channel.tasks) task.request_stop();
  auto leftovers = std::make_shared<Leftovers>();
  leftovers->channels = std::move(holder.channels);
  leftovers->engine = std::move(holder.engine);
  // The contents are destroyed by hand because tp_free releases memory without running
  // destructors. The moved-from members are empty by now.
  holder.~RuntimeHolder();
  const bool has_channels = !leftovers->channels.empty();
  bool handed_off = false;
  try {
    // spawn may throw. When it does, finish runs on this thread instead, so the channel threads
    // are still stopped.
    BridgeRuntime::get().spawn([leftovers] { finish(*leftovers); });
    handed_off = true;
  } catch (...) {
    finish(*leftovers);  // no worker to hand them to: finish here rather than leak threads
  }
  // The open prompt must be gone before the program reads standard input itself.
  if (handed_off && has_channels && !_Py_IsFinalizing()) {
    Py_BEGIN_ALLOW_THREADS;
    util::MutexLock lock(leftovers->mutex);
    // The wait ends at kChannelStopLimit even when the flag is never set; the drop then goes on
    // regardless.
    leftovers->changed.wait_for(lock, kChannelStopLimit, [&]() REQUIRES(leftovers->mutex) {
      return leftovers->channels_stopped;
    });
    Py_END_ALLOW_THREADS;
  }
  // The instance holds a reference to its heap type, which is dropped after the memory is freed.
  type->tp_free(self);
  Py_DECREF(type);
}

// Each doc string starts with a "name($self, ...)\n--\n\n" line, the form Python reads as the
// method's text signature.
PyMethodDef runtime_methods[] = {
    {"for_project", as_method(runtime_for_project), kFastKeywords | METH_CLASS,
     "for_project($cls, path, approval=\"terminal\")\n--\n\n"
     "Load a project from disk and build a runtime for it.\n"
     "\n"
     "Args:\n"
     "    path: Project root containing ``project.yml``.\n"
     "    approval: \"terminal\" (the default) or \"none\". With \"terminal\", a tool call that\n"
     "        needs human approval prompts on standard input and is denied at end of input;\n"
     "        with \"none\", such a call resolves to \"[requires approval but no approval\n"
     "        handler configured]\"."},
    {"run_pipeline", as_method(runtime_run_pipeline), kFastKeywords,
     "run_pipeline($self, name, inputs=None)\n--\n\n"
     "Execute a pipeline by name. Blocks the calling thread until the\n"
     "pipeline completes.\n"
     "\n"
     "Args:\n"
     "    name: Pipeline name as declared in ``pipelines/<name>.yml``.\n"
     "    inputs: Mapping of input name to string value. Defaults to\n"
     "        an empty dict.\n"
     "\n"
     "Warns (RuntimeWarning) of each ``mcp__<server>__<tool>`` the pipeline's\n"
     "agents list: a Runtime starts no MCP server, so the tool is missing and\n"
     "the run goes on without it."},
    {"bus", runtime_bus, METH_NOARGS,
     "bus($self)\n--\n\n"
     "A Python EventBus over the same shared bus the runtime publishes into: subscribing\n"
     "through it sees the same events a run emits."},
    {"store", runtime_store, METH_NOARGS,
     "store($self)\n--\n\n"
     "A Python EventStore over the same shared store the runtime uses: it reads the same\n"
     "SQLite file the pipelines write to."},
    {"project_root", runtime_project_root, METH_NOARGS,
     "project_root($self)\n--\n\nThe project root exactly as given to for_project."},
    {"pipelines", runtime_pipelines, METH_NOARGS,
     "pipelines($self)\n--\n\nNames of pipelines declared in the loaded workspace."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot runtime_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(runtime_repr)},
    {Py_tp_methods, runtime_methods},
    {0, nullptr},
};

// The type name has the "builtins." prefix that ClassSpec requires. The instance size covers the
// header, the holder and the borrow counter.
PyType_Spec runtime_spec = {"builtins.Runtime", sizeof(Instance<RuntimeHolder>), 0,
                            Py_TPFLAGS_DEFAULT, runtime_slots};

// A null signature means class_doc gives the doc text alone, since the class has no constructor.
const ClassSpec runtime_class = {
    "Runtime", nullptr,
    "Python wrapper over the engine's Runtime: a project built to run its "
    "pipelines.",
    &runtime_spec};

// The one cache that both runtime_type and runtime_type_required fill and read.
PyTypeObject* runtime_type_cache = nullptr;

// Used after import, by for_project, where failing to create the type is a fatal stop.
PyTypeObject* runtime_type_required() {
  return required_type_object(runtime_type_cache, runtime_class);
}

}  // namespace

// Used by the module's initialisation. A failure returns nullptr with the Python exception set,
// and a later call tries again.
PyTypeObject* runtime_type() {
  return type_object(runtime_type_cache, runtime_class);
}

}  // namespace velk::python
