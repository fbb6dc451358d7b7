"""Ctrl-C in `velk run` and `velk resume`, typed in a real terminal: the run's end is recorded as
failed ("interrupted"), its shell session and MCP servers are closed, stderr says so and the
status is 130; a second Ctrl-C ends the process at once."""
import os

import pytest

from conftest import (FIXTURES, PYTHON, ends_after_an_undecided_prompt, fixture_text, model_calls,
                      scripted_llm, stored, tool_call, wait_until, write)

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")

SHELL_TOOL = """name: sh
description: runs a command
parameters:
  type: object
  properties:
    cmd: {type: string}
  required: [cmd]
implementation:
  kind: shell
  command_template: "${args.cmd}"
"""

SLOW_TOOL = '''import time


def slow() -> str:
    """Takes a minute."""
    time.sleep(60)
    return "slept"


slow._velk_tool = True
'''


@pytest.fixture
def project(tmp_path, fake_model_server):
    root = tmp_path / "p"
    write(root / "project.yml", f"""name: interrupted
{scripted_llm(fake_model_server)}policy:
  enabled: true
  allow: ["*"]
contracts:
  file_write:
    allowed_dirs: ["./output"]
mcp_servers:
  - name: helper
    command: ["{PYTHON}", "{FAKE_MCP}"]
""")
    write(root / "agents" / "worker.yml", "name: worker\ndescription: works\ntools: [sh, slow]\n")
    write(root / "tools" / "sh.yml", SHELL_TOOL)
    write(root / "tools" / "slow.py", SLOW_TOOL)
    write(root / "pipelines" / "two.yml", """name: two
steps:
  - id: first
    agent: worker
    task: "Work"
  - id: second
    agent: worker
    task: "More"
    depends_on: [first]
""")
    return root


def velk_line(args, err):
    return f"{PYTHON} -m velk {args} 2>{err}"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def ends_of(root, stream):
    return [d["kind"]["data"] for s, k, d in stored(root) if s == stream and k == "pipeline_completed"]


@pytest.mark.parametrize("command", ["run", "resume"])
def test_ctrl_c_records_the_end_closes_what_the_run_started_and_exits_130(
        command, project, fake_model_server, tmux, tmp_path):
    err = tmp_path / "err.txt"
    if command == "resume":
        fake_model_server.script({"openai": {"content": "one"}}, {"openai": {"content": "two"}})
        session = tmux(velk_line("run two", err), project)
        session.wait_for("EXIT=0")
        parent = next(s for s, k, _ in stored(project) if k == "pipeline_requested")
        fake_model_server.reset()
        args = f"resume {parent} --from-step second"
    else:
        args = "run two"
    # The shell tool tells its session's pid; the next model call never answers.
    fake_model_server.script(tool_call("sh", {"cmd": "echo $$"}), {"hang": True})
    session = tmux(velk_line(args, err), project)
    wait_until(lambda: len(model_calls(fake_model_server)) == 2, what="the second model call")
    session.keys("C-c")
    session.wait_for("EXIT=")
    assert "EXIT=130" in session.screen(), session.screen()

    text = err.read_text()
    assert "velk: interrupted: stopping the run, recording its end" in text
    assert text.endswith("error: interrupted: the run's end is recorded as failed (see `velk runs`)\n"), text
    events = stored(project)
    stream = [s for s, k, _ in events if k == "shell_session_started"][-1]
    assert ends_of(project, stream) == [
        {"pipeline": "two", "success": False, "final_output": None, "error": "interrupted"}]
    workflow_ends = [d["kind"]["data"] for s, k, d in events if s == stream and k == "workflow_completed"]
    assert workflow_ends == [{"success": False}]
    # No later step started once the stop came (a resume's copy of the frozen step comes first).
    nodes = [d["kind"]["data"]["node_id"] for s, k, d in events if s == stream and k == "workflow_node_started"]
    assert nodes == (["first", "second"] if command == "resume" else ["first"])
    closed = [d["kind"]["data"]["reason"] for s, k, d in events if k == "shell_session_closed"]
    assert closed[-1] == "workflow_end"
    shell_pid = int([d["kind"]["data"]["result"] for s, k, d in events
                     if s.startswith(stream) and k == "tool_call_completed"][-1].strip())
    wait_until(lambda: not alive(shell_pid), what="the shell session to end")
    disconnected = [d["kind"]["data"]["reason"] for _, k, d in events if k == "mcp_server_disconnected"]
    assert disconnected[-1] == "shutdown"


def test_a_second_ctrl_c_ends_at_once(project, fake_model_server, tmux, tmp_path):
    err = tmp_path / "err.txt"
    # The Python tool cannot be cut short, so the orderly stop waits for it.
    fake_model_server.script(tool_call("slow", {}), {"openai": {"content": "never"}})
    session = tmux(velk_line("run two", err), project)
    wait_until(lambda: len(model_calls(fake_model_server)) == 1, what="the model call")
    wait_until(lambda: any(k == "intention_evaluated" for _, k, _ in stored(project)),
               what="the tool call")
    session.keys("C-c")
    wait_until(lambda: "press Ctrl-C again to quit at once" in err.read_text(), what="the first stop's notice")
    assert "EXIT=" not in session.screen()
    session.keys("C-c")
    session.wait_for("EXIT=130", timeout=10)
    assert not any(k == "pipeline_completed" for _, k, _ in stored(project))


@pytest.mark.parametrize("killed_while", ["a tool runs", "the model is asked"])
def test_kill_9_leaves_each_turn_at_a_commit_point_and_the_store_verifies(
        killed_while, project, fake_model_server, tmp_path):
    import signal
    import subprocess
    from conftest import python_env
    if killed_while == "a tool runs":
        # touch's file is a written path: it runs unasked inside the allowed folder.
        (project / "output").mkdir(exist_ok=True)
        fake_model_server.script(tool_call("sh", {"cmd": "touch ./output/started && sleep 30"}))
        inside = lambda: (project / "output" / "started").exists()  # noqa: E731
    else:
        fake_model_server.script(tool_call("sh", {"cmd": "true"}), {"hang": True})
        inside = lambda: len(model_calls(fake_model_server)) == 2  # noqa: E731
    run = subprocess.Popen([PYTHON, "-m", "velk", "run", "two"], cwd=project, env=python_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(inside, what=f"the moment {killed_while}")
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait(timeout=60)

    events = stored(project)
    run_stream = next(s for s, k, _ in events if k == "pipeline_requested")
    step = [k for s, k, _ in events if s == run_stream + ":step:first"]
    # The last commit of the turn is whole: the model call's with the result before it, or the
    # reply's with the call's announcement; nothing of a later one.
    expected = {"a tool runs": ["llm_call_started", "llm_call_completed", "tool_call_requested"],
                "the model is asked": ["llm_call_started", "llm_call_completed", "tool_call_requested",
                                       "tool_call_completed", "llm_call_started"]}[killed_while]
    assert step == expected
    announced = [k for s, k, _ in events if s == run_stream and k.startswith("intention_")]
    assert announced == ["intention_emitted", "intention_evaluated"]
    verified = subprocess.run([PYTHON, "-m", "velk", "verify"], cwd=project, env=python_env(),
                              capture_output=True, text=True, timeout=60)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_serve_stopped_at_an_open_prompt_decides_nothing(tmp_path, fake_model_server):
    import select
    import signal
    import subprocess
    import time
    from conftest import python_env
    from test_serve import free_port, post, write_project
    root = tmp_path / "svc"
    root.mkdir()
    port = free_port()
    write_project(root, fake_model_server.url, port)
    write(root / "agents" / "helper.yml", "name: helper\ndescription: marks\ntools: [mark]\nmax_iterations: 2\n")
    write(root / "tools" / "mark.py", fixture_text("tools", "mark.py"))
    fake_model_server.script(tool_call("mark", {"note": "x"}), {"openai": {"content": "never asked"}})
    service = subprocess.Popen([PYTHON, "-m", "velk", "serve", "echo"], cwd=root, env=python_env(),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    try:
        def read_until(marker):
            nonlocal seen
            deadline = time.monotonic() + 60
            while marker not in seen and time.monotonic() < deadline:
                if select.select([service.stdout], [], [], 1)[0]:
                    chunk = os.read(service.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    seen += chunk
            assert marker in seen, seen
        read_until(b"press Ctrl+C to stop")
        assert post(port, "t1", "go") == 200
        read_until(b"approve? [y/N]: ")
        # Standard input stays open and unanswered: the stop, not a human, ends the wait.
        service.send_signal(signal.SIGTERM)
        assert service.wait(timeout=60) == 0
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
        service.stdin.close()
    ends = ends_after_an_undecided_prompt(root)
    assert len(ends) == 1 and ends[0]["success"] is False, ends
