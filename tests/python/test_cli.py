"""The `velk` command line as a user meets it: whole processes, their streams and exit statuses."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD, PYTHON, ROOT, python_env

VELK_HELP_FIRST_LINE = ("Event-sourced agent engine with boundary contracts, hash-chain audit, and "
                        "declarative pipelines\n")


def velk(*args, cwd, env=None, timeout=60, input=None):
    """Runs `python -m velk ARGS` in `cwd`; returns the completed process (text streams)."""
    full_env = python_env()
    if env:
        full_env.update(env)
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=full_env, capture_output=True,
                          text=True, timeout=timeout, input=input)


@pytest.mark.parametrize("args, status, stream, starts", [
    ((), 2, "stderr", VELK_HELP_FIRST_LINE),
    (("-V",), 0, "stdout", "velk 0.5.0\n"),
    (("--version",), 0, "stdout", "velk 0.5.0\n"),
    (("run", "--version"), 2, "stderr", "error: unexpected argument '--version' found"),
    (("help", "run"), 0, "stdout", "Run a pipeline\n"),
    (("mcp",), 2, "stderr", "MCP server utilities (probe a server, inspect tools)\n"),
    (("frobnicate",), 2, "stderr", "error: unrecognized subcommand 'frobnicate'"),
    (("events", "--limit", "-7"), 2, "stderr", "error: "),
    (("events",), 1, "stderr", "error: no event store found at "),
])
def test_exit_matrix(tmp_path, args, status, stream, starts):
    result = velk(*args, cwd=tmp_path)
    assert result.returncode == status, result
    text = getattr(result, stream)
    other = result.stderr if stream == "stdout" else result.stdout
    assert text.startswith(starts), text
    assert other == ""


def test_a_failing_command_writes_one_error_line_and_python_does_not_go_on(tmp_path):
    code = ("import _velk_core, sys\n"
            "_velk_core.cli_main(['velk', 'events'])\n"
            "print('after')\n")
    result = subprocess.run([PYTHON, "-c", code], cwd=tmp_path, env=python_env(), capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 1
    assert result.stdout == ""
    store = os.path.join(str(tmp_path), ".velk", "events.db")
    assert result.stderr == f"error: no event store found at {store}. Run a pipeline first or check --dir.\n"
    assert not os.path.exists(os.path.join(tmp_path, ".velk"))


def test_a_successful_command_returns_to_python_and_output_keeps_its_order(tmp_path):
    code = ("import _velk_core, threading\n"
            "print('before', flush=False)\n"
            "r = _velk_core.cli_main(('velk', 'schema', 'tool'))\n"
            "print('after', r, threading.active_count())\n")
    result = subprocess.run([PYTHON, "-c", code], cwd=tmp_path, env=python_env(), capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("before\n{\n")
    assert result.stdout.endswith("}\nafter None 1\n")


@pytest.mark.parametrize("call, message", [
    ("_velk_core.cli_main('velk init')", "argument 'args': "),
    ("_velk_core.cli_main(42)", "argument 'args': "),
    ("_velk_core.cli_main(['velk', 3])", "argument 'args': "),
    ("_velk_core.cli_main()", "cli_main()"),
    ("_velk_core.cli_main(['velk'], extra=1)", "cli_main()"),
])
def test_cli_main_refuses_what_is_not_a_list_of_texts(call, message):
    import _velk_core  # noqa: F401  (imported in-process: these calls never reach the parser)
    with pytest.raises(TypeError) as error:
        eval(call, {"_velk_core": _velk_core})
    assert message in str(error.value)


def test_cli_main_takes_the_keyword_and_a_tuple(tmp_path):
    code = ("import _velk_core\n"
            "_velk_core.cli_main(args=('velk', '-V'))\n")
    result = subprocess.run([PYTHON, "-c", code], cwd=tmp_path, env=python_env(), capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "velk 0.5.0\n")


def test_module_lists_cli_main_last():
    import _velk_core
    assert _velk_core.__all__[-1] == "cli_main"
    assert _velk_core.cli_main.__module__ == "_velk_core"
    assert _velk_core.cli_main.__text_signature__ == "(args)"


def test_wrapper_script_runs_from_the_build_tree(tmp_path):
    env = dict(os.environ, VELK_BUILD_DIR=BUILD)
    result = subprocess.run([os.path.join(ROOT, "scripts", "velk"), "--version"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "velk 0.5.0\n")
