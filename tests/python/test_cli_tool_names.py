"""Every line `velk events` prints about a tool call names the tool as the agent lists it: a shell
tool (whose intention is the built-in it runs as), a declarative HTTP tool, a Python tool and an
MCP tool, in a whole run against the scripted model."""
import json
import os
import re
import subprocess
import sys

from conftest import FIXTURES, PYTHON, python_env, scripted_llm, tool_call, velk, write

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def call(tool, **arguments):
    return tool_call(tool, arguments, call_id=f"c-{tool}")


def test_each_line_about_a_call_names_its_tool(tmp_path, fake_model_server, tmux):
    root = tmp_path / "p"
    write(root / "project.yml", f"""name: named
{scripted_llm(fake_model_server)}mcp_servers:
  - name: fake
    command: ["{sys.executable}", "{FAKE_MCP}"]
    allow: [echo]
""")
    write(root / "tools" / "greet.yml", "name: greet\ndescription: greets\nparameters: {type: object, "
          "properties: {who: {type: string}}}\nimplementation: {kind: shell, command_template: "
          "'echo hello ${args.who}'}\n")
    write(root / "tools" / "ping.yml", "name: ping\ndescription: pings\nparameters: {type: object}\n"
          "implementation: {kind: http, method: GET, url: 'http://127.0.0.1:9/'}\n")
    write(root / "tools" / "mark.py", "def mark(note: str):\n    return 'marked ' + note\n\n\n"
          "mark._velk_tool = True\n")
    write(root / "agents" / "a.yml", "name: a\ntools: [greet, ping, mark, mcp__fake__echo]\nmax_iterations: 6\n")
    write(root / "pipelines" / "p.yml", "name: p\nsteps:\n  - id: only\n    agent: a\n    task: go\n")
    fake_model_server.script(call("greet", who="owl"), call("ping"), call("mark", note="x"),
                             call("mcp__fake__echo", text="hi"), {"openai": {"content": "done"}})
    ran = velk("run", "p", cwd=root)
    assert ran.returncode == 0, ran.stderr
    listing = ANSI.sub("", velk("events", "--limit", "500", cwd=root).stdout)
    lines = [line.strip() for line in listing.splitlines()]
    for tool in ("greet", "ping", "mark", "mcp__fake__echo"):
        # The request, its intention, the verdict and the result each name the tool.
        assert any(line.startswith(f"{tool} {{") for line in lines), (tool, listing)
        assert any(line.startswith(f"{tool} (") and ":" not in line for line in lines), (tool, listing)
        assert any(line.startswith(f"{tool} (") and line.endswith(("approved", "requires_approval"))
                   or line.startswith(f"{tool} (") and ": requires_approval: " in line for line in lines), \
            (tool, listing)
        assert any(re.match(rf"{re.escape(tool)} \d+ms ", line) for line in lines), (tool, listing)
    assert any(line.startswith("greet (execute_shell_command): requires_approval") for line in lines), listing
    # The shell command waits for a human; the approval line names the tool too.
    assert any(line.startswith("terminal: tool greet: tool 'greet': Shell command requires approval")
               for line in lines), listing
    # No intention line without its tool.
    assert "call_custom_tool" not in [line for line in lines], listing

    # The run's own stream holds the intentions and verdicts without the requests: they name
    # their tool too, in the listing of that stream and in the observer's events panel.
    run = json.loads(velk("runs", "--raw", cwd=root).stdout.splitlines()[0])["stream_id"]
    listing = ANSI.sub("", velk("events", "-s", run, cwd=root).stdout)
    lines = [line.strip() for line in listing.splitlines()]
    for tool in ("ping", "mark", "mcp__fake__echo"):
        assert f"{tool} (call_custom_tool)" in lines, (tool, listing)
        assert f"{tool} (call_custom_tool): approved" in lines, (tool, listing)
    assert not any(line.startswith("call_custom_tool") for line in lines), listing
    session = tmux(f"{PYTHON} -m velk observe", root, height=150)
    session.wait_for("q quit  Tab cycle")
    for tool in ("ping", "mark", "mcp__fake__echo"):
        session.wait_for(f"{tool} (call_custom_tool): approved")
    assert "  call_custom_tool" not in session.screen(), session.screen()
    session.keys("q")
    session.wait_for("EXIT=0")


def test_an_unknown_tool_beside_python_tools_is_named_with_the_nearest_name(tmp_path):
    root = tmp_path / "p"
    write(root / "project.yml", "name: typo\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', "
          "api_key: k}\n")
    write(root / "tools" / "mark.py", "def mark(note: str):\n    return note\n\n\nmark._velk_tool = True\n")
    write(root / "agents" / "a.yml", "name: a\ntools: [mark, mrak]\n")
    write(root / "pipelines" / "p.yml", "name: p\nsteps:\n  - id: only\n    agent: a\n    task: go\n")
    expected = ("validation error in agents/a.yml: agent `a` references unknown tool `mrak`; did you mean "
                "`mark`?")
    listed = velk("pipelines", cwd=root)
    assert listed.returncode == 1, listed.stderr
    assert f"error: {expected}" in listed.stderr, listed.stderr
    assert "unknown tool `mark`" not in listed.stderr, listed.stderr
    ran = velk("run", "p", cwd=root)
    assert ran.returncode == 1, ran.stderr
    assert expected in ran.stderr, ran.stderr
    write(root / "agents" / "a.yml", "name: a\ntools: [mark]\n")
    listed = velk("pipelines", cwd=root)
    assert listed.returncode == 0, listed.stderr


def test_a_denial_and_a_server_that_did_not_start_leave_the_run_successful(tmp_path, fake_model_server):
    """What docs/project.md says: a human's denial is the call's result, not a failure, and a
    listed tool of an MCP server that did not start is missing, on record and warned about."""
    root = tmp_path / "p"
    write(root / "project.yml", f"""name: denied
{scripted_llm(fake_model_server)}mcp_servers:
  - name: ghost
    command: ["/nonexistent/velk-no-such-mcp-server"]
    allow: [echo]
""")
    write(root / "tools" / "greet.yml", "name: greet\ndescription: greets\nparameters: {type: object}\n"
          "requires_approval: true\nimplementation: {kind: shell, command_template: 'echo hello'}\n")
    write(root / "agents" / "a.yml", "name: a\ntools: [greet, mcp__ghost__echo]\nmax_iterations: 3\n")
    write(root / "pipelines" / "p.yml", "name: p\nsteps:\n  - id: only\n    agent: a\n    task: go\n")
    fake_model_server.script(call("greet"), {"openai": {"content": "done without it"}})
    ran = subprocess.run([PYTHON, "-m", "velk", "run", "p"], cwd=root, env=python_env(), capture_output=True,
                         text=True, timeout=120, input="n\n")
    assert ran.returncode == 0, ran.stderr
    assert "Pipeline completed successfully." in ran.stdout
    assert "lists tool `mcp__ghost__echo`, but mcp server 'ghost' did not start" in ran.stderr
    listing = ANSI.sub("", velk("events", "--limit", "500", cwd=root).stdout)
    assert any(line.strip().startswith("greet ") and line.strip().endswith("ms [rejected by human]")
               for line in listing.splitlines()), listing
    assert "ghost — spawn_failed" in listing, listing
    # The model got the refusal as the call's result and was not offered the missing tool.
    bodies = [c["body"] for c in fake_model_server.requests() if c["path"].endswith("/chat/completions")]
    assert "[rejected by human]" in bodies[-1]
    assert "mcp__ghost__echo" not in bodies[0]
