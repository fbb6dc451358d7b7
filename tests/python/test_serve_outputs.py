"""Outputs and inputs of `velk serve` under real load and real faults: every completed run that an
output selects is delivered or recorded as failed (a slow receiver, a full queue, the stop), a
failing output says so on standard error (a missing folder is not made), and the README's own
`file_append` example works."""
import collections
import json
import concurrent.futures
import signal
import subprocess

from conftest import PYTHON, FakeModelServer, python_env
from test_serve import (Service, all_events, completions, free_port, post, wait_until,
                        write_project)

SLOW_OUTPUTS = """  - type: http_post
    name: poster
    on: [pipeline_completed]
    url: "{receiver}/receive"
    body_template: "{{{{ event.stream_id }}}}"
  - type: file_append
    name: log
    on: [pipeline_completed]
    path: answers.log
    template: "{{{{ event.stream_id }}}} {{{{ event.success }}}}"
"""


def reports_by(store_path, sink):
    """{correlation: [report kind, reason or status]} of one output's reports."""
    found = collections.defaultdict(list)
    for e in all_events(store_path):
        if e.kind_tag in ("outbound_dispatched", "outbound_failed") and e.source == sink:
            data = e.kind["data"]
            found[e.correlation_id].append(data.get("reason", data.get("status")))
    return found


def test_a_slow_output_under_load_delivers_or_records_every_selected_event(tmp_path,
                                                                          fake_model_server):
    runs = 300  # more than an output's queue holds while the receiver takes 1.5 s per event
    with FakeModelServer() as receiver:
        receiver.script({"status": 200, "delay": 1.5, "repeat": True})
        port = free_port()
        write_project(tmp_path, fake_model_server.url, port)
        with open(tmp_path / "project.yml", "a") as f:
            f.write(SLOW_OUTPUTS.format(receiver=receiver.url))
        store_path = str(tmp_path / ".velk" / "events.db")
        service = Service(tmp_path, "--poll-interval-ms", "50")
        service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            statuses = list(pool.map(lambda i: post(port, f"t-{i}", "hi"), range(runs)))
        assert statuses == [200] * runs
        service.wait_for(lambda lines: sum(l.startswith("OUT ") for l in lines) >= runs, timeout=120)
        status, _ = service.stop(signal.SIGTERM)
        assert status == 0, "".join(service.err)
        received = len(receiver.requests())

    done = {corr for found in completions(store_path).values() for corr, _, _ in found}
    assert len(done) == runs
    posted = reports_by(store_path, "poster")
    logged = reports_by(store_path, "log")
    # One report per completed run, no more, no less, from each output.
    assert set(posted) == done and all(len(r) == 1 for r in posted.values())
    assert set(logged) == done and all(r == [200] for r in logged.values())
    outcomes = collections.Counter(r[0] for r in posted.values())
    full = "queue full: 256 events were waiting for this output"
    assert set(outcomes) <= {200, full, "stopped before delivery"}, outcomes
    assert outcomes[full] > 0 and outcomes["stopped before delivery"] > 0, outcomes
    assert received >= outcomes[200]
    # The README's example, as written: one line per run.
    lines = (tmp_path / "answers.log").read_text().splitlines()
    assert sorted(lines) == sorted(f"t-{i} true" for i in range(runs))
    # Each reason is told once on standard error, not once per event.
    warned = [l for l in service.err if l.startswith("warning: output 'poster'")]
    assert len(warned) == 2, warned
    assert any(full in l for l in warned) and any("stopped before delivery" in l for l in warned)


def test_a_failing_output_warns_once_per_reason_and_gives_up_naming_the_last_status(
        tmp_path, fake_model_server):
    with FakeModelServer() as receiver:
        receiver.script({"status": 503, "repeat": True})
        port = free_port()
        write_project(tmp_path, fake_model_server.url, port)
        (tmp_path / "blocked").write_text("a file where a folder should be")
        with open(tmp_path / "project.yml", "a") as f:
            f.write(f"""  - type: http_post
    name: poster
    on: [pipeline_completed]
    url: "{receiver.url}/receive"
    retry: {{attempts: 2, backoff_secs: [0]}}
  - type: file_append
    name: log
    on: [pipeline_completed]
    path: blocked/answers.log
    template: "x"
  - type: file_append
    name: nofolder
    on: [pipeline_completed]
    path: out/answers.log
    template: "x"
""")
        store_path = str(tmp_path / ".velk" / "events.db")
        service = Service(tmp_path, "--poll-interval-ms", "50")
        service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        for i in range(3):
            assert post(port, f"t-{i}", "hi") == 200
        service.wait_for(lambda lines: sum(l.startswith("OUT ") for l in lines) >= 3)
        wait_until(lambda: len(reports_by(store_path, "poster")) == 3 and len(
            reports_by(store_path, "log")) == 3)
        status, _ = service.stop(signal.SIGTERM)
        assert status == 0

    gave_up = "gave up after 2 attempts (last: HTTP 503 Service Unavailable)"
    assert all(r == [gave_up] for r in reports_by(store_path, "poster").values())
    err = "".join(service.err)
    assert err.count("warning: output 'poster'") == 1 and gave_up in err
    assert err.count("warning: output 'log'") == 1
    assert f"open {tmp_path}/blocked/answers.log: Not a directory (os error 20)" in err
    # A missing folder is not made: each event fails, told once.
    assert err.count("warning: output 'nofolder'") == 1
    assert f"open {tmp_path}/out/answers.log: No such file or directory (os error 2)" in err
    assert not (tmp_path / "out").exists()


SHELL_TOOL = """name: sh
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
"""


def shell_call(cmd):
    return {"openai": {"content": None, "tool_calls": [
        {"id": "c1", "name": "sh", "arguments": json.dumps({"cmd": cmd})}]}}


def test_runs_that_share_a_stream_never_share_a_shell(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "sh.yml").write_text(SHELL_TOOL)
    (tmp_path / "agents" / "helper.yml").write_text(
        "name: helper\ndescription: answers\ntools: [sh]\nmax_iterations: 3\n")
    with open(tmp_path / "project.yml", "a") as f:
        f.write('policy:\n  enabled: true\n  allow: ["*"]\n')
    store_path = str(tmp_path / ".velk" / "events.db")
    # The first run is still going (its second model call is held) until the second one has run
    # its command.
    fake_model_server.script(shell_call("cd /tmp; echo $$"),
                             {"openai": {"content": "one"}, "hold": "first"},
                             shell_call("pwd; echo $$"), {"openai": {"content": "two"}})
    service = Service(tmp_path, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    results = lambda: [e.kind["data"]["result"] for e in all_events(store_path)
                       if e.kind_tag == "tool_call_completed"]
    assert post(port, "shared", "first") == 200
    wait_until(lambda: len(results()) == 1 and len(fake_model_server.requests()) == 2)
    assert post(port, "shared", "second") == 200
    wait_until(lambda: len(results()) == 2)
    fake_model_server.release("first")
    service.wait_for(lambda lines: "".join(lines).count("OUT shared true") >= 2)
    status, _ = service.stop(signal.SIGTERM)
    assert status == 0, "".join(service.err)

    first_pid, (where, second_pid) = results()[0], results()[1].splitlines()
    assert where == str(tmp_path)
    assert second_pid != first_pid
    shells = [(e.kind_tag, e.kind["data"].get("reason")) for e in all_events(store_path)
              if e.stream_id == "shared" and e.kind_tag.startswith("shell_session")]
    assert sorted(shells, key=str) == sorted([("shell_session_started", None)] * 2 + [
        ("shell_session_closed", "workflow_end")] * 2, key=str)


def poll_entry(url, extra=""):
    return f"""  - type: http_poll
    name: poller
    url: "{url}/poll"
    interval_secs: 1
    extract: {{items: "$.items[*]", stream_id: "$.chat", content: "$.text"}}
{extra}"""


def test_http_poll_warns_about_each_new_kind_of_failure(tmp_path, fake_model_server):
    with FakeModelServer() as api:
        api.script({"status": 500}, {"body": "not json"},
                   {"json": {"items": [], "pad": "x" * 5000}})
        write_project(tmp_path, fake_model_server.url, free_port(),
                      poll_entry(api.url, "    max_bytes: 1000\n"))
        service = Service(tmp_path)
        service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        wait_until(lambda: sum("http_poll 'poller'" in l for l in service.err) >= 3)
        service.stop(signal.SIGTERM)
    warned = [l for l in service.err if "http_poll 'poller'" in l]
    assert "HTTP status 500" in warned[0]
    assert "reply is not JSON" in warned[1]
    assert "larger than 1000 bytes" in warned[2]


def test_a_poll_killed_mid_page_asks_again_only_for_what_it_had_not_recorded(
        tmp_path, fake_model_server):
    items = [{"id": i, "chat": "c", "text": f"item-{i}"} for i in range(1, 401)]
    store_path = str(tmp_path / ".velk" / "events.db")
    recorded = lambda: [e.kind["data"]["inputs"]["message"] for e in all_events(store_path)
                        if e.kind_tag == "pipeline_requested" and e.source == "poller"]
    with FakeModelServer() as api:
        api.script({"json": {"items": items}}, {"json": {"items": []}, "repeat": True})
        write_project(tmp_path, fake_model_server.url, free_port(), poll_entry(
            api.url, "    pipeline: echo\n"
                     "    cursor: {param: offset, from_item: \"$.id\", plus_one: true}\n"))
        service = Service(tmp_path)
        service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        wait_until(lambda: len(recorded()) >= 20)
        service.proc.kill()
        service.proc.wait()
        before = recorded()
        restarted = Service(tmp_path)
        wait_until(lambda: any("offset=" in r["path"] for r in api.requests()))
        restarted.stop(signal.SIGTERM)
        first_after = next(r["path"] for r in api.requests() if "offset=" in r["path"])
    ids = [int(text.split("-")[1]) for text in before]
    assert ids == list(range(1, len(ids) + 1))  # in order, none twice
    assert first_after == f"/poll?offset={len(ids) + 1}", (first_after, len(ids))


def served_runs(store_path, stream):
    """How many runs of `stream` have ended; 0 while the service has not yet made its store."""
    try:
        return len(completions(store_path).get(stream, []))
    except OSError:
        return 0


def test_a_stdin_line_that_is_not_utf8_is_skipped_with_a_warning(tmp_path, fake_model_server):
    write_project(tmp_path, fake_model_server.url, free_port(),
                  "  - type: stdin\n    name: typed\n    stream_id: typed\n    pipeline: echo\n")
    env = python_env()
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    proc = subprocess.Popen([PYTHON, "-m", "velk", "serve", "echo"], cwd=tmp_path, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    store_path = str(tmp_path / ".velk" / "events.db")
    proc.stdin.write(b"before\n\xff\xfe broken\nafter\n")
    proc.stdin.close()
    proc.stdin = None  # nothing more to send: communicate must not flush it
    try:
        wait_until(lambda: served_runs(store_path, "typed") == 2)
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    asked = [e.kind["data"]["inputs"]["message"] for e in all_events(store_path)
             if e.kind_tag == "pipeline_requested" and e.stream_id == "typed"]
    assert asked == ["before", "after"]
    assert b"warning: stdin 'typed': line 2 is not valid UTF-8; skipped\n" in err


def shell_events(store_path):
    """{stream: [shell_session_started / shell_session_closed, ...]} of the pool's events."""
    found = collections.defaultdict(list)
    for e in all_events(store_path):
        if e.kind_tag.startswith("shell_session"):
            found[e.stream_id].append(e.kind_tag)
    return found


def test_every_shell_the_stop_ends_is_recorded_closed(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "sh.yml").write_text(SHELL_TOOL)
    (tmp_path / "agents" / "helper.yml").write_text(
        "name: helper\ndescription: answers\ntools: [sh]\nmax_iterations: 3\n")
    with open(tmp_path / "project.yml", "a") as f:
        f.write('policy:\n  enabled: true\n  allow: ["*"]\n')
    store_path = str(tmp_path / ".velk" / "events.db")
    shells = 12
    fake_model_server.script({**shell_call("sleep 60"), "repeat": True})
    service = Service(tmp_path, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    for i in range(shells):
        assert post(port, f"sh-{i}", "go") == 200
    kinds = lambda: collections.Counter(e.kind_tag for e in all_events(store_path))
    wait_until(lambda: kinds()["shell_session_started"] == shells)
    status, _ = service.stop(signal.SIGTERM)
    assert status == 0, "".join(service.err)
    unclosed = [stream for stream, tags in shell_events(store_path).items()
                if tags.count("shell_session_closed") != tags.count("shell_session_started")]
    assert kinds()["shell_session_closed"] == shells, (unclosed, "".join(service.err))
