"""Outputs and inputs of `velk serve` under real load and real faults: every completed run that an
output selects is delivered at least once or recorded as failed (a slow receiver, a burst, a kill
-9 before delivery), a first start delivers nothing from before it, a failing output says so on
standard error (a missing folder is not made), and the README's own `file_append` example
works."""
import collections
import json
import concurrent.futures
import signal
import subprocess

from conftest import PYTHON, FakeModelServer, python_env, run_python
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


def completed_ids(store_path):
    """{event id: stream} of the service's PipelineCompleted events."""
    return {e.id: e.stream_id for e in all_events(store_path)
            if e.kind_tag == "pipeline_completed" and e.source == "velk-serve"}


def header(request, name):
    return next((v for n, v in request["headers"] if n.lower() == name.lower()), None)


def test_a_kill_before_delivery_is_made_good_at_the_next_start(tmp_path, fake_model_server):
    runs = 10
    with FakeModelServer() as receiver:
        receiver.script({"status": 200, "delay": 1.0, "repeat": True})
        port = free_port()
        write_project(tmp_path, fake_model_server.url, port)
        with open(tmp_path / "project.yml", "a") as f:
            f.write(SLOW_OUTPUTS.format(receiver=receiver.url))
        store_path = str(tmp_path / ".velk" / "events.db")
        service = Service(tmp_path, "--poll-interval-ms", "50")
        service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        with concurrent.futures.ThreadPoolExecutor(runs) as pool:
            statuses = list(pool.map(lambda i: post(port, f"t-{i}", "hi"), range(runs)))
        assert statuses == [200] * runs
        wait_until(lambda: len(completed_ids(store_path)) == runs)
        # Every run has ended, and the receiver has not yet had them all.
        assert len(receiver.requests()) < runs
        service.proc.kill()
        service.proc.wait()
        for r in service.readers:
            r.join(timeout=10)
        killed_with = len(receiver.requests())

        restarted = Service(tmp_path, "--poll-interval-ms", "50")
        restarted.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        done = completed_ids(store_path)
        wait_until(lambda: {header(r, "X-Velk-Event-Id") for r in receiver.requests()} >= set(done))
        wait_until(lambda: len(reports_by(store_path, "poster")) == runs)
        status, _ = restarted.stop(signal.SIGTERM)
        assert status == 0, "".join(restarted.err)
        requests = receiver.requests()

    assert killed_with < len(requests)
    # At least once, each request naming the event it delivers; a repeat is only what was under
    # way or delivered after the last kept position.
    sent = collections.Counter(header(r, "X-Velk-Event-Id") for r in requests)
    assert set(sent) == set(done)
    for r in requests:
        assert r["body"] == done[header(r, "X-Velk-Event-Id")]
    posted = reports_by(store_path, "poster")
    assert all(200 in found for found in posted.values()), posted
    assert not any(e.kind_tag == "outbound_failed" for e in all_events(store_path))
    lines = (tmp_path / "answers.log").read_text().splitlines()
    assert set(lines) == {f"t-{i} true" for i in range(runs)}


def test_a_first_start_delivers_nothing_from_before_it(tmp_path, fake_model_server):
    with FakeModelServer() as receiver:
        receiver.script({"status": 200, "repeat": True})
        port = free_port()
        write_project(tmp_path, fake_model_server.url, port)
        store_path = str(tmp_path / ".velk" / "events.db")
        first = Service(tmp_path, "--poll-interval-ms", "50")
        first.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        for i in range(3):
            assert post(port, f"old-{i}", "hi") == 200
        first.wait_for(lambda lines: sum(l.startswith("OUT ") for l in lines) >= 3)
        assert first.stop(signal.SIGTERM)[0] == 0
        # A new output, and the stdout one that a clean stop left with nothing to repeat.
        with open(tmp_path / "project.yml", "a") as f:
            f.write(SLOW_OUTPUTS.format(receiver=receiver.url))
        second = Service(tmp_path, "--poll-interval-ms", "50")
        second.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
        assert post(port, "new", "hi") == 200
        wait_until(lambda: len(reports_by(store_path, "poster")) == 1
                   and len(reports_by(store_path, "log")) == 1)
        second.wait_for(lambda lines: any(l.startswith("OUT ") for l in lines))
        assert second.stop(signal.SIGTERM)[0] == 0
        bodies = [r["body"] for r in receiver.requests()]
    assert bodies == ["new"]
    assert (tmp_path / "answers.log").read_text() == "new true\n"
    assert [l for l in second.lines if l.startswith("OUT ")] == ["OUT new true\n"]


def test_a_burst_from_another_process_loses_nothing(tmp_path, fake_model_server):
    burst = 1000  # far more than an output ever held waiting
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    with open(tmp_path / "project.yml", "a") as f:
        f.write("""  - type: file_append
    name: log
    on: [pipeline_completed]
    path: answers.log
    template: "{{ event.stream_id }}"
""")
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    appended = run_python(f"""
from _velk_core import Event, EventStore
store = EventStore(path={store_path!r})
for i in range({burst}):
    store.append(Event(f"b-{{i}}", {{"type": "PipelineCompleted",
                                    "data": {{"pipeline": "echo", "success": True}}}}, "elsewhere"))
""")
    assert appended.returncode == 0, appended.stderr
    service.wait_for(lambda lines: sum(l.startswith("OUT ") for l in lines) >= burst, timeout=120)
    logged = lambda: sum(e.kind_tag == "outbound_dispatched" and e.source == "log"
                         for e in all_events(store_path))
    wait_until(lambda: logged() == burst, timeout=120)
    status, _ = service.stop(signal.SIGTERM)
    assert status == 0, "".join(service.err)
    printed = [l for l in service.lines if l.startswith("OUT ")]
    assert printed == [f"OUT b-{i} true\n" for i in range(burst)]
    assert (tmp_path / "answers.log").read_text().splitlines() == [f"b-{i}" for i in range(burst)]
    assert not any(e.kind_tag == "outbound_failed" for e in all_events(store_path))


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
    # The cursor is kept after each item; a kill between an item's record and its cursor asks
    # for that item again, which the page's own record then skips (test_serve_poll.py shows
    # that nothing is recorded twice).
    assert first_after in (f"/poll?offset={len(ids)}", f"/poll?offset={len(ids) + 1}"), (
        first_after, len(ids))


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
