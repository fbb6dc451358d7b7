"""`velk run` and `velk resume` as whole processes against the scripted model server: what they
print, what they record, what they refuse, and that they leave nothing running behind."""
import os
import subprocess

import pytest

from conftest import FIXTURES, PYTHON, model_calls, python_env, stored

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")


def velk(*args, cwd, timeout=120):
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=python_env(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_project(root, server, extra=""):
    """Two steps, `draft` then `polish`; `polish` is the output. Plus a pipeline without a
    description and one whose agent may loop only once."""
    write(root / "project.yml", f"""name: runs
llm:
  provider: openai
  base_url: "{server.url}/v1"
  model: scripted
  api_key: test-key
{extra}""")
    write(root / "agents" / "writer.yml", "name: writer\ndescription: writes\ntools: []\n")
    write(root / "agents" / "looper.yml", "name: looper\ndescription: loops\ntools: []\nmax_iterations: 1\n")
    write(root / "pipelines" / "two.yml", """name: two
description: "Draft, then polish"
inputs:
  - name: topic
steps:
  - id: draft
    agent: writer
    task: "Draft about ${inputs.topic}"
  - id: polish
    agent: writer
    task: "Polish"
    depends_on: [draft]
output:
  step: polish
""")
    write(root / "pipelines" / "plain.yml", "name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    write(root / "pipelines" / "loop.yml", "name: loop\nsteps:\n  - id: spin\n    agent: looper\n    task: spin\n")
    return root


@pytest.fixture
def project(tmp_path, fake_model_server):
    return make_project(tmp_path / "p", fake_model_server)


def test_a_run_prints_its_progress_outcome_and_final_output(project, fake_model_server):
    fake_model_server.script({"openai": {"content": "a rough draft"}}, {"openai": {"content": "the polished text"}})
    result = velk("run", "two", "-i", "topic=bees", "-i", "topic=wasps", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Pipeline: two\n  Draft, then polish\n\n")
    assert "Execution plan: 2 steps, 2 levels" in result.stdout
    assert result.stdout.endswith("---\nPipeline completed successfully.\n\nFinal output:\nthe polished text\n")
    assert result.stderr == ""
    # The later --input won, and the run is on record with an intact chain.
    assert "Draft about wasps" in model_calls(fake_model_server)[0]["body"]
    kinds = [k for _, k, _ in stored(project)]
    assert kinds[0] == "pipeline_requested" and "pipeline_completed" in kinds
    verified = velk("verify", cwd=project)
    assert verified.returncode == 0 and "All 3 stream(s) verified successfully." in verified.stdout, verified


@pytest.mark.parametrize("inputs, message", [
    ([], "missing required input `topic` for pipeline `brief`"),
    (["-i", "tone=dry"], "missing required input `topic` for pipeline `brief`"),
    (["-i", "topc=x"], "unknown input `topc` for pipeline `brief` (did you mean `topic`?)"),
    (["-i", "topic=x", "-i", "colour=red"], "unknown input `colour` for pipeline `brief`"),
])
def test_inputs_that_do_not_fit_the_pipeline_are_usage_errors(project, fake_model_server, inputs, message):
    write(project / "pipelines" / "brief.yml", """name: brief
inputs:
  - name: topic
    required: true
  - name: tone
steps:
  - id: only
    agent: writer
    task: "Brief on ${inputs.topic}"
""")
    result = velk("run", "brief", *inputs, cwd=project)
    assert result.returncode == 2, result
    assert result.stdout == ""
    assert result.stderr == (f"error: {message}; declared inputs: topic (required), tone\n\n"
                             "For more information, try '--help'.\n")
    assert model_calls(fake_model_server) == []
    assert not (project / ".velk").exists()


@pytest.mark.parametrize("provider", ["openai", "anthropic", "ollama"])
def test_an_unset_key_in_the_llm_section_stops_model_commands_only(tmp_path, fake_model_server, provider):
    root = make_project(tmp_path / "p", fake_model_server)
    write(root / "project.yml", f"""name: runs
llm:
  provider: {provider}
  base_url: "{fake_model_server.url}/v1"
  model: scripted
  api_key: ${{env.VELK_TEST_UNSET_KEY}}
""")
    message = (f"environment variable `VELK_TEST_UNSET_KEY` is not set (`${{env.VELK_TEST_UNSET_KEY}}` "
               f"in the llm section of {root / 'project.yml'})")
    for command in (["run", "plain"], ["resume", "pipeline-plain-x", "--from-step", "only"],
                    ["serve", "plain"]):
        result = velk(*command, cwd=root, timeout=60)
        assert result.returncode == 1, (command, result)
        assert message in result.stderr, (command, result.stderr)
        assert "warning" not in result.stderr, (command, result.stderr)
    assert model_calls(fake_model_server) == []
    assert not (root / ".velk" / "events.db").exists() or stored(root) == []
    # Commands that call no model load the project without a word about it.
    for command in (["pipelines"], ["runs"], ["events"], ["verify"]):
        result = velk(*command, cwd=root)
        assert "VELK_TEST_UNSET_KEY" not in result.stderr, (command, result.stderr)
        assert "warning" not in result.stderr, (command, result.stderr)
    code = ("import _velk_core, sys\n"
            "try:\n    _velk_core.Runtime.for_project(sys.argv[1], 'none')\n"
            "except RuntimeError as e:\n    print(e)\n")
    out = subprocess.run([PYTHON, "-c", code, str(root)], env=python_env(), capture_output=True, text=True,
                         timeout=60)
    assert out.stdout == f"failed to build runtime: {message}\n", out


def test_a_run_without_description_or_output_block(project, fake_model_server):
    fake_model_server.script({"openai": {"content": "done"}})
    result = velk("run", "plain", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Pipeline: plain\n\n")
    assert result.stdout.endswith("---\nPipeline completed successfully.\n\nFinal output:\ndone\n")


def test_failing_steps_print_the_errors_line_and_end_with_status_1(project, fake_model_server):
    # The looping agent asks for a tool on its only turn, so it never reaches an answer.
    fake_model_server.script({"openai": {"content": None, "tool_calls": [
        {"id": "c1", "name": "no_such_tool", "arguments": "{}"}]}, "repeat": True})
    result = velk("run", "loop", cwd=project)
    assert result.returncode == 1
    assert "---\nPipeline completed with errors.\n" in result.stdout
    assert result.stderr == "error: pipeline had failing steps\n"


def test_a_refused_approval_mode_is_refused_before_anything_starts(tmp_path, fake_model_server):
    pids = tmp_path / "mcp.log"
    root = make_project(tmp_path / "p", fake_model_server, extra=f"""mcp_servers:
  - name: helper
    command: ["{PYTHON}", "{FAKE_MCP}", "log={pids}"]
""")
    # Refused while the command line is parsed: nothing is printed, started or recorded.
    result = velk("run", "plain", "--approval", "webhook", cwd=root)
    assert result.returncode == 2
    assert result.stderr.startswith("error: invalid value 'webhook' for '--approval <APPROVAL>'\n"
                                    "  [possible values: terminal]\n"), result.stderr
    assert result.stdout == ""
    assert model_calls(fake_model_server) == []
    assert not pids.exists()
    assert not (root / ".velk" / "events.db").exists()


def test_resume_forks_a_finished_run(project, fake_model_server):
    fake_model_server.script({"openai": {"content": "draft one"}}, {"openai": {"content": "polish one"}})
    assert velk("run", "two", "-i", "topic=bees", cwd=project).returncode == 0
    parent = next(s for s, k, _ in stored(project) if k == "pipeline_requested")

    before = len(stored(project))
    planned = velk("resume", parent, "--from-step", "polish", "--dry-run", cwd=project)
    assert planned.returncode == 0, planned.stderr
    assert planned.stdout == (
        "\x1b[1mResume plan\x1b[0m \x1b[2m(dry-run)\x1b[0m\n"
        "  pipeline: two    fork at: \x1b[33mpolish\x1b[0m\n"
        f"  parent:   \x1b[2m{parent}\x1b[0m\n"
        "  \x1b[2mfrozen (1):\x1b[0m    draft\n"
        "  \x1b[2m↳ events copied verbatim from parent; current configs NOT applied\x1b[0m\n"
        "  \x1b[33mre-execute (1):\x1b[0m polish\n")
    assert len(stored(project)) == before  # a dry run writes nothing

    fake_model_server.script({"openai": {"content": "polish two"}})
    resumed = velk("resume", parent, "--from-step", "polish", cwd=project)
    assert resumed.returncode == 0, resumed.stderr
    assert resumed.stdout.startswith("\x1b[1mResume plan\x1b[0m\n")
    streams = {s for s, k, _ in stored(project) if k == "pipeline_requested" or k == "resume_forked"}
    new = [s for s in streams if s != parent]
    assert len(new) == 1
    assert resumed.stdout.endswith(
        f"---\nNew stream: {new[0]}\n\x1b[32mPipeline completed successfully.\x1b[0m\n\n"
        "Final output:\npolish two\n")
    assert len(model_calls(fake_model_server)) == 3  # the frozen draft was not asked again


@pytest.mark.parametrize("dry", [True, False])
def test_resume_passes_plan_errors_through(project, fake_model_server, dry):
    fake_model_server.script({"openai": {"content": "only"}})
    assert velk("run", "plain", cwd=project).returncode == 0
    parent = next(s for s, k, _ in stored(project) if k == "pipeline_requested")
    words = ["resume", parent, "--from-step", "nope"] + (["--dry-run"] if dry else [])
    result = velk(*words, cwd=project)
    assert result.returncode == 1
    assert result.stderr == "error: fork step 'nope' not found in pipeline 'plain'. Available: [only]\n"
    assert result.stdout == ""


def test_an_optional_input_left_out_reads_as_empty_text_and_the_run_says_so(project, fake_model_server):
    fake_model_server.script({"openai": {"content": "draft"}}, {"openai": {"content": "done"}})
    result = velk("run", "two", cwd=project)
    assert result.returncode == 0, result.stderr
    assert "  Input `topic` not given: it reads as empty text\n" in result.stdout
    body = model_calls(fake_model_server)[0]["body"]
    assert "Draft about " in body and "${inputs.topic}" not in body
    given = velk("run", "two", "-i", "topic=bees", cwd=project)
    assert "not given" not in given.stdout


def test_a_python_tool_file_that_fails_to_import_is_a_warning_naming_file_type_message_and_line(
        project, fake_model_server):
    write(project / "tools" / "broken.py", "import os\n\ndef oops(:\n    pass\n")
    write(project / "tools" / "missing.py", "'''Needs a module.'''\nimport no_such_module_here\n")
    write(project / "tools" / "raises.py", "def helper():\n    raise ValueError('bad config')\n\n\nhelper()\n")
    # What the file raises is printed escaped: no control sequence or reordering mark of its own.
    write(project / "tools" / "hostile.py", "raise ValueError('t\\x1b]0;PWNED\\x07\\u202e\\rx')\n")
    write(project / "tools" / "fine.py", "def fine():\n    pass\nfine._velk_tool = True\n")
    fake_model_server.script({"openai": {"content": "only"}})
    result = velk("run", "plain", cwd=project)
    assert result.returncode == 0, result.stderr
    tools = project / "tools"
    warnings = [line for line in result.stderr.splitlines() if line.startswith("warning: ")]
    assert warnings == [
        f"warning: python tool file '{tools / 'broken.py'}' (line 3) was not loaded: "
        "import: SyntaxError: invalid syntax",
        f"warning: python tool file '{tools / 'hostile.py'}' (line 1) was not loaded: "
        "import: ValueError: t\\x1b]0;PWNED\\x07\\u{202e}\\rx",
        f"warning: python tool file '{tools / 'missing.py'}' (line 2) was not loaded: "
        "import: ModuleNotFoundError: No module named 'no_such_module_here'",
        # The raise itself, the deepest line of the file in the traceback.
        f"warning: python tool file '{tools / 'raises.py'}' (line 2) was not loaded: "
        "import: ValueError: bad config",
    ], result.stderr
    assert "\x1b" not in result.stderr and "\u202e" not in result.stderr


@pytest.mark.parametrize("extra", ["", "outputs:\n  - type: stdout\n    template: \"x\"\n"])
def test_a_postgresql_store_is_refused_by_run_as_by_the_other_commands(tmp_path, fake_model_server, extra):
    # With an output, the run also starts what the project declares; without, it only opens the store.
    root = make_project(tmp_path / "p", fake_model_server, 'store: "postgres://u:pw@127.0.0.1:9/velk"\n' + extra)
    for args in (["run", "plain"], ["events"], ["verify"], ["runs"]):
        result = velk(*args, cwd=root)
        assert result.returncode == 1, (args, result)
        assert "PostgreSQL event stores are not supported" in result.stderr, (args, result.stderr)
    assert model_calls(fake_model_server) == []


def test_a_run_whose_store_refuses_writes_fails_with_the_stores_error_and_asks_the_model_no_more(
        project, fake_model_server):
    import resource
    import time
    # The draft's answer is held until no file of the run may grow: its reply cannot be recorded.
    fake_model_server.script({"openai": {"content": "a rough draft"}, "hold": "full"},
                             {"openai": {"content": "never asked"}})
    env = python_env()
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    child = subprocess.Popen([PYTHON, "-m", "velk", "run", "two", "-i", "topic=bees"], cwd=project,
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not model_calls(fake_model_server):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.05)
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.prlimit(child.pid, resource.RLIMIT_FSIZE, (1, hard))
        fake_model_server.release("full")
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 1, out + err
    assert "error: [draft] failed to record LlmCallCompleted: connection error: " in err, err
    assert "Pipeline completed successfully" not in out
    assert len(model_calls(fake_model_server)) == 1
