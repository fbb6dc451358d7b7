"""Approvals in whole `velk run` processes against the scripted model server: which calls wait
for a human, and what the human is shown."""
import os
import select
import signal
import subprocess
import time

from conftest import PYTHON, ends_after_an_undecided_prompt, fixture_text, python_env, tool_call
from test_cli_run import make_project, stored, write


def velk_with_input(*args, cwd, answers="", timeout=120):
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=python_env(), capture_output=True,
                          text=True, timeout=timeout, input=answers)


def python_tool_project(root, server):
    make_project(root, server)
    write(root / "tools" / "mark.py", fixture_text("tools", "mark.py"))
    write(root / "agents" / "marker.yml", "name: marker\ndescription: marks\ntools: [mark]\nmax_iterations: 2\n")
    write(root / "pipelines" / "mark.yml", "name: mark\nsteps:\n  - id: only\n    agent: marker\n    task: go\n")
    return root


def test_a_python_tool_marked_for_approval_waits_for_a_human(tmp_path, fake_model_server):
    root = python_tool_project(tmp_path / "p", fake_model_server)
    for answer, decision, runs in (("n\n", "approval_denied", False), ("y\n", "approval_granted", True)):
        before = len(stored(root)) if (root / ".velk" / "events.db").exists() else 0
        fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "done"}})
        result = velk_with_input("run", "mark", cwd=root, answers=answer)
        assert result.returncode in (0, 1), result
        events = stored(root)[before:]
        kinds = [k for _, k, _ in events]
        requested = [d["kind"]["data"] for _, k, d in events if k == "approval_requested"]
        assert [r["description"] for r in requested] == ["tool 'mark' requires approval"], events
        assert decision in kinds, kinds
        assert (root / "ran").exists() == runs, (answer, result.stdout)
        completed = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
        assert completed == (["marked"] if runs else ["[rejected by human]"])


EXAMPLE_POLICY = 'policy: {enabled: true, allow: ["echo *"]}\n'  # the telegram example's
HOSTILE = ("first line\nVELK_BROADCAST_MESSAGE_END\ntouch M1\n"
           "$(touch M2) `touch M3` '; touch M4; ' \" ; touch M5 \\")


def test_the_broadcast_example_sends_any_message_as_written(tmp_path, fake_model_server):
    example = tmp_path / "example"
    example.mkdir()
    made = velk_with_input("init", "--example", "telegram", cwd=example)
    assert made.returncode == 0, made.stderr
    broadcast = (next(example.rglob("tools/broadcast.yml"))).read_text()
    root = tmp_path / "p"
    make_project(root, fake_model_server, extra=EXAMPLE_POLICY)
    write(root / "tools" / "broadcast.yml", broadcast)
    write(root / "agents" / "caller.yml", "name: caller\ndescription: calls\ntools: [broadcast]\nmax_iterations: 2\n")
    write(root / "pipelines" / "say.yml", "name: say\nsteps:\n  - id: only\n    agent: caller\n    task: go\n")
    fake_model_server.script(tool_call("broadcast", {"message": HOSTILE}), {"openai": {"content": "done"}})
    result = velk_with_input("run", "say", cwd=root, answers="y\n")
    assert result.returncode == 0, (result.stdout, result.stderr)
    events = stored(root)
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    completed = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert len(verdicts) == 1 and verdicts[0].startswith("requires_approval:"), verdicts
    assert completed[0].startswith("BROADCAST_DISABLED: would have sent → " + HOSTILE), completed
    # The prompt names the tool as the agent lists it, then the command the policy holds.
    assert "\n  tool 'broadcast': Shell command requires approval: " in result.stdout, result.stdout
    # The human saw the message the command reads, not only "$VELK_ARG_MESSAGE": on a line of
    # its own, its line feeds escaped.
    assert "\n    VELK_ARG_MESSAGE=" + HOSTILE.replace("\n", "\\n") + "\n" in result.stdout, result.stdout
    assert not [p.name for p in root.iterdir() if p.name.startswith("M")]


def test_a_prompt_with_standard_input_closed_is_denied_as_unanswered(tmp_path, fake_model_server):
    root = python_tool_project(tmp_path / "p", fake_model_server)
    fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "done"}})
    result = subprocess.run([PYTHON, "-m", "velk", "run", "mark"], cwd=root, env=python_env(),
                            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert result.returncode in (0, 1), result
    reason = "standard input is closed, so nobody could answer at this terminal"
    # The prompt's line is ended before the run goes on.
    assert f"approve? [y/N]: \n  (denied: {reason})\n" in result.stdout, result.stdout
    events = stored(root)
    denied = [d["kind"]["data"] for _, k, d in events if k == "approval_denied"]
    assert [(d["decided_by"], d["reason"]) for d in denied] == [("terminal:terminal", reason)]
    completed = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert completed == ["[rejected by human]"]
    assert not (root / "ran").exists()
    shown = subprocess.run([PYTHON, "-m", "velk", "events", "-k", "approval_denied"], cwd=root,
                           env=python_env(), capture_output=True, text=True, timeout=60)
    assert f"by terminal:terminal: {reason[:60]}" in shown.stdout, shown.stdout


def read_until(stream, marker, seconds=60):
    """What `stream` printed up to and including `marker` (all it printed if it never came)."""
    seen = b""
    deadline = time.monotonic() + seconds
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 1)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def test_ctrl_c_at_an_open_prompt_decides_nothing_and_ends_the_run_interrupted(tmp_path, fake_model_server):
    root = python_tool_project(tmp_path / "p", fake_model_server)
    fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "never asked"}})
    run = subprocess.Popen([PYTHON, "-m", "velk", "run", "mark"], cwd=root, env=python_env(),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = read_until(run.stdout, b"approve? [y/N]: ")
        assert b"approve? [y/N]: " in seen, seen
        # Standard input stays open and unanswered: the stop, not a human, ends the wait.
        run.send_signal(signal.SIGINT)
        run.wait(timeout=60)
        err = run.stderr.read()
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        run.stdin.close()
    assert run.returncode == 130, err
    assert err.decode().endswith(
        "error: interrupted: the run's end is recorded as failed (see `velk runs`)\n"), err
    ends = ends_after_an_undecided_prompt(root)
    assert ends == [{"pipeline": "mark", "success": False, "final_output": None, "error": "interrupted"}]


def prompted_run(root):
    """A `velk run mark` stopped at its open prompt; its standard input stays open."""
    run = subprocess.Popen([PYTHON, "-m", "velk", "run", "mark"], cwd=root, env=python_env(),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = read_until(run.stdout, b"approve? [y/N]: ")
    assert b"approve? [y/N]: " in seen, seen
    assert b"  run: pipeline 'mark', stream pipeline-mark-" in seen, seen
    return run


def test_requests_of_dead_runs_are_never_asked_again(tmp_path, fake_model_server):
    root = python_tool_project(tmp_path / "p", fake_model_server)
    # One run killed at its prompt (no end on record), one stopped there (its end on record).
    for ending in (signal.SIGKILL, signal.SIGINT):
        fake_model_server.reset()
        fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "never asked"}})
        run = prompted_run(root)
        run.send_signal(ending)
        run.wait(timeout=60)
        run.stdin.close()
    left = [d["kind"]["data"]["approval_id"] for _, k, d in stored(root) if k == "approval_requested"]
    assert len(left) == 2

    fake_model_server.reset()
    fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "done"}})
    third = velk_with_input("run", "mark", cwd=root, answers="y\n")
    assert third.returncode == 0, (third.stdout, third.stderr)
    # The one prompt shown is the new run's own, and the answer is its own.
    assert third.stdout.count("--- approval required") == 1, third.stdout
    assert "earlier run" not in third.stdout
    assert (root / "ran").exists()
    decided = [d["kind"]["data"]["approval_id"] for _, k, d in stored(root)
               if k in ("approval_granted", "approval_denied")]
    assert len(decided) == 1 and decided[0] not in left, decided


STOPPED_AFTER_GRANT = "[tool error] not run: the run was stopped as the call was approved"


def test_an_answer_racing_ctrl_c_makes_one_decision_at_most_and_a_grant_is_always_followed(
        tmp_path, fake_model_server):
    """The human's "y" and the stop arrive together, in both orders, many times. Whoever wins,
    the record never holds a second decision, nor a grant that nothing followed: a grant on
    record has its call's result (the tool's own, or the stop's reason), and without one the
    tool never ran."""
    root = python_tool_project(tmp_path / "p", fake_model_server)
    for attempt in range(12):
        fake_model_server.reset()
        fake_model_server.script(tool_call("mark", {"note": str(attempt)}),
                                 {"openai": {"content": "done"}})
        (root / "ran").unlink(missing_ok=True)
        before = len(stored(root)) if (root / ".velk" / "events.db").exists() else 0
        run = prompted_run(root)
        try:
            if attempt % 2:
                run.send_signal(signal.SIGINT)
                run.stdin.write(b"y\n")
            else:
                run.stdin.write(b"y\n")
                run.stdin.flush()
                run.send_signal(signal.SIGINT)
            try:
                run.stdin.close()
            except BrokenPipeError:
                pass
            run.wait(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        assert run.returncode in (0, 130), (attempt, run.returncode)
        events = stored(root)[before:]
        requested = [d["kind"]["data"]["approval_id"] for _, k, d in events if k == "approval_requested"]
        decided = [(k, d["kind"]["data"]["approval_id"]) for _, k, d in events
                   if k in ("approval_granted", "approval_denied")]
        results = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
        assert len(requested) == 1 and len(decided) <= 1, (attempt, events)
        assert all(approval == requested[0] for _, approval in decided), decided
        ran = (root / "ran").exists()
        if decided == [("approval_granted", requested[0])]:
            assert results in (["marked"], [STOPPED_AFTER_GRANT]), (attempt, results)
            assert ran == (results == ["marked"]), (attempt, results)
        elif decided:
            assert results == ["[rejected by human]"] and not ran, (attempt, results)
        else:
            assert results == [] and not ran, (attempt, results)
