// The Python `RunPipelineResult` and `StepResult` classes: read-only views of a pipeline run's
// outcome. Objects come from the module alone (Runtime.run_pipeline and the result's own
// methods); both are immutable and may be used from any Python thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace velk::python {

// One step's outcome as Python sees it.
struct StepOutcome {
  std::string step_id;
  std::string agent_name;
  std::string output;  // never absent, possibly empty
  std::uint64_t iterations = 0;
  bool success = false;
};

// One run's outcome: the steps keyed by step id, in no defined order.
struct RunOutcome {
  std::string pipeline_name;
  std::optional<std::string> final_output;
  std::unordered_map<std::string, StepOutcome> steps;
  bool success = false;
};

PyTypeObject* run_pipeline_result_type();
PyTypeObject* step_result_type();

// A new `RunPipelineResult` object holding `outcome`. Needs the interpreter lock.
PyObject* make_run_pipeline_result_object(RunOutcome outcome);

}  // namespace velk::python
