#!/usr/bin/env python3
"""Runs the `brief` pipeline of ./project from Python and follows its events.

    OPENAI_BASE_URL=https://api.openai.com/v1 OPENAI_API_KEY=sk-... \
        python3 examples/python_api/run_pipeline.py "tide pools"

Ctrl-C stops the run (its model call included) and raises KeyboardInterrupt here.
"""
import json
import os
import sys
import threading

from _velk_core import Runtime, ToolRegistry

HERE = os.path.dirname(os.path.abspath(__file__))


def follow(subscription, seen):
    """Prints each event of the run as it happens, until the run has completed."""
    for event in subscription:
        seen.append(event)
        print(f"  event {event.kind_tag}")
        if event.kind_tag == "pipeline_completed":
            return


def main():
    topic = sys.argv[1] if len(sys.argv) > 1 else "tide pools"
    # "none": a tool call that needs a human's approval is refused instead of prompting.
    runtime = Runtime.for_project(os.path.join(HERE, "project"), approval="none")
    print(runtime, runtime.pipelines())

    # Subscribe before the run starts, so every event of it arrives.
    seen = []
    follower = threading.Thread(target=follow, args=(runtime.bus().subscribe(), seen))
    follower.start()
    result = runtime.run_pipeline("brief", {"topic": topic})
    follower.join(timeout=30)

    print(result)
    for step_id, step in sorted(result.step_results().items()):
        print(f"  {step!r} by {step.agent_name}: {step.output}")
    print("final output:", result.final_output)

    # The store holds the whole audit trail of the run, hash-chained per stream.
    stream = seen[0].stream_id
    print(f"stream {stream}: {runtime.store().verify_chain(stream)} events verified")

    # A ToolRegistry keeps Python tools with their JSON Schemas, as a model service takes them.
    tools = ToolRegistry()

    @tools.tool
    def word_count(text: str) -> int:
        """Count the words of a text."""
        return len(text.split())

    print(tools.definitions())
    arguments = json.dumps({"text": result.final_output or ""})
    print("word_count:", tools.call("word_count", arguments))
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
