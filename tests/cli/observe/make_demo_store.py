"""Writes recorded runs of the two-step pipeline "research" (gather, then write) into
STORE, for the observer's terminal script. Usage: make_demo_store.py STORE"""
import sys

from _velk_core import Event, EventStore


def ev(stream, kind, data):
    return Event(stream, {"type": kind, "data": data}, "engine")


def run(store, stream, ok, inputs):
    store.append(ev(stream, "PipelineRequested", {"pipeline": "research", "inputs": inputs}))
    store.append(ev(stream, "WorkflowStarted", {"user_message": "research", "node_count": 2}))
    for step in ("gather", "write"):
        success = ok or step == "gather"
        store.append(ev(stream, "WorkflowNodeStarted", {"node_id": step, "description": f"run {step}"}))
        store.append(ev(stream, "LlmCallStarted", {"iteration": 1, "message_count": 2,
                                                   "approx_context_chars": 4096}))
        store.append(ev(stream, "WorkflowNodeCompleted", {"node_id": step, "success": success}))
    store.append(ev(stream, "WorkflowCompleted", {"success": ok}))
    store.append(ev(stream, "PipelineCompleted", {"pipeline": "research", "success": ok,
                                                  "final_output": "brief" if ok else None,
                                                  "error": None if ok else "step write failed"}))


def main():
    store = EventStore(path=sys.argv[1])
    run(store, "pipeline-research-0001", True, {"topic": "cats"})
    run(store, "pipeline-research-0002", False, {"topic": "dogs", "depth": "3"})


if __name__ == "__main__":
    main()
