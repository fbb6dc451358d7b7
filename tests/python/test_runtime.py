"""Runtime, RunPipelineResult and StepResult: projects run against the loopback fake model
server, with their results, reprs, events, approvals, errors, threads and Ctrl-C."""
import os
import signal
import subprocess
import textwrap
import threading
import time

import pytest

from _velk_core import EventBus, EventStore, RunPipelineResult, Runtime, StepResult
from conftest import PYTHON, killed_after, python_env, spawn_python


def write_project(root, url, *, max_iterations=4, pipelines=("research",)):
    """A two-step project whose model is the fake server at `url`."""
    files = {
        "project.yml": f"""
            name: pyapi-test
            llm:
              provider: openai
              base_url: {url}/v1
              model: fake-model
              api_key: test-key
            policy:
              enabled: true
              require_approval: ["git push*"]
            """,
        "agents/researcher.yml": f"""
            name: researcher
            description: Looks things up
            system_prompt: You research.
            tools: [execute_shell_command]
            max_iterations: {max_iterations}
            """,
    }
    for name in pipelines:
        files[f"pipelines/{name}.yml"] = f"""
            name: {name}
            inputs:
              - name: topic
            steps:
              - id: gather
                agent: researcher
                task: "Find sources on ${{inputs.topic}}"
              - id: write
                agent: researcher
                task: "Write from ${{steps.gather.output}}"
                depends_on: [gather]
            output:
              step: write
            """
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
    return str(root)


def shell_call(command, call_id="call-1"):
    return {"openai": {"content": None, "tool_calls": [
        {"id": call_id, "name": "execute_shell_command", "arguments": f'{{"command": "{command}"}}'}]}}


def answer(text):
    return {"openai": {"content": text}}


@pytest.fixture
def project(tmp_path, fake_model_server):
    return write_project(tmp_path / "proj", fake_model_server.url)


def drain(subscription):
    events = []
    while (event := subscription.try_recv()) is not None:
        events.append(event)
    return events


def test_successful_run_with_results_reprs_and_the_run_events(project, fake_model_server):
    fake_model_server.script(answer("three sources"), answer("the brief"))
    rt = Runtime.for_project(project, approval="none")
    subscription = rt.bus().subscribe()
    result = rt.run_pipeline("research", {"topic": "owls"})

    assert isinstance(result, RunPipelineResult)
    assert (result.pipeline_name, result.success, result.final_output) == ("research", True, "the brief")
    assert repr(result) == 'RunPipelineResult(pipeline="research", success=true, steps=2)'
    steps = result.step_results()
    assert sorted(steps) == ["gather", "write"] and steps is not result.step_results()
    gather = result.step("gather")
    assert isinstance(gather, StepResult) and gather is not result.step("gather")
    assert (gather.step_id, gather.agent_name, gather.output, gather.iterations, gather.success) == (
        "gather", "researcher", "three sources", 1, True)
    assert repr(gather) == 'StepResult(step_id="gather", success=true, iterations=1)'
    assert result.step("nope") is None
    with pytest.raises(TypeError, match="^argument 'step_id': "):
        result.step(1)
    for obj in (result, gather):
        with pytest.raises(AttributeError):
            obj.success = False
    for cls in (RunPipelineResult, StepResult):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    assert "owls" in fake_model_server.requests()[0]["body"]

    kinds = [e.kind_tag for e in drain(subscription)]
    assert kinds[:2] == ["pipeline_requested", "workflow_started"]
    assert kinds[-1] == "pipeline_completed"
    stream = [e for e in rt.store().read_all(0, 1000) if e.kind_tag == "pipeline_requested"]
    assert len(stream) == 1 and stream[0].stream_id.startswith("pipeline-research-")
    # The run's events, found from that stream as the README says.
    run = stream[0].stream_id
    assert [e.kind_tag for e in rt.store().read_stream(run, 1)][-1] == "pipeline_completed"
    steps = rt.store().read_stream(f"{run}:step:gather", 1)
    assert steps and all(e.correlation_id == stream[0].correlation_id for e in steps)


def test_a_step_that_runs_out_of_iterations_fails_the_run_without_raising(tmp_path, fake_model_server):
    root = write_project(tmp_path / "proj", fake_model_server.url, max_iterations=1)
    fake_model_server.script(shell_call("echo hi"))
    rt = Runtime.for_project(root, "none")
    result = rt.run_pipeline("research", inputs={})
    assert result.success is False
    assert repr(result).startswith('RunPipelineResult(pipeline="research", success=false, steps=')
    failed = [s for s in result.step_results().values() if not s.success]
    assert failed and isinstance(failed[0].output, str)
    assert "success=false" in repr(failed[0])


def test_approval_none_answers_a_gated_call_and_the_run_goes_on(project, fake_model_server):
    fake_model_server.script(shell_call("git push origin main"), answer("gave up"), answer("done"))
    rt = Runtime.for_project(project, approval="none")
    result = rt.run_pipeline("research", {"topic": "x"})
    assert result.success and result.step("gather").output == "gave up"
    assert "[requires approval but no approval handler configured]" in fake_model_server.requests()[1]["body"]
    denied = [e.kind for e in rt.store().read_all(0, 1000) if e.kind_tag == "approval_denied"]
    assert [d["data"]["reason"] for d in denied] == ["no_approval_channel"]


def test_errors_in_their_order(tmp_path, project):
    missing = str(tmp_path / "missing")
    for approval in ("terminal", "bogus"):
        with pytest.raises(RuntimeError) as info:
            Runtime.for_project(missing, approval)
        assert str(info.value) == f"no project.yml found in {missing}. Run `velk init` first."
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "project.yml").write_text("name: [unclosed\n")
    with pytest.raises(RuntimeError, match="^failed to load project: "):
        Runtime.for_project(str(broken), "bogus")
    for approval in ("Terminal", "", 'say "x"'):
        with pytest.raises(ValueError) as info:
            Runtime.for_project(project, approval)
        escaped = approval.replace('"', '\\"')
        assert str(info.value) == f'unknown approval handler "{escaped}" \u2014 expected "terminal" or "none"'
    no_llm = tmp_path / "no_llm"
    no_llm.mkdir()
    (no_llm / "project.yml").write_text("name: bare\n")
    with pytest.raises(RuntimeError, match="^failed to build runtime: no 'llm' section"):
        Runtime.for_project(str(no_llm), "none")
    with pytest.raises(TypeError, match="^argument 'path': "):
        Runtime.for_project(tmp_path)
    with pytest.raises(TypeError):
        Runtime()

    rt = Runtime.for_project(project, "none")
    with pytest.raises(RuntimeError) as info:
        rt.run_pipeline("nope")
    assert str(info.value) == "pipeline run failed: pipeline 'nope' not found. Available: research"
    for bad in ({"topic": 3}, {3: "x"}, ["topic"]):
        with pytest.raises(TypeError, match="^argument 'inputs': "):
            rt.run_pipeline("research", bad)
    # An input the pipeline does not declare is refused before anything is recorded.
    with pytest.raises(ValueError) as info:
        rt.run_pipeline("research", {"topc": "bees"})
    assert str(info.value) == ("unknown input `topc` for pipeline `research` (did you mean `topic`?); "
                               "declared inputs: topic")
    assert rt.store().read_all(0, 1000) == []


def test_root_pipelines_repr_and_the_shared_bus_and_store(tmp_path, fake_model_server):
    write_project(tmp_path, fake_model_server.url, pipelines=("report_weekly", "alpha", "Build", "report"))
    os.chdir(tmp_path)
    rt = Runtime.for_project(".", "none")
    assert rt.project_root() == "."
    assert rt.pipelines() == ["Build", "alpha", "report", "report_weekly"]
    assert repr(rt) == 'Runtime(project_root=".", pipelines=4)'

    first, second = rt.bus(), rt.bus()
    assert isinstance(first, EventBus) and first is not second
    from _velk_core import Event
    sub = second.subscribe()
    first.publish(Event("probe", {"type": "WorkflowCompleted", "data": {"success": True}}, "test"))
    assert sub.recv(timeout_secs=10).stream_id == "probe"
    one, two = rt.store(), rt.store()
    assert isinstance(one, EventStore) and one is not two
    assert two.count("probe") == 1
    # The bus and store outlive the runtime they came from.
    del rt
    assert one.count("probe") == 1


def test_other_python_threads_run_while_a_run_waits(project, fake_model_server):
    # The model holds its first answer until a Python thread releases it, and that thread must
    # first see the run's call arrive: the run can only finish if Python runs while the run
    # waits in the engine.
    fake_model_server.script({**answer("slow"), "hold": "run"}, answer("done"))
    rt = Runtime.for_project(project, "none")
    released = []

    def release_once_called():
        deadline = time.monotonic() + 60
        while not fake_model_server.requests():
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
        fake_model_server.release("run")
        released.append(True)

    thread = threading.Thread(target=release_once_called)
    thread.start()
    try:
        result = rt.run_pipeline("research", {"topic": "x"})
    finally:
        fake_model_server.release("run")  # never leave the call held when the thread gave up
        thread.join(60)
    assert released == [True]
    assert result.success
    assert (result.step("gather").output, result.step("write").output) == ("slow", "done")


def test_several_threads_run_pipelines_on_one_runtime(project, fake_model_server):
    fake_model_server.script({**answer("ok"), "repeat": True})
    rt = Runtime.for_project(project, "none")
    results = []
    threads = [threading.Thread(target=lambda: results.append(rt.run_pipeline("research", {"topic": "t"})))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [r.success for r in results] == [True] * 3
    streams = {e.stream_id for e in rt.store().read_all(0, 10000) if e.kind_tag == "pipeline_requested"}
    assert len(streams) == 3


def test_ctrl_c_ends_a_run_whose_model_never_answers(project, fake_model_server):
    fake_model_server.script({"hang": True})
    child = spawn_python(
        """
        import sys, time
        from _velk_core import Runtime
        rt = Runtime.for_project(sys.argv[1], "none")
        try:
            rt.run_pipeline("research", {"topic": "x"})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """,
        project,
    )
    try:
        deadline = time.monotonic() + 60
        while not fake_model_server.requests():
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "the run never called the model"
            time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        took = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.split("\n")[-2:] == ["interrupted", ""], err
    assert took < 5.0  # a second is the aim; the margin is for a loaded machine


def test_dropping_a_runtime_withdraws_its_console_prompt(project, fake_model_server):
    """A prompt left open by a dropped runtime must not take the program's next input line,
    also when Ctrl-C ended the run that asked."""
    fake_model_server.script(shell_call("git push origin"))
    code = textwrap.dedent("""
        import os, sys
        from _velk_core import Runtime
        rt = Runtime.for_project(sys.argv[1], "terminal")
        try:
            rt.run_pipeline("research", {"topic": "x"})
        except KeyboardInterrupt:
            pass  # the run stopped; its request stays pending, its prompt open
        del rt
        print("dropped", flush=True)
        print("read:" + sys.stdin.readline().strip(), flush=True)
        os._exit(0)
        """)
    child = subprocess.Popen([PYTHON, "-c", code, project], env=python_env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def read_until(marker):
        seen = ""
        while marker not in seen:
            char = child.stdout.read(1)
            assert char, seen + child.stderr.read()
            seen += char
        return seen

    try:
        with killed_after(child):
            read_until("approve? [y/N]: ")
            child.send_signal(signal.SIGINT)
            read_until("dropped\n")
        child.stdin.write("meant for the program\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "read:meant for the program" in out


def test_the_python_api_example_runs(fake_model_server):
    from conftest import ROOT
    fake_model_server.script(answer("1. pools 2. tides 3. crabs"), answer("Tide pools hold crabs."))
    env = dict(python_env(), OPENAI_BASE_URL=fake_model_server.url + "/v1", OPENAI_API_KEY="test-key")
    script = os.path.join(ROOT, "examples", "python_api", "run_pipeline.py")
    done = subprocess.run([PYTHON, script, "tide pools"], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "Runtime(project_root=" in out and "['brief']" in out
    assert "  event pipeline_requested" in out and "  event pipeline_completed" in out
    assert 'RunPipelineResult(pipeline="brief", success=true, steps=2)' in out
    assert "final output: Tide pools hold crabs." in out
    assert "word_count: 4" in out
