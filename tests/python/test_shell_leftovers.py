"""A shell tool's background jobs end with the run: whatever a command leaves running (in the
background, after setsid, after a double fork) is gone once `velk run` has ended, even when the
command's shell exited on its own or velk itself was killed."""
import json
import os
import random
import signal
import subprocess
import time

from conftest import PYTHON, python_env
from test_cli_run import make_project, stored, velk, write

# Jobs are told apart from every other process by the length of their sleep.
SECONDS = str(random.randrange(100000, 999999))
JOBS = f"sleep {SECONDS} & setsid sleep {SECONDS} & (sh -c 'sleep {SECONDS} &')"


def shell_project(root, server):
    make_project(root, server, extra='policy:\n  enabled: true\n  allow: ["*"]\n')
    write(root / "tools" / "sh.yml", """name: sh
description: runs a command
parameters:
  type: object
  properties:
    cmd: {type: string}
  required: [cmd]
requires_approval: false
implementation:
  kind: shell
  command_template: "${args.cmd}"
""")
    write(root / "agents" / "worker.yml", "name: worker\ndescription: works\ntools: [sh]\n")
    write(root / "pipelines" / "work.yml", "name: work\nsteps:\n  - id: only\n    agent: worker\n    task: go\n")
    return root


def call(cmd):
    return {"openai": {"content": None, "tool_calls": [
        {"id": "c1", "name": "sh", "arguments": '{"cmd": "%s"}' % cmd.replace('"', '\\"')}]}}


def job_pids(root):
    """The jobs' pids, found by their command line."""
    pids = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if f.read() == f"sleep\0{SECONDS}\0".encode() and alive(int(name)):
                    pids.append(int(name))
        except (OSError, ValueError):
            pass
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def gone_soon(pids, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if not any(alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


def test_jobs_of_a_shell_that_exited_end_with_it(tmp_path, fake_model_server):
    root = shell_project(tmp_path / "p", fake_model_server)
    fake_model_server.script(call(JOBS + "; exit 0"), {"openai": {"content": "done"}})
    result = velk("run", "work", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "done" in result.stdout
    # The command ran, and its shell ended under it.
    results = [json.dumps(d) for _, k, d in stored(root) if k.startswith("tool_call")]
    assert any("shell session died unexpectedly" in r for r in results), results
    assert job_pids(root) == []


def test_jobs_end_when_velk_is_killed(tmp_path, fake_model_server):
    root = shell_project(tmp_path / "p", fake_model_server)
    fake_model_server.script(call(JOBS + "; sleep 300"), {"openai": {"content": "done"}})
    run = subprocess.Popen([PYTHON, "-m", "velk", "run", "work"], cwd=root, env=python_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 120
        while len(job_pids(root)) < 3 and time.monotonic() < deadline and run.poll() is None:
            time.sleep(0.05)
        pids = job_pids(root)
        assert len(pids) == 3
        assert all(alive(p) for p in pids)
    finally:
        os.kill(run.pid, signal.SIGKILL)
        run.wait()
    assert gone_soon(pids)



# Jobs a call leaves reading the shell's input, as the policy lets them run unasked.
READERS = ["read -r -u 10 x &", "while :; do read -r -u 10 -n1 x; done &"]


def test_jobs_reading_the_shells_input_change_nothing_that_runs(tmp_path, fake_model_server):
    # Each later call runs as the model asked, and comes back well within its limit.
    root = shell_project(tmp_path / "p", fake_model_server)
    commands = READERS + [f"echo ran {i}" for i in range(4)]
    fake_model_server.script(
        *[{"openai": {"content": None, "tool_calls": [
            {"id": f"c{i}", "name": "sh", "arguments": json.dumps({"cmd": command})}]}}
          for i, command in enumerate(commands)],
        {"openai": {"content": "done"}})
    started = time.monotonic()
    result = velk("run", "work", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert time.monotonic() - started < 25  # a call held back would take its 30 s limit
    events = stored(root)
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    asked = [json.loads(d["kind"]["data"]["arguments"])["cmd"] for _, k, d in events
             if k == "tool_call_requested"]
    results = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert verdicts == ["approved"] * len(commands), verdicts
    assert asked == commands, asked
    assert results[len(READERS):] == [f"ran {i}" for i in range(4)], results
