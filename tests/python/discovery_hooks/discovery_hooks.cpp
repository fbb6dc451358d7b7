// _velk_discovery_hooks: a test-only module over the Python tool discovery and the schema
// inference, returning what the runtime build would receive.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "config/validate.hpp"
#include "handlers/run_pipeline.hpp"
#include "assembly/builder.hpp"

#include "python/errors.hpp"
#include "python/py_ref.hpp"
#include "python/tool_discovery.hpp"

namespace {

using velk::python::PyRef;

// Builds a Python str from the bytes by explicit length, so embedded NUL bytes stay. It returns a
// new reference, or null with a Python error set if the bytes are not valid UTF-8.
PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// An empty optional becomes a new reference to None. Either result can then go to an "N" format,
// which takes ownership.
PyObject* optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : Py_NewRef(Py_None);
}

// scan(root, release=True) -> ([{name, description, source, intention, parameters, is_async,
// requires_approval}], [(file, reason)]); `parameters` is the schema's JSON text.
PyObject* scan(PyObject*, PyObject* args) {
  return velk::python::guarded([&]() -> PyObject* {
    const char* root = nullptr;
    int release = 1;
    // "s|p" requires root as a str without NUL bytes and reads the optional release by its truth
    // value, keeping the default of 1 when absent. On a parse failure nullptr returns with
    // Python's error already set.
    if (!PyArg_ParseTuple(args, "s|p", &root, &release)) return nullptr;
    velk::python::PythonToolScan found;
    // A true release runs the scan with the interpreter lock released, and a false one keeps the
    // lock held throughout.
    if (release) {
      // No Python API may be called between this macro and Py_END_ALLOW_THREADS, since this thread
      // gives up its thread state there.
      Py_BEGIN_ALLOW_THREADS found = velk::python::scan_python_tools(root);
      Py_END_ALLOW_THREADS;
    } else {
      found = velk::python::scan_python_tools(root);
    }
    PyRef tools = PyRef::steal_or_raise(PyList_New(0));
    for (const auto& tool : found.tools) {
      // An unset requires_approval becomes None. The PyRef drops this reference after the "O"
      // below has added the entry's own.
      PyRef approval = PyRef::steal(
          tool.requires_approval ? PyBool_FromLong(*tool.requires_approval) : Py_NewRef(Py_None));
      // Each "N" steals a text result and each "O" adds a reference. If a text call fails and
      // yields null, Py_BuildValue returns null and keeps that call's pending error.
      PyRef entry = PyRef::steal_or_raise(Py_BuildValue(
          "{s:N,s:N,s:N,s:N,s:N,s:O,s:O}", "name", text(tool.name), "description",
          text(tool.description), "source", text(tool.source_path.string()), "intention",
          optional_text(tool.intention), "parameters", text(tool.parameters.dump()), "is_async",
          tool.is_async ? Py_True : Py_False, "requires_approval", approval.get()));
      // PyList_Append adds its own reference, so the entry's PyRef can drop the local one when the
      // iteration ends.
      if (PyList_Append(tools.get(), entry.get()) != 0) velk::python::raise_pending();
    }
    PyRef failures = PyRef::steal_or_raise(PyList_New(0));
    for (const auto& failure : found.failures) {
      PyRef entry = PyRef::steal_or_raise(
          Py_BuildValue("(NN)", text(failure.file.string()), text(failure.text)));
      if (PyList_Append(failures.get(), entry.get()) != 0) velk::python::raise_pending();
    }
    // "(OO)" adds references to both lists, so the tuple still owns them after the PyRefs release
    // theirs on return.
    return Py_BuildValue("(OO)", tools.get(), failures.get());
  });
}

// infer(callable) -> (name, description, parameters JSON text, is_async)
PyObject* infer(PyObject*, PyObject* callable) {
  return velk::python::guarded([&]() -> PyObject* {
    // The callable arrives as the single argument (METH_O), and the inference runs with the lock
    // held.
    const auto schema = velk::python::infer_tool_schema(callable);
    return Py_BuildValue("(NNNO)", text(schema.name), text(schema.description),
                         text(schema.parameters.dump()), schema.is_async ? Py_True : Py_False);
  });
}

// annotation(annotation) -> the fragment's JSON text
PyObject* annotation(PyObject*, PyObject* annotation) {
  return velk::python::guarded([&]() -> PyObject* {
    return text(velk::python::annotation_to_json_schema(annotation).dump());
  });
}

// run(root, pipeline, inputs_json) -> (success, final_output or None, error or None): loads the
// project, builds its runtime with this module's discovery installed and runs the pipeline, all
// with the interpreter lock released; the runtime goes on this thread without the lock.
PyObject* run(PyObject*, PyObject* args) {
  return velk::python::guarded([&]() -> PyObject* {
    const char* root = nullptr;
    const char* pipeline = nullptr;
    const char* inputs_text = nullptr;
    if (!PyArg_ParseTuple(args, "sss", &root, &pipeline, &inputs_text)) return nullptr;
    // The inputs must be a JSON object whose values are all strings. Bad JSON text or any other
    // shape throws inside guarded.
    const auto inputs =
        nlohmann::json::parse(inputs_text).get<std::map<std::string, std::string>>();
    // Discovery is installed while the lock is still held, before the block below releases it.
    velk::python::install_python_tool_discovery();
    bool success = false;
    std::optional<std::string> output;
    std::optional<std::string> error;
    // Until Py_END_ALLOW_THREADS only C++ values are touched. Results wait in the optionals and
    // become Python objects once the lock is back.
    Py_BEGIN_ALLOW_THREADS;
    auto project = velk::config::load_project(root, nullptr);
    if (!project) {
      error = project.error().message();
    } else {
      auto built = velk::assembly::RuntimeBuilder::build(
          velk::assembly::RuntimeBuilder{.project = std::move(*project), .project_root = root});
      if (!built) {
        error = built.error();
      } else {
        auto result = velk::handlers::run_pipeline(
            **built, velk::handlers::RunPipelineRequest::create(pipeline, inputs),
            velk::handlers::silent_progress());
        if (result) {
          success = result->success;
          output = result->final_output;
        } else {
          error = result.error();
        }
      }
    }
    Py_END_ALLOW_THREADS;
    // "O" adds a reference to the bool, and "N" steals both optional texts.
    return Py_BuildValue("(ONN)", success ? Py_True : Py_False, optional_text(output),
                         optional_text(error));
  });
}

// run and scan take argument tuples, while infer and annotation take their one argument directly.
// The all-null entry ends the table.
PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, nullptr}, {"scan", scan, METH_VARARGS, nullptr},
    {"infer", infer, METH_O, nullptr},   {"annotation", annotation, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of -1 marks the module as keeping no per-module state, with no sub-interpreter
// support.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_velk_discovery_hooks",
    nullptr,
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The import finds this function by the name after PyInit_, which must match the module name in
// the definition.
PyMODINIT_FUNC PyInit__velk_discovery_hooks() {
  return PyModule_Create(&module_definition);
}
