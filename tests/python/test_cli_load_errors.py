"""Mistakes in the project files that `velk` names when the project loads, before any run: the
key, the value and the file."""
import subprocess

import pytest

from conftest import PYTHON, model_calls, python_env, write


def velk(*args, cwd, env=None):
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=env or python_env(),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def make_project(root, base_url):
    write(root / "project.yml", f"""name: loads
llm:
  provider: openai
  base_url: "{base_url}"
  model: scripted
  api_key: test-key
""")
    write(root / "agents" / "writer.yml", "name: writer\ndescription: writes\ntools: []\n")
    write(root / "pipelines" / "plain.yml", "name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    return root


@pytest.mark.parametrize("base_url", ["htp://127.0.0.1:1/v1", "127.0.0.1:18431/v1", "http:///v1",
                                      "https://user@/v1", "", "localhost"])
def test_a_model_address_without_scheme_or_host_is_refused_at_load(tmp_path, fake_model_server, base_url):
    root = make_project(tmp_path / "p", base_url)
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 1
    assert result.stderr == (
        f"error: validation error in project.yml: `llm.base_url` is \"{base_url}\": "
        "a model address needs http:// or https:// and a host (for example \"http://127.0.0.1:8080/v1\")\n")
    assert result.stdout == ""
    assert not (root / ".velk").exists()
    assert model_calls(fake_model_server) == []


@pytest.mark.parametrize("base_url", ["HTTP://127.0.0.1:1/v1", "https://user:pw@example.test:8443/v1?x=1",
                                      "http://[::1]:8080/v1", "${env.VELK_TEST_UNSET_URL}"])
def test_usable_model_addresses_load(tmp_path, base_url):
    root = make_project(tmp_path / "p", base_url)
    # The project loads; the dry run then stops only because no run was ever recorded.
    result = velk("resume", "pipeline-plain-x", "--from-step", "only", "--dry-run", cwd=root)
    assert "Cannot dry-run resume." in result.stderr, result.stderr


def test_a_python_tool_named_like_a_yaml_tool_names_both_files(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    write(root / "tools" / "status.yml", """name: status
description: shows the status
parameters: {type: object}
implementation:
  kind: shell
  command_template: "git status"
""")
    write(root / "tools" / "extra.py", "def status() -> str:\n    return 'ok'\n\n\nstatus._velk_tool = True\n")
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 1
    assert (f"python tool 'status' (from {root / 'tools' / 'extra.py'}) collides with an existing tool: "
            f"the declarative tool of the same name from {root / 'tools' / 'status.yml'}") in result.stderr, result.stderr


@pytest.mark.parametrize("command", [["run", "plain"], ["events"], ["runs"],
                                     ["resume", "pipeline-plain-x", "--from-step", "only", "--dry-run"]])
def test_an_unset_variable_is_warned_about_once(tmp_path, fake_model_server, command):
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    with open(root / "project.yml", "a") as f:
        f.write('variables:\n  region: "${env.VELK_TEST_UNSET_REGION}"\n')
    fake_model_server.script({"openai": {"content": "done"}})
    velk("run", "plain", cwd=root)  # so that the store exists for the readers
    result = velk(*command, cwd=root)
    assert result.stderr.count("VELK_TEST_UNSET_REGION") == 1, result.stderr


def test_serve_warns_about_an_unset_variable_once(tmp_path, fake_model_server):
    import signal
    import time
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    with open(root / "project.yml", "a") as f:
        f.write('variables:\n  region: "${env.VELK_TEST_UNSET_REGION}"\n')
    service = subprocess.Popen([PYTHON, "-m", "velk", "serve", "plain"], cwd=root, env=python_env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        deadline = time.monotonic() + 60
        while "press Ctrl+C to stop" not in service.stdout.readline():
            assert time.monotonic() < deadline and service.poll() is None
        service.send_signal(signal.SIGTERM)
        _, err = service.communicate(timeout=60)
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
    assert err.count("VELK_TEST_UNSET_REGION") == 1, err


@pytest.mark.parametrize("llm", ['  base_url: "127.0.0.1:1/v1"\n  model: scripted\n',
                                 '  base_url: "http://127.0.0.1:1/v1"\n  modle: scripted\n'])
def test_read_commands_read_the_store_whatever_the_model_section_holds(tmp_path, fake_model_server, llm):
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    fake_model_server.script({"openai": {"content": "done"}})
    assert velk("run", "plain", cwd=root).returncode == 0
    write(root / "project.yml", "name: loads\nllm:\n  provider: openai\n" + llm + "  api_key: k\n")
    for command in (["events"], ["verify"], ["runs"]):
        result = velk(*command, cwd=root)
        assert result.returncode == 0, (command, result.stderr)
        assert "failed to load project" not in result.stderr, (command, result.stderr)
    assert "pipeline-plain-" in velk("runs", cwd=root).stdout
    # The commands that call a model still refuse it, and so does the project check.
    for command in (["run", "plain"], ["pipelines"]):
        result = velk(*command, cwd=root)
        assert result.returncode == 1, (command, result.stderr)
        assert ("llm.base_url" in result.stderr) or ("missing field `model`" in result.stderr and "modle" in result.stderr), result.stderr


def test_a_model_error_names_the_address_and_cuts_the_page(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    page = "<!DOCTYPE HTML>\n<html><body>\n" + "<p>Not Implemented</p>\n" * 200
    fake_model_server.script({"status": 501, "body": page})
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 1
    line = next(line for line in result.stderr.splitlines() if "LLM call failed" in line)
    assert (f"API error (status 501) from POST {fake_model_server.url}/v1/chat/completions "
            f"(`llm.base_url`: {fake_model_server.url}/v1): <!DOCTYPE HTML> <html><body> <p>") in line, line
    assert "more bytes not shown]" in line and len(line) < 700, line
    assert "test-key" not in result.stderr


def test_a_hostile_model_error_reaches_the_terminal_escaped(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", f"{fake_model_server.url}/v1")
    fake_model_server.script({"status": 500, "body": "t\x1b]0;PWNED\x07\x1b[2J\u202e\u009b2J\rover"})
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 1
    for raw in ("\x1b", "\x07", "\u202e", "\u009b", "\r"):
        assert raw not in result.stderr + result.stdout, (raw, result.stderr)
    assert "t\\x1b]0;PWNED\\x07\\x1b[2J\\u{202e}\\u{009b}2J over" in result.stderr, result.stderr
