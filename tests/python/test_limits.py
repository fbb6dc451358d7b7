"""Limits on what comes from outside, as whole processes: a model call ends at its deadline and
refuses a huge reply, an input refuses a huge file without reading it, an MCP result is cut, and
an MCP server that did not start (or offers nothing) is reported by `run`, `resume` and `serve`; a
shell command holds at most the session's data limit."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import FIXTURES, PYTHON, killed_after, model_calls, python_env, stored

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")
MIB = 1 << 20


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_project(root, server, agent_extra="", project_extra="", tools="[]"):
    write(root / "project.yml", f"""name: limits
llm:
  provider: openai
  base_url: "{server.url}/v1"
  model: scripted
  api_key: test-key
{project_extra}""")
    write(root / "agents" / "writer.yml", f"name: writer\ntools: {tools}\n{agent_extra}")
    write(root / "pipelines" / "plain.yml", "name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    return root


def velk_command(*args):
    return [PYTHON, "-m", "velk", *args]


def velk(*args, cwd, timeout=120):
    return subprocess.run(velk_command(*args), cwd=cwd, env=python_env(), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def measured(*args, cwd, timeout=300):
    """Runs velk under a fresh interpreter that reports the peak memory of its only child:
    (completed process, peak resident size in MiB)."""
    probe = ("import json, resource, subprocess, sys\n"
             "r = subprocess.run(sys.argv[1:], capture_output=True, text=True, stdin=subprocess.DEVNULL)\n"
             "print(json.dumps([r.returncode, r.stdout, r.stderr,"
             " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))\n")
    done = subprocess.run([PYTHON, "-c", probe, *velk_command(*args)], cwd=cwd, env=python_env(),
                          capture_output=True, text=True, timeout=timeout)
    code, out, err, peak_kib = json.loads(done.stdout)
    return subprocess.CompletedProcess(args, code, out, err), peak_kib / 1024


def wait_for_model_call(server, child, limit=60):
    deadline = time.monotonic() + limit
    while not model_calls(server):
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the run never called the model"
        time.sleep(0.05)


# ---- model calls: a deadline for the whole request, and a cap on the reply

AGENT_LIMIT = "model request timed out after 2s (set by `timeout_secs` of agent `writer`)"
DEFAULT_LIMIT = "model request timed out after 2s (set by `defaults.timeout_secs` in project.yml)"


@pytest.mark.parametrize("reply, agent_extra, project_extra, text", [
    ({"hang": True}, "timeout_secs: 2\n", "", AGENT_LIMIT),
    ({"openai": {"content": "far too slow"}, "dribble": 0.5}, "timeout_secs: 2\n", "", AGENT_LIMIT),
    ({"hang": True}, "", "defaults:\n  timeout_secs: 2\n", DEFAULT_LIMIT),
], ids=["silent", "dribbling", "project default"])
def test_a_model_call_ends_at_its_deadline_and_names_the_setting(tmp_path, fake_model_server, reply,
                                                                 agent_extra, project_extra, text):
    root = make_project(tmp_path / "p", fake_model_server, agent_extra, project_extra)
    fake_model_server.script(reply)
    child = subprocess.Popen(velk_command("run", "plain"), cwd=root, env=python_env(), text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_model_call(fake_model_server, child)
        asked = time.monotonic()
        out, err = child.communicate(timeout=60)
        took = time.monotonic() - asked
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 1
    assert took < 5.0, took
    assert err == f"error: [only] LLM call failed: HTTP request failed: {text}\n", out + err
    failed = [d for _, k, d in stored(root) if k == "pipeline_completed"]
    assert text in json.dumps(failed, ensure_ascii=False)


def test_a_reply_over_32_mib_fails_the_step_without_being_kept(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", fake_model_server)
    fake_model_server.script({"openai": {"content": "", "pad": 40_000_000}})
    result, peak = measured("run", "plain", cwd=root)
    assert result.returncode == 1
    assert result.stderr == ("error: [only] LLM call failed: HTTP request failed: model reply exceeds "
                             "the 32 MiB limit\n"), result.stdout + result.stderr
    assert not [k for _, k, _ in stored(root) if k == "llm_call_completed"]
    assert os.path.getsize(root / ".velk" / "events.db") < 4 * MIB
    assert peak < 300, peak


def test_stopping_ends_a_dribbling_call_at_once(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", fake_model_server, "timeout_secs: 600\n")
    fake_model_server.script({"openai": {"content": "slow"}, "dribble": 0.5})
    child = subprocess.Popen(velk_command("run", "plain"), cwd=root, env=python_env(), text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_model_call(fake_model_server, child)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode != 0
    assert took < 5.0, took


# ---- inputs: a file over `max_bytes` is refused without being read

@pytest.mark.parametrize("size, setting, refused_at", [
    (500_000_000, "", 16 * MIB),
    (2000, "    max_bytes: 1000\n", 1000),
    (500, "    max_bytes: 1000\n", None),
], ids=["500 MB against the default", "over its own limit", "within its limit"])
def test_file_read_refuses_a_file_over_its_limit(tmp_path, fake_model_server, size, setting, refused_at):
    root = make_project(tmp_path / "p", fake_model_server, project_extra=f"""connectors:
  - type: file_read
    name: notes
    path: notes.txt
    mode: whole
{setting}""")
    with open(root / "notes.txt", "wb") as f:
        f.truncate(size)  # sparse: no disk is filled
    if refused_at is None:
        # Read and started: the service comes up, and stops in order.
        service = subprocess.Popen(velk_command("serve", "plain"), cwd=root, env=python_env(),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        assert "listening" in service.stdout.readline()
        service.send_signal(signal.SIGINT)
        _, err = service.communicate(timeout=60)
        assert service.returncode == 0 and "notes" not in err, err
        return
    # A connector that cannot start ends the service before it serves anything.
    result, peak = measured("serve", "plain", cwd=root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (
        f"error: connector 'notes' (type 'file_read') did not start: invalid configuration: "
        f"file_read 'notes': cannot read {root / 'notes.txt'}: the file is larger than {refused_at} "
        f"bytes (the `max_bytes` setting of the connector)\n")
    assert result.stdout == ""
    assert [k for _, k, _ in stored(root) if k == "user_message_received"] == []
    assert peak < 200, peak


# ---- shell commands: every process of a session is held to the session's data limit (2 GiB)

def test_a_shell_command_cannot_take_more_memory_than_the_session_allows(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", fake_model_server, tools="[execute_shell_command]",
                        project_extra='policy: {enabled: true, allow: ["*"]}\n')
    grab = f"{PYTHON} -c 'b = bytearray(3 << 30); print(\"took\", len(b))' 2>&1; echo \"status $?\""
    fake_model_server.script(
        {"openai": {"content": None, "tool_calls": [
            {"id": "c1", "name": "execute_shell_command", "arguments": json.dumps({"command": grab})}]}},
        {"openai": {"content": "done"}})
    result, peak = measured("run", "plain", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    [shown] = [d["kind"]["data"]["result"] for _, k, d in stored(root) if k == "tool_call_completed"]
    # The allocation is refused inside the session, which goes on with the rest of the command.
    assert "MemoryError" in shown and "took" not in shown and "status 1" in shown, shown
    assert peak < 300, peak


# ---- MCP: a huge result is cut, a server that did not start or offers nothing is reported

def mcp_project(tmp_path, server, servers, tools):
    return make_project(tmp_path / "p", server, tools=tools, project_extra="mcp_servers:\n" + servers)


def helper_server(extra=""):
    return f"""  - name: helper
    command: ["{PYTHON}", "{FAKE_MCP}"]
{extra}"""


def test_an_mcp_result_of_50_mb_is_cut_like_other_tool_output(tmp_path, fake_model_server):
    servers = helper_server('    allow: [big]\n    env: {FAKE_MCP_TOOLS: \'[{"name": "big"}]\'}\n')
    root = mcp_project(tmp_path, fake_model_server, servers, "[mcp__helper__big]")
    fake_model_server.script(
        {"openai": {"content": None, "tool_calls": [
            {"id": "c1", "name": "mcp__helper__big", "arguments": json.dumps({"bytes": 50_000_000})}]}},
        {"openai": {"content": "read it"}})
    result, peak = measured("run", "plain", cwd=root)
    assert result.returncode == 0, result.stdout + result.stderr
    completed = [d for _, k, d in stored(root) if k == "tool_call_completed"]
    assert len(completed) == 1
    text = json.dumps(completed[0])
    assert "x" * 100000 + "...\\n[truncated at 100000 chars]" in text
    assert len(text) < 200000
    # The next model call got the cut result, and nothing failed at the context's hard cap.
    assert len(model_calls(fake_model_server)) == 2
    assert "[truncated at 100000 chars]" in model_calls(fake_model_server)[1]["body"]
    assert peak < 1024, peak


MISSING = "/nonexistent/velk-no-such-mcp-server"
GHOST = f"""  - name: ghost
    command: ["{MISSING}"]
    allow: [echo]
"""
GHOST_WARNINGS = [
    f"warning: mcp server 'ghost' did not start: spawn_failed: cannot start `{MISSING}`: No such file or "
    "directory; its tools are missing\n",
    "warning: agent `writer` lists tool `mcp__ghost__echo`, but mcp server 'ghost' did not start: the "
    "tool is missing\n",
]
UNFILTERED_WARNING = (
    "warning: mcp server 'helper' offers no tools: neither `allow` nor `deny` is set, so the 4 it lists "
    "(echo, env, pid, sleep) are withheld; name the ones to offer under `allow`, or set `deny: []` to "
    "offer them all\n")


def serve_stderr(root):
    """The standard error of `velk serve plain` up to its banner, then stops it."""
    child = subprocess.Popen(velk_command("serve", "plain"), cwd=root, env=python_env(), text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
    try:
        with killed_after(child):
            banner = child.stdout.readline()
        assert banner, child.communicate()
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    return err


def command_stderr(command, root, server):
    server.script({"openai": {"content": "done"}, "repeat": True})
    if command == "serve":
        return serve_stderr(root)
    first = velk("run", "plain", cwd=root)
    if command == "run":
        return first.stderr
    parent = next(s for s, k, _ in stored(root) if k == "pipeline_requested")
    resumed = velk("resume", parent, "--from-step", "only", cwd=root)
    assert resumed.returncode == 0, resumed.stderr
    return resumed.stderr


@pytest.mark.parametrize("command", ["run", "resume", "serve"])
@pytest.mark.parametrize("servers, tools, expected", [
    (GHOST, "[mcp__ghost__echo]", GHOST_WARNINGS),
    (helper_server(), "[]", [UNFILTERED_WARNING]),
    (helper_server("    allow: [echo]\n"), "[mcp__helper__echo]", []),
], ids=["missing command", "neither allow nor deny", "all well"])
def test_mcp_start_problems_are_told_on_standard_error(tmp_path, fake_model_server, command, servers, tools,
                                                       expected):
    root = mcp_project(tmp_path, fake_model_server, servers, tools)
    err = command_stderr(command, root, fake_model_server)
    warnings = [line + "\n" for line in err.splitlines() if line.startswith("warning: ")]
    assert warnings == expected, err
