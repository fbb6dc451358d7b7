"""Writes a small event store with a few recorded runs into PROJECT/.velk/events.db, for the
observer's terminal script. Usage: make_demo_store.py PROJECT"""
import os
import sys

from _velk_core import Event, EventStore


def ev(stream, kind, data, source="engine"):
    return Event(stream, {"type": kind, "data": data}, source)


def run(store, stream, steps, ok=True, inputs=None, fork=None):
    inputs = inputs or {"topic": "cats"}
    store.append(ev(stream, "PipelineRequested", {"pipeline": "research", "inputs": inputs}))
    if fork:
        store.append(ev(stream, "ResumeForked", {"parent_stream_id": fork[0],
                                                 "parent_correlation_id": "00000000-0000-4000-8000-000000000001",
                                                 "fork_at_step": fork[1]}))
    store.append(ev(stream, "WorkflowStarted", {"user_message": "research cats", "node_count": len(steps)}))
    for i, step in enumerate(steps):
        success = ok or i + 1 < len(steps)
        store.append(ev(stream, "WorkflowNodeStarted", {"node_id": step, "description": f"run {step}"}))
        store.append(ev(stream, "LlmCallStarted", {"iteration": 1, "message_count": 2, "approx_context_chars": 4096}))
        store.append(ev(stream, "ToolCallRequested", {"call_id": f"c{i}", "tool_name": "web_search",
                                                      "arguments": '{"query": "cats"}'}))
        store.append(ev(stream, "WorkflowNodeCompleted", {"node_id": step, "success": success}))
    store.append(ev(stream, "WorkflowCompleted", {"success": ok}))
    store.append(ev(stream, "PipelineCompleted", {"pipeline": "research", "success": ok,
                                                  "final_output": "brief" if ok else None,
                                                  "error": None if ok else "step write failed"}))


def main():
    project = sys.argv[1]
    os.makedirs(os.path.join(project, ".velk"), exist_ok=True)
    store = EventStore(path=os.path.join(project, ".velk", "events.db"))
    run(store, "pipeline-research-0001", ["gather", "write"])
    run(store, "pipeline-research-0002", ["gather", "write"], ok=False, inputs={"topic": "dogs", "depth": "3"})


if __name__ == "__main__":
    main()
