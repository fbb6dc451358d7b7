"""Writes recorded runs of the two-step pipeline "research" (gather, then write) into
STORE, for the observer's terminal script. Usage: make_demo_store.py STORE, or
make_demo_store.py STORE --tool-run STREAM to add one run whose step calls a shell tool (its
intention is the built-in it runs as) and a Python tool, the second needing an approval."""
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


def tool_run(store, stream):
    store.append(ev(stream, "PipelineRequested", {"pipeline": "research", "inputs": {"topic": "owls"}}))
    store.append(ev(stream, "WorkflowStarted", {"user_message": "research", "node_count": 2}))
    store.append(ev(stream, "WorkflowNodeStarted", {"node_id": "gather", "description": "run gather"}))
    store.append(ev(stream, "ToolCallRequested", {"tool_name": "greet", "arguments": '{"who":"owl"}',
                                                  "call_id": "c1"}))
    store.append(ev(stream, "IntentionEmitted", {"intention_tag": "execute_shell_command",
                                                 "intention_data": '{"command":"echo hello owl"}'}))
    store.append(ev(stream, "IntentionEvaluated", {"intention_tag": "execute_shell_command",
                                                   "verdict": "approved"}))
    store.append(ev(stream, "ToolCallCompleted", {"call_id": "c1", "result": "hello owl",
                                                  "result_preview": "hello owl", "is_error": False,
                                                  "duration_ms": 3}))
    store.append(ev(stream, "ToolCallRequested", {"tool_name": "mark", "arguments": '{"note":"x"}',
                                                  "call_id": "c2"}))
    store.append(ev(stream, "IntentionEmitted", {"intention_tag": "call_custom_tool",
                                                 "intention_data": '{"arguments":"{}","tool_name":"mark"}'}))
    store.append(ev(stream, "ApprovalRequested", {
        "approval_id": "a1", "stream_id": stream, "channel": "terminal", "explanation": None,
        "description": "tool 'mark' requires approval\n    VELK_ARG_NOTE=" + "x" * 120}))


def main():
    store = EventStore(path=sys.argv[1])
    if len(sys.argv) == 4 and sys.argv[2] == "--tool-run":
        tool_run(store, sys.argv[3])
        return
    run(store, "pipeline-research-0001", True, {"topic": "cats"})
    run(store, "pipeline-research-0002", False, {"topic": "dogs", "depth": "3"})


if __name__ == "__main__":
    main()
