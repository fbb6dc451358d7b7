// The Python `Runtime` class: a project's assembled engine, built by `Runtime.for_project`, that
// runs the project's pipelines from Python and hands out its bus and store.
//
// Lifetime: the object holds one shared handle on the engine and the console approval channel it
// started (none with approval "none"). A `run_pipeline` call holds a second handle for its whole
// duration, so dropping the object while a run goes on leaves that run intact. Dropping it stops
// its console channel at once (an open prompt is withdrawn, so no line meant for the Python
// program is taken as an answer) and hands the joining of the channel's threads and the release
// of the engine to a bridge worker, so deallocation does not wait on standard input or the
// network (test_runtime.py::test_dropping_a_runtime_withdraws_its_console_prompt).
//
// Waiting: `run_pipeline` releases the interpreter lock while the run proceeds on a thread of
// its own and takes the lock back every 100 ms to run Python's signal handlers. When one raises
// (KeyboardInterrupt on Ctrl-C), the run is told to stop, its model call included; the call
// waits for its steps to end and then raises that exception
// (test_runtime.py::test_ctrl_c_ends_a_run_whose_model_never_answers).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::python {

PyTypeObject* runtime_type();

}  // namespace velk::python
