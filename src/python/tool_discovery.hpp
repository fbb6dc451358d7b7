// Python tools of a project: every file `tools/*.py` of the project root runs as a module, and
// every object of its namespace marked with `_velk_tool = True` becomes a tool whose name,
// description and argument schema come from the object itself (its signature, type hints and
// docstring) unless its `_velk_tool_name` / `_velk_tool_description` say otherwise.
//
// A file runs in a module of its own making, not inside a module it did not create: it is
// registered under its stem when that name is free and names nothing importable, else under a
// private name
// (test_tool_discovery.py::test_files_named_like_interpreter_modules_leave_them_untouched); a later
// discovery of the same file reuses the module it made
// (test_tool_discovery.py::test_a_second_scan_reuses_the_module_it_made).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assembly/tool_assembly.hpp"

namespace velk::python {

struct InferredToolSchema {
  std::string name;           // __name__
  std::string description;    // the first line of __doc__, trimmed; empty without a str docstring
  nlohmann::json parameters;  // {"properties": {...}, "required": [...], "type": "object"}
  bool is_async = false;      // inspect.iscoroutinefunction
};

// The schema of a callable: one property per parameter of its signature (variadic ones too),
// each the fragment of its type hint ({"type": "string"} without one); the parameters without a
// default are required, in signature order. Needs the lock; throws PyErrorSet with whatever
// Python raised on the way (an unresolvable type hint, a callable without a signature).
InferredToolSchema infer_tool_schema(PyObject* callable);

// The JSON Schema fragment of one annotation: str, int, float and bool (by identity) as string,
// integer, number and boolean; Optional/Union as their first member that is not None;
// list[X] as an array of X's fragment (List alone: items {}); dict[...] and bare dict as
// object; bare list as an array without items; anything else as string. Needs the lock;
// throws PyErrorSet.
nlohmann::json annotation_to_json_schema(PyObject* annotation);

// A file that contributed no tools, and why: "read: {}", "import: {}", "attribute name not a
// string: {}", "introspect: {}", "{attribute}: {}" for a bad option attribute, or the bare
// conversion text for a `_velk_tool` that is not a bool.
struct DiscoveryFailure {
  std::filesystem::path file;
  std::string text;
  // The file's line where running it failed (a syntax error's line, or the file's deepest
  // frame of the exception's traceback); 0 when unknown or not an import failure.
  long line = 0;
};

// The warning line shown for a file that gives no tools, ending in a newline:
// "warning: python tool file '<file>' (line <n>) was not loaded: <text>" (without the line part
// when it is unknown).
std::string discovery_warning(const DiscoveryFailure& failure);

struct PythonToolScan {
  std::vector<assembly::DiscoveredPythonTool> tools;  // files in byte order of their names
  std::vector<DiscoveryFailure> failures;
};

// Runs the project's tool files and collects their tools; a file that cannot be read, run or
// inspected gives none of its tools
// (test_tool_discovery.py::test_a_failing_file_gives_none_of_its_tools). Takes the interpreter lock
// for the whole scan (nesting when this thread holds it); nothing without a running interpreter.
PythonToolScan scan_python_tools(const std::filesystem::path& project_root);

// Makes scan_python_tools the runtime build's discovery hook; each failure is a warning on
// standard error.
void install_python_tool_discovery();

}  // namespace velk::python
