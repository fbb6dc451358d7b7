"""scripts/demo, the main job end to end: init, run against the scripted model, events, verify."""
import os
import subprocess

from conftest import BUILD, ROOT


def test_the_demo_shows_progress_output_events_and_an_intact_chain():
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELK_DEMO_")}
    env["VELK_BUILD_DIR"] = BUILD
    result = subprocess.run([os.path.join(ROOT, "scripts", "demo")], env=env, capture_output=True, text=True,
                            timeout=600, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    expected_in_order = [
        "Initialized velk project 'hello'",
        "Execution plan: 1 steps, 1 levels",
        "[process] done",
        "Pipeline completed successfully.",
        "Final output:\nEvery step of the run is an event",
        # What verify proves, and no more: a cut tail or a deleted stream leaves no broken link.
        "`velk verify` can prove that no event inside a stream was edited or removed afterwards; "
        "it cannot tell whether a stream lost its last events or was deleted whole.",
        "tool_call_completed",
        "pipeline_completed",
        "All 2 stream(s) verified successfully.",
        "hash chain intact.",
    ]
    at = 0
    for text in expected_in_order:
        found = out.find(text, at)
        assert found >= 0, f"{text!r} missing after position {at}:\n{out}"
        at = found
    assert "error" not in result.stderr.lower(), result.stderr
