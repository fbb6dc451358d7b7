/*
 * Defines two Python heap types, RunPipelineResult and StepResult, each holding a RunOutcome or
 * StepOutcome by value inside an Instance. Their fields are exposed through read-only getters and
 * a repr; runs also offer a dict of all steps and a lookup by id. Each getter builds a fresh
 * Python object from the stored C++ value, so nothing returned shares storage with the outcome.
 * Both type objects are found through cached pointers, and calling either class from Python
 * raises. Objects therefore come from make_run_pipeline_result_object and from the run's step
 * methods, which copy a StepOutcome into each new StepResult.
 */
#include "python/results.hpp"

#include <fmt/format.h>

#include "python/args.hpp"
#include "python/machinery.hpp"
#include "python/py_ref.hpp"
#include "python/quoted.hpp"

namespace velk::python {
namespace {

// steal_or_raise throws when the string cannot be made, so callers never receive null from here.
// release hands the new reference to the caller.
PyObject* new_text(std::string_view text) {
  return PyRef::steal_or_raise(
             PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
      .release();
}

// Reprs show booleans in lower case ("true"/"false"), not Python's True/False.
const char* flag_word(bool flag) {
  return flag ? "true" : "false";
}

RunOutcome& run_of(PyObject* self) {
  return instance_of<RunOutcome>(self)->contents;
}
StepOutcome& step_of(PyObject* self) {
  return instance_of<StepOutcome>(self)->contents;
}

PyObject* step_object(StepOutcome step);

// ---- StepResult

template <class Read>
PyObject* read_step(PyObject* self, Read&& read) {
  // guarded receives the whole read, including the conversion to a Python object.
  return guarded([&] { return read(step_of(self)); });
}

PyObject* step_get_id(PyObject* self, void*) {
  return read_step(self, [](const StepOutcome& s) { return new_text(s.step_id); });
}
PyObject* step_get_agent(PyObject* self, void*) {
  return read_step(self, [](const StepOutcome& s) { return new_text(s.agent_name); });
}
PyObject* step_get_success(PyObject* self, void*) {
  return read_step(self, [](const StepOutcome& s) { return PyBool_FromLong(s.success); });
}
PyObject* step_get_iterations(PyObject* self, void*) {
  return read_step(self, [](const StepOutcome& s) {
    // Iterations are unsigned 64-bit, so the unsigned long long constructor keeps large counts
    // exact.
    return PyRef::steal_or_raise(PyLong_FromUnsignedLongLong(s.iterations)).release();
  });
}
PyObject* step_get_output(PyObject* self, void*) {
  return read_step(self, [](const StepOutcome& s) { return new_text(s.output); });
}

PyObject* step_repr(PyObject* self) {
  return read_step(self, [](const StepOutcome& s) {
    // Example: StepResult(step_id="plan", success=true, iterations=3). The id passes through
    // quoted_text, so quotes and control characters in it come out escaped.
    return new_text(fmt::format("StepResult(step_id={}, success={}, iterations={})",
                                quoted_text(s.step_id), flag_word(s.success), s.iterations));
  });
}

PyObject* step_new(PyTypeObject*, PyObject*, PyObject*) {
  // With this as tp_new, calling StepResult(...) from Python always raises.
  return guarded([]() -> PyObject* { refuse_construction("StepResult"); });
}

PyGetSetDef step_getset[] = {
    {"step_id", step_get_id, nullptr, "The step's id in the pipeline.", nullptr},
    {"agent_name", step_get_agent, nullptr, "The agent that ran the step.", nullptr},
    {"success", step_get_success, nullptr, "Whether the step succeeded.", nullptr},
    {"iterations", step_get_iterations, nullptr, "Agent-loop iterations the step used.", nullptr},
    {"output", step_get_output, nullptr, "The step's final answer (possibly empty).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot step_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(step_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<StepOutcome>)},
    {Py_tp_repr, reinterpret_cast<void*>(step_repr)},
    {Py_tp_getset, step_getset},
    {0, nullptr},
};

// The "builtins." prefix gives the class no module name of its own. The object size is that of the
// Instance wrapping a StepOutcome.
PyType_Spec step_spec = {"builtins.StepResult", sizeof(Instance<StepOutcome>), 0,
                         Py_TPFLAGS_DEFAULT, step_slots};

const ClassSpec step_class = {"StepResult", nullptr,
                              "Python-visible result of a single pipeline step.", &step_spec};

// step_result_type and step_object both read this one cache, so they resolve the same type object.
PyTypeObject* step_type_cache = nullptr;

PyObject* step_object(StepOutcome step) {
  return make_object(required_type_object(step_type_cache, step_class), std::move(step));
}

// ---- RunPipelineResult

template <class Read>
PyObject* read_run(PyObject* self, Read&& read) {
  return guarded([&] { return read(run_of(self)); });
}

PyObject* run_get_name(PyObject* self, void*) {
  return read_run(self, [](const RunOutcome& r) { return new_text(r.pipeline_name); });
}
PyObject* run_get_success(PyObject* self, void*) {
  return read_run(self, [](const RunOutcome& r) { return PyBool_FromLong(r.success); });
}
PyObject* run_get_final_output(PyObject* self, void*) {
  return read_run(self, [](const RunOutcome& r) -> PyObject* {
    // A missing final output gives None. An empty one gives "", so the two cases stay distinct.
    if (!r.final_output) Py_RETURN_NONE;
    return new_text(*r.final_output);
  });
}

PyObject* run_step_results(PyObject* self, PyObject*) {
  return read_run(self, [](const RunOutcome& r) {
    // Each call builds a new dict with new StepResult objects. Its order follows the
    // unordered_map, not the pipeline's order of steps.
    PyRef dict = PyRef::steal_or_raise(PyDict_New());
    for (const auto& [id, step] : r.steps) {
      PyRef key = PyRef::steal(new_text(id));
      PyRef value = PyRef::steal(step_object(step));
      // PyDict_SetItem takes references of its own, so `key` and `value` are released at the end
      // of each loop pass either way.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) raise_pending();
    }
    return dict.release();
  });
}

constexpr const char* step_params[] = {"step_id"};
constexpr FunctionDesc step_desc{
    .cls = "RunPipelineResult", .name = "step", .positional = step_params, .required = 1};

PyObject* run_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind<1>(step_desc, args, nargs, kwnames);
    // The id is converted under the name "step_id", so a conversion error names that argument.
    std::string id = convert_arg("step_id", [&] { return to_text(bound[0]); });
    const RunOutcome& run = run_of(self);
    auto found = run.steps.find(id);
    // An unknown id gives None rather than KeyError.
    if (found == run.steps.end()) Py_RETURN_NONE;
    return step_object(found->second);
  });
}

PyObject* run_repr(PyObject* self) {
  return read_run(self, [](const RunOutcome& r) {
    // Example: RunPipelineResult(pipeline="review", success=false, steps=4), where the last field
    // is the number of steps, not their ids.
    return new_text(fmt::format("RunPipelineResult(pipeline={}, success={}, steps={})",
                                quoted_text(r.pipeline_name), flag_word(r.success),
                                r.steps.size()));
  });
}

PyObject* run_new(PyTypeObject*, PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { refuse_construction("RunPipelineResult"); });
}

PyGetSetDef run_getset[] = {
    {"pipeline_name", run_get_name, nullptr, "Name of the pipeline that ran.", nullptr},
    {"success", run_get_success, nullptr, "Whether the run succeeded as a whole.", nullptr},
    {"final_output", run_get_final_output, nullptr,
     "The run's final output, or None when it has none.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef run_methods[] = {
    {"step_results", run_step_results, METH_NOARGS,
     "step_results($self)\n--\n\nAll step results as a dict mapping step id to StepResult."},
    {"step", as_method(run_step), kFastKeywords,
     "step($self, step_id)\n--\n\nLookup a single step result by id."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, nullptr},
    {Py_tp_new, reinterpret_cast<void*>(run_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RunOutcome>)},
    {Py_tp_repr, reinterpret_cast<void*>(run_repr)},
    {Py_tp_getset, run_getset},
    {Py_tp_methods, run_methods},
    {0, nullptr},
};

PyType_Spec run_spec = {"builtins.RunPipelineResult", sizeof(Instance<RunOutcome>), 0,
                        Py_TPFLAGS_DEFAULT, run_slots};

const ClassSpec run_class = {"RunPipelineResult", nullptr,
                             "Python-visible result of a full pipeline run.", &run_spec};

// run_pipeline_result_type and make_run_pipeline_result_object share this cache.
PyTypeObject* run_type_cache = nullptr;

}  // namespace

PyTypeObject* run_pipeline_result_type() {
  return type_object(run_type_cache, run_class);
}
PyTypeObject* step_result_type() {
  return type_object(step_type_cache, step_class);
}

PyObject* make_run_pipeline_result_object(RunOutcome outcome) {
  // The outcome is moved into the new object, so the caller's copy is left moved-from.
  return make_object(required_type_object(run_type_cache, run_class), std::move(outcome));
}

}  // namespace velk::python
