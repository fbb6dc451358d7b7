"""The `velk` command line as a user meets it: whole processes, their streams and exit statuses."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD, PYTHON, ROOT, killed_after, python_env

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


# ---- .env precedence, seen through the one placeholder the listing expands


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def description_shown(result):
    for line in result.stdout.splitlines():
        if "description" in line:
            return line.split(": ", 1)[1]
    return None


def test_dotenv_precedence_through_pipelines(tmp_path):
    project = tmp_path / "proj"
    here = tmp_path / "here"
    write(project / "pipelines" / "p.yml",
          "name: p\ndescription: ${env.VELK_T_DESC}\nsteps:\n  - id: a\n    agent: x\n    task: t\n")
    write(project / "project.yml", "name: proj\n")
    write(project / "agents" / "x.yml", "name: x\n")
    here.mkdir()

    def run(*args, env=None):
        full = python_env()
        full.pop("VELK_T_DESC", None)
        full.update(env or {})
        return subprocess.run([PYTHON, "-m", "velk", *args], cwd=here, env=full, capture_output=True,
                              text=True, timeout=60)

    # Only the current directory's file.
    write(here / ".env", "VELK_T_DESC=from-cwd\n")
    assert description_shown(run("pipelines", "-d", str(project))) == "from-cwd"
    # The --dir file wins over the current directory's.
    write(project / ".env", "# project settings\nexport VELK_T_DESC=\"from dir\"\n")
    assert description_shown(run("pipelines", "-d", str(project))) == "from dir"
    # The inherited environment wins over both.
    assert description_shown(run("pipelines", "-d", str(project), env={"VELK_T_DESC": "inherited"})) == \
        "inherited"
    # A malformed line ends that file; the other candidate is still read.
    write(project / ".env", "VELK_T_OTHER=1\nthis is not an entry\nVELK_T_DESC=never\n")
    assert description_shown(run("pipelines", "-d", str(project))) == "from-cwd"
    # With no value anywhere the file is skipped with the unresolved-variable text.
    (here / ".env").unlink()
    result = run("pipelines", "-d", str(project))
    assert result.returncode == 1
    assert "[skip]" in result.stderr and "unresolved template variable `${env.VELK_T_DESC}`" in result.stderr
    assert result.stderr.count("unresolved template variable") == 1, result.stderr


def test_help_and_usage_errors_read_no_dotenv(tmp_path):
    # A .env that would change what a command sees must not matter before dispatch: a usage error
    # exits 2 whatever the file holds, and the help page is the same.
    write(tmp_path / ".env", "VELK_T_X=1\n")
    assert velk("events", "--bogus", cwd=tmp_path).returncode == 2
    assert velk("--help", cwd=tmp_path).returncode == 0


# ---- init, pipelines and schema on a new project


def test_init_then_pipelines_and_events(tmp_path):
    project = tmp_path / "demo"
    project.mkdir()
    result = velk("init", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Initialized velk project 'demo'\n\n  project.yml ")
    assert result.stdout.endswith("Next: configure your LLM provider in project.yml, then run:\n"
                                  '  velk run main -i task="Say hello and tell me what you can do."\n')
    for name in ("agents", "pipelines", "tools", ".velk"):
        assert (project / name).is_dir()
    assert not (project / ".velk" / "events.db").exists()
    assert 'name: "demo"' in (project / "project.yml").read_text()

    listing = velk("pipelines", cwd=project)
    assert listing.returncode == 0, listing.stderr
    assert listing.stderr == ""
    assert "\x1b[1mmain\x1b[0m\n" in listing.stdout
    assert "  \x1b[2minputs\x1b[0m: [task]\n" in listing.stdout
    assert "    \x1b[2m·\x1b[0m process \x1b[2m(default)\x1b[0m\n" in listing.stdout

    # The project loads as a whole: events finds the project and reports the missing store.
    events = velk("events", cwd=project)
    assert events.returncode == 1
    assert events.stderr.startswith("error: no event store found at ")

    again = velk("init", cwd=project)
    assert again.returncode == 1
    assert again.stderr == "error: project.yml already exists — this directory is already a velk project\n"


def test_pipelines_shows_a_pipeline_files_control_characters_escaped(tmp_path):
    project = tmp_path / "p"
    project.mkdir()
    assert velk("init", cwd=project).returncode == 0
    # A retitle (OSC), a screen clear, a C1 control sequence introducer and a right-to-left
    # override in the name and the description, a line break in the description.
    (project / "pipelines" / "main.yml").write_text(
        'name: "main\\e]0;PWNED\\a"\n'
        'description: "clear\\e[2J c1\\x9b2J bidi\\u202eevil\\nsecond line"\n'
        "steps:\n  - id: process\n    agent: default\n    task: go\n")
    listing = velk("pipelines", cwd=project)
    out = listing.stdout
    assert "\x1b[1mmain\\x1b]0;PWNED\\x07\x1b[0m\n" in out, out
    assert "description\x1b[0m: clear\\x1b[2J c1\\u{009b}2J bidi\\u{202e}evil\nsecond line\n" in out, out
    for raw in ("\x1b]", "\x1b[2J", "\x07", "\u009b", "\u202e"):
        assert raw not in out, (raw, out)


def test_init_keeps_existing_files_and_quotes_the_name(tmp_path):
    (tmp_path / "agents").mkdir()
    mine = "name: default\ndescription: mine\ntools: []\n"
    (tmp_path / "agents" / "default.yml").write_text(mine)
    name = 'a "quoted" name: with # and ${env.HOME} \\ too'
    result = velk("init", "--name", name, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "kept existing agents/default.yml (not replaced)\n"
    assert (tmp_path / "agents" / "default.yml").read_text() == mine
    import yaml
    project = yaml.safe_load((tmp_path / "project.yml").read_text())
    assert project["name"] == name
    # The whole project loads with that name (events loads it to find the store).
    loaded = velk("events", cwd=tmp_path)
    assert loaded.stderr.startswith("error: no event store found at "), loaded.stderr


def test_init_refusals(tmp_path):
    unknown = velk("init", "--example", "Research", cwd=tmp_path)
    assert (unknown.returncode, unknown.stderr) == (
        1, "error: unknown example 'Research'. Available: research, mcp, telegram\n")
    assert list(tmp_path.iterdir()) == []
    (tmp_path / "tools").write_text("a file where a directory belongs")
    blocked = velk("init", cwd=tmp_path)
    assert blocked.returncode == 1
    assert blocked.stderr.startswith(f"error: cannot write {tmp_path}/tools/web_search.yml: ")
    assert (tmp_path / "project.yml").exists()


def test_schema(tmp_path):
    one = velk("schema", "pipeline", cwd=tmp_path)
    assert one.returncode == 0
    assert one.stdout.startswith("{\n  \"$schema\"") and one.stdout.endswith("}\n")
    import json
    everything = velk("schema", "tool", "--all", cwd=tmp_path)
    assert list(json.loads(everything.stdout)) == ["agent", "pipeline", "project", "tool"]
    assert velk("schema", cwd=tmp_path).stderr == \
        "error: specify a config kind (project, agent, pipeline, tool), or use --all\n"


# ---- verify and events as processes


def make_store(directory, streams=("a", "b", "c"), per_stream=3):
    import _velk_core
    (directory / ".velk").mkdir(parents=True, exist_ok=True)
    store = _velk_core.EventStore(str(directory / ".velk" / "events.db"))
    for stream in streams:
        for _ in range(per_stream):
            store.append(_velk_core.Event(stream, {"type": "WorkflowStarted",
                                                    "data": {"user_message": "task", "node_count": 1}}, "test"))
    return directory / ".velk" / "events.db"


def test_verify_reports_a_tampered_row(tmp_path):
    import sqlite3
    path = make_store(tmp_path)
    ok = velk("verify", cwd=tmp_path)
    assert (ok.returncode, ok.stdout) == (0, "  a: 3/3 events OK\n  b: 3/3 events OK\n  c: 3/3 events OK\n\n"
                                             "All 3 stream(s) verified successfully.\n")
    with sqlite3.connect(path) as connection:
        connection.execute("UPDATE events SET data = replace(data, 'task', 'tusk') "
                           "WHERE stream_id = 'b' AND sequence = 2")
    broken = velk("verify", "-d", str(tmp_path), cwd="/")
    assert broken.returncode == 1
    lines = broken.stdout.splitlines()
    assert lines[0] == "  a: 3/3 events OK"
    assert lines[1].startswith("  b: FAILED — broken chain: Hash chain broken at event ")
    assert lines[2:] == ["  c: 3/3 events OK", ""]
    assert broken.stderr == "error: hash chain verification failed for one or more streams\n"


def test_observe_without_a_terminal_says_so_once_the_store_is_there(tmp_path):
    # Without a store, that is what is wrong first, terminal or not.
    for name, with_store, message in (
            ("no store", False, f"error: no event store found at {tmp_path / 'none' / '.velk' / 'events.db'}. "
                                "Run a pipeline first or check --dir.\n"),
            ("a store", True, "error: velk observe needs an interactive terminal\n")):
        folder = tmp_path / ("some" if with_store else "none")
        folder.mkdir()
        if with_store:
            make_store(folder)
        result = velk("observe", cwd=folder, input="")
        assert (result.returncode, result.stderr) == (1, message), name


def test_raw_events_into_a_closed_pipe_end_quietly(tmp_path):
    make_store(tmp_path, streams=("s",), per_stream=400)
    env = python_env()
    velk_process = subprocess.Popen([PYTHON, "-m", "velk", "events", "--raw", "-l", "400"], cwd=tmp_path, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with killed_after(velk_process):
        first = velk_process.stdout.readline()
    velk_process.stdout.close()  # the reader goes away after one line, as `| head -1` does
    _, err = velk_process.communicate(timeout=60)
    assert first.startswith(b'{"id":')
    assert velk_process.returncode == 0
    assert err == b""


def test_help_offers_only_what_the_commands_accept(tmp_path):
    for command in ("run", "serve", "resume"):
        shown = subprocess.run([PYTHON, "-m", "velk", command, "--help"], env=python_env(),
                               capture_output=True, text=True, timeout=60)
        assert shown.returncode == 0, shown.stderr
        assert "--approval <APPROVAL>" in shown.stdout and "[possible values: terminal]" in shown.stdout
        assert "webhook" not in shown.stdout, shown.stdout
        assert "--callback-url <CALLBACK_URL>" in shown.stdout and "it has no effect" in shown.stdout
