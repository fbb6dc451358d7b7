"""`velk serve` across its own death and its stops: every request it acknowledged completes exactly
once after a kill -9 and a restart, a run's end that the disk refused is recorded once space is
back, a stop with calls in flight past its budget always exits cleanly and records nothing after a
run's end, a reused correlation id runs once, an input that cannot start ends the command, a
restored backup under a newer open mark is read whole, and inputs the full disk refused are
recorded once it takes them."""
import json
import os
import resource
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.error
import urllib.request
import uuid

import pytest

from conftest import FIXTURES, PYTHON, python_env
from test_serve import (AGENT, Service, all_events, append_request, completions, free_port, post,
                        requests_of, velk, wait_until, write_project)

CUT_OFF = "the service ended while the run was in progress; it is not run again"
STOPPED = "service stopped before the run completed"
FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")


def banner(service):
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))


def wait_for_err(service, text, timeout=60):
    deadline = time.monotonic() + timeout
    with service.cond:
        while not any(text in l for l in service.err):
            left = deadline - time.monotonic()
            assert left > 0, "".join(service.err)
            service.cond.wait(left)


def kill(service):
    os.killpg(service.proc.pid, signal.SIGKILL)
    service.proc.wait(timeout=30)
    for r in service.readers:
        r.join(timeout=10)


def post_all(port, streams, clients=16):
    statuses = []
    lock = threading.Lock()

    def client(k):
        for stream in streams[k::clients]:
            status = post(port, stream, "ping")
            with lock:
                statuses.append(status)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def started_runs(store_path):
    """{stream: number of workflow_started events}."""
    found = {}
    for e in all_events(store_path):
        if e.kind_tag == "workflow_started":
            found[e.stream_id] = found.get(e.stream_id, 0) + 1
    return found


def test_a_kill_under_load_loses_no_acknowledged_request_and_runs_none_twice(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "slow answer"}, "delay": 0.3, "repeat": True})
    first = Service(tmp_path, "--max-runs", "4")
    banner(first)
    streams = [f"load-{n}" for n in range(240)]
    assert post_all(port, streams) == [200] * 240
    wait_until(lambda: len(completions(store_path)) >= 8)
    kill(first)

    acknowledged = requests_of(store_path)
    assert sorted(acknowledged) == sorted(streams)
    closed_before = completions(store_path)
    assert len(closed_before) < 240

    second = Service(tmp_path, "--max-runs", "32")
    banner(second)
    wait_until(lambda: len(completions(store_path)) >= 240, timeout=120)
    done = completions(store_path)
    ran = started_runs(store_path)
    cut = []
    for stream in streams:
        assert [c for c, _, _ in done[stream]] == acknowledged[stream], stream
        _, success, error = done[stream][0]
        assert ran.get(stream, 0) == 1, stream  # never run twice
        if error == CUT_OFF:
            cut.append(stream)
            assert stream not in closed_before and not success
        else:
            assert success, (stream, error)
    # The kill came with runs in flight: those are closed as cut off, the rest ran after it.
    assert 1 <= len(cut) <= 4, cut
    out = "".join(second.lines)
    assert (f"  -> {240 - len(closed_before)} request(s) left open by an earlier server: "
            f"{240 - len(closed_before) - len(cut)} to run, {len(cut)} closed as cut off\n") in out
    status, _ = second.stop()
    assert status == 0, "".join(second.err)

    # Nothing is left open: a third start finds nothing to do.
    third = Service(tmp_path)
    banner(third)
    status, _ = third.stop()
    assert status == 0 and "left open" not in "".join(third.lines)
    assert completions(store_path) == done


def test_run_ends_refused_by_a_full_disk_are_recorded_once_space_is_back(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    # The answers are held until the disk is full, so every run ends on it.
    fake_model_server.script({"openai": {"content": "answer"}, "hold": "full", "repeat": True})
    service = Service(tmp_path)
    banner(service)
    streams = [f"full-{n}" for n in range(4)]
    for stream in streams:
        assert post(port, stream, "x") == 200
    wait_until(lambda: len(fake_model_server.requests()) >= 4)
    # No file of the process may grow now: every write to the store fails as on a full disk.
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(service.proc.pid, resource.RLIMIT_FSIZE, (1, hard))
    fake_model_server.release("full")
    try:
        wait_for_err(service, "failed to record the end of a run on full-")
    finally:
        resource.prlimit(service.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
    wait_until(lambda: all(s in completions(store_path) for s in streams))
    wait_for_err(service, "recorded the end of a run on full-")
    done = completions(store_path)
    for stream in streams:
        assert [c for c, _, _ in done[stream]] == requests_of(store_path)[stream], stream
    status, _ = service.stop()
    assert status == 0, "".join(service.err)


MCP_AGENT = AGENT.replace("tools: []", "tools: [mcp__helper__sleep]").replace(
    "max_iterations: 2", "max_iterations: 3")


def stop_with_calls_in_flight(root, model_url, rounds, results):
    """`rounds` times: start, put three runs into a 30 s MCP call, SIGTERM; the exit statuses."""
    port = free_port()
    write_project(root, model_url, port)
    (root / "agents" / "helper.yml").write_text(MCP_AGENT)
    log = root / "mcp.log"
    with open(root / "project.yml", "a") as f:
        f.write(f'mcp_servers:\n  - name: helper\n    command: ["{PYTHON}", "{FAKE_MCP}", '
                f'"log={log}"]\n    allow: [sleep]\n')
    for n in range(rounds):
        service = Service(root)
        try:
            banner(service)
            calls = log.read_text().count('"tools/call"') if log.exists() else 0
            for k in range(3):
                assert post(port, f"r{n}-{k}", "x") == 200
            wait_until(lambda: log.exists() and log.read_text().count('"tools/call"') > calls)
        except BaseException as failure:
            kill(service)
            results.append((None, 0, f"round {n}: {failure!r}\n" + "".join(service.err)))
            return
        status, elapsed = service.stop(signal.SIGTERM)
        results.append((status, elapsed, "".join(service.err)))


def test_stops_with_calls_in_flight_past_the_budget_exit_cleanly_and_record_nothing_after(
        tmp_path, fake_model_server):
    fake_model_server.script({"openai": {"content": None, "tool_calls": [
        {"id": "c1", "name": "mcp__helper__sleep", "arguments": json.dumps({"seconds": 30})}]},
        "repeat": True})
    results = []
    roots = [tmp_path / f"p{k}" for k in range(4)]
    workers = []
    for root in roots:
        root.mkdir()
        workers.append(threading.Thread(target=stop_with_calls_in_flight,
                                        args=(root, fake_model_server.url, 5, results)))
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert len(results) == 20
    for status, elapsed, err in results:
        assert status == 0, err
        assert elapsed < 15, (elapsed, err)
    assert any("left behind" in err for _, _, err in results)

    for root in roots:
        events = all_events(str(root / ".velk" / "events.db"))
        ends = {}
        for position, e in enumerate(events):
            if e.kind_tag == "pipeline_completed":
                ends.setdefault(e.correlation_id, []).append(position)
        requested = {e.correlation_id: e.stream_id for e in events
                     if e.kind_tag == "pipeline_requested"}
        assert len(requested) == 15
        for corr, stream in requested.items():
            if not ends.get(corr):
                # A request the last stop found still waiting is left for a next start, as a
                # crash leaves it (an earlier round's is run by the next round); it never
                # started, so nothing of it follows its request.
                assert stream.startswith("r4-"), (corr, stream)
                assert not [e for e in events if e.correlation_id == corr
                            and e.kind_tag not in ("user_message_received", "pipeline_requested")], corr
                continue
            assert len(ends[corr]) == 1, corr
            after = [e.kind_tag for e in events[ends[corr][0] + 1:] if e.correlation_id == corr]
            assert after == [], (corr, after)


def take_correlation_ids(root):
    """Makes the project's webhook take each request's correlation id from its `corr` field."""
    text = (root / "project.yml").read_text()
    (root / "project.yml").write_text(text.replace(
        'extract: {stream_id: "$.thread", content: "$.text"}',
        'extract: {stream_id: "$.thread", content: "$.text", correlation_id: "$.corr"}'))


def test_a_reused_correlation_id_runs_once_and_records_nothing_more(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    take_correlation_ids(tmp_path)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "once"}, "repeat": True})
    corr = str(uuid.uuid4())

    def post_corr(thread):
        body = json.dumps({"thread": thread, "text": "hi", "corr": corr}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read()

    service = Service(tmp_path, "--poll-interval-ms", "50")
    banner(service)
    # At once and one after another, on the same stream and on another: one run.
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(post_corr("shared"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    replies.append(post_corr("shared"))
    replies.append(post_corr("elsewhere"))
    assert replies == [(200, b"")] * 6
    wait_until(lambda: "shared" in completions(store_path))
    # Another process appends the same request: it is not run either.
    append_request(store_path, "shared", "echo", corr)
    service.wait_for(lambda lines: any("ignored PipelineRequested" in l for l in lines))
    status, _ = service.stop()
    assert status == 0, "".join(service.err)

    # After a restart the id is still on record.
    again = Service(tmp_path)
    banner(again)
    assert post_corr("shared") == (200, b"")
    status, _ = again.stop()
    assert status == 0, "".join(again.err)

    events = all_events(store_path)
    mine = [e.kind_tag for e in events if e.correlation_id == corr]
    assert mine.count("user_message_received") == 1
    assert mine.count("pipeline_requested") == 2  # the webhook's and the other process's
    assert mine.count("pipeline_completed") == 1
    assert len(fake_model_server.requests()) == 1
    assert "elsewhere" not in {e.stream_id for e in events}


@pytest.fixture
def taken_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    yield s.getsockname()[1]
    s.close()


def test_a_webhook_whose_port_is_taken_ends_serve_before_the_banner(tmp_path, fake_model_server,
                                                                     taken_port):
    write_project(tmp_path, fake_model_server.url, taken_port)
    result = velk("serve", "echo", cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        f"error: connector 'hook' (type 'http_inbound') did not start: failed to bind listener on "
        f"127.0.0.1:{taken_port}: Address already in use (os error 98)\n")


def test_an_approval_channel_whose_port_is_taken_ends_the_run(tmp_path, fake_model_server, taken_port):
    write_project(tmp_path, fake_model_server.url, free_port())
    with open(tmp_path / "project.yml", "a") as f:
        f.write(f'approvals:\n  - type: telegram\n    name: phone\n    bot_token: t\n    chat_id: 1\n'
                f'    bind: "127.0.0.1:{taken_port}"\n')
    result = velk("run", "echo", "-i", "message=hi", cwd=tmp_path, timeout=60)
    assert result.returncode == 1, result
    assert result.stderr.endswith(
        f"error: approval channel 'phone' failed to start: failed to bind 127.0.0.1:{taken_port}: "
        f"Address already in use (os error 98)\n"), result.stderr
    assert fake_model_server.requests() == []


def test_velk_run_leaves_the_inputs_alone_and_still_writes_its_outputs(tmp_path, fake_model_server):
    port = free_port()
    stdin_input = "  - type: stdin\n    name: lines\n    pipeline: echo\n"
    write_project(tmp_path, fake_model_server.url, port, stdin_input)
    fake_model_server.script({"openai": {"content": "direct"}})
    ran = subprocess.run([PYTHON, "-m", "velk", "run", "echo", "-i", "message=direct"], cwd=tmp_path,
                         env=python_env(), input="a line for the service\n", capture_output=True,
                         text=True, timeout=120)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "OUT " in ran.stdout  # the stdout output ran
    events = all_events(str(tmp_path / ".velk" / "events.db"))
    assert [e.kind_tag for e in events if e.kind_tag in ("user_message_received", "pipeline_requested")] \
        == ["pipeline_requested"]
    assert {e.source for e in events if e.kind_tag == "pipeline_requested"} == {"engine"}
    # The webhook's port was never opened by the run.
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))
    assert len(fake_model_server.requests()) == 1


def test_a_run_whose_start_the_store_refuses_never_calls_the_model_and_runs_once_later(
        tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    # The first run's answer is held until the store refuses every write; the second request
    # waits behind it for the one worker.
    fake_model_server.script({"openai": {"content": "first answer"}, "hold": "refuse"})
    service = Service(tmp_path, "--max-runs", "1")
    banner(service)
    assert post(port, "refused-1", "first question") == 200
    assert post(port, "refused-2", "second question") == 200
    wait_until(lambda: len(fake_model_server.requests()) == 1)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(service.proc.pid, resource.RLIMIT_FSIZE, (1, hard))
    fake_model_server.release("refuse")
    wait_for_err(service, "failed to record the end of a run on refused-2")
    # The second run could not record its start, so it stopped before the model.
    assert len(fake_model_server.requests()) == 1
    status, _ = service.stop()
    err = "".join(service.err)
    assert status != 0, err
    assert "error: stopped with the end of 2 run(s) not recorded" in err

    # Nothing of the second run is on record but its request: the next start runs it, once. The
    # first had started, so it is closed, not run again.
    assert sorted(requests_of(store_path)) == ["refused-1", "refused-2"]
    assert completions(store_path) == {}
    again = Service(tmp_path, "--max-runs", "1")
    banner(again)
    wait_until(lambda: len(completions(store_path)) == 2)
    status, _ = again.stop()
    assert status == 0, "".join(again.err)
    done = completions(store_path)
    assert done["refused-1"][0][1:] == (False, CUT_OFF)
    assert done["refused-2"][0][1] is True
    asked = [json.loads(r["body"])["messages"][-1]["content"] for r in fake_model_server.requests()]
    assert asked == ["first question", "second question"]


def test_a_stop_under_load_leaves_requests_that_never_started_for_the_next_start(
        tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "slow answer"}, "delay": 0.2, "repeat": True})
    first = Service(tmp_path, "--max-runs", "1")
    banner(first)
    acked = []
    lock = threading.Lock()
    stopping = threading.Event()

    def client(k):
        # Posts until well after the stop: calls that reach the closed webhook fail, never 200.
        for n in range(400):
            try:
                status = post(port, f"c{k}-{n}", "ping")
            except OSError:
                if stopping.is_set():
                    return
                continue
            with lock:
                acked.append((f"c{k}-{n}", status))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    wait_until(lambda: len(completions(store_path)) >= 2)
    stopping.set()
    status, _ = first.stop(signal.SIGTERM)
    for t in threads:
        t.join()
    assert status == 0, "".join(first.err)

    requested = requests_of(store_path)
    assert {s for s, code in acked if code == 200} <= set(requested)
    done = completions(store_path)
    ran = started_runs(store_path)
    left = [s for s in requested if s not in done]
    assert left, "the load outlasts the stop"
    for s in left:
        assert ran.get(s, 0) == 0, s  # it never started
    for s, ends in done.items():
        assert len(ends) == 1, s
        _, success, error = ends[0]
        assert success or error == STOPPED, (s, error)
    out = "".join(first.lines)
    assert f"  -> {len(left)} request(s) that never started are left for the next start\n" in out

    second = Service(tmp_path, "--max-runs", "8")
    banner(second)
    wait_until(lambda: len(completions(store_path)) >= len(requested), timeout=120)
    assert (f"  -> {len(left)} request(s) left open by an earlier server: {len(left)} to run, 0 "
            f"closed as cut off\n") in "".join(second.lines)
    status, _ = second.stop()
    assert status == 0, "".join(second.err)
    after = completions(store_path)
    ran = started_runs(store_path)
    for s in requested:
        assert len(after[s]) == 1, s
        assert ran.get(s, 0) <= 1, s
    for s in left:
        assert after[s][0][1] is True and ran.get(s) == 1, s


def test_a_webhook_for_a_pipeline_serve_does_not_run_ends_serve_before_the_banner(
        tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    text = (tmp_path / "project.yml").read_text()
    (tmp_path / "project.yml").write_text(text.replace("    pipeline: echo\n", "    pipeline: other\n"))
    result = velk("serve", "echo", cwd=tmp_path)
    assert result.returncode == 1
    assert ("error: connector 'hook' (http_inbound) requests pipeline 'other', but this service "
            "serves 'echo'" in result.stderr), result.stderr
    assert "listening" not in result.stdout


def test_a_webhook_that_names_no_pipeline_records_its_messages_and_runs_nothing(
        tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    text = (tmp_path / "project.yml").read_text()
    (tmp_path / "project.yml").write_text(text.replace("    pipeline: echo\n", ""))
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path, "--poll-interval-ms", "50")
    banner(service)
    assert (f"  input: http_inbound 'hook': webhook on http://127.0.0.1:{port}/hook (records "
            "messages only: it names no pipeline)\n") in service.lines
    assert [post(port, f"inbox-{i}", "note") for i in range(3)] == [200] * 3
    status, _ = service.stop()
    assert status == 0, "".join(service.err)
    kinds = [(e.stream_id, e.kind_tag) for e in all_events(store_path) if e.stream_id.startswith("inbox")]
    assert sorted(kinds) == [(f"inbox-{i}", "user_message_received") for i in range(3)]
    assert fake_model_server.requests() == []


def test_a_correlation_text_that_is_no_uuid_still_makes_a_retry_run_once(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    take_correlation_ids(tmp_path)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "once"}, "repeat": True})
    ids = ["order-1234", 42, "d-101", "evt_42"]

    def post_corr(thread, corr):
        body = json.dumps({"thread": thread, "text": "hi", "corr": corr}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status

    service = Service(tmp_path, "--poll-interval-ms", "50")
    banner(service)
    assert [post_corr(f"t-{corr}", corr) for corr in ids for _ in range(2)] == [200] * 8
    wait_until(lambda: len(completions(store_path)) == len(ids), timeout=120)
    status, _ = service.stop()
    assert status == 0, "".join(service.err)
    # A retry after a restart is known too.
    again = Service(tmp_path)
    banner(again)
    assert [post_corr(f"t-{corr}", corr) for corr in ids] == [200] * len(ids)
    status, _ = again.stop()
    assert status == 0, "".join(again.err)

    events = all_events(store_path)
    for corr in ids:
        mine = [e for e in events if e.stream_id == f"t-{corr}" and e.kind_tag in (
            "user_message_received", "pipeline_requested", "pipeline_completed")]
        assert [e.kind_tag for e in mine] == [
            "user_message_received", "pipeline_requested", "pipeline_completed"], corr
        assert len({e.correlation_id for e in mine}) == 1, corr
        assert uuid.UUID(mine[0].correlation_id).version == 5, corr
    assert len(fake_model_server.requests()) == len(ids)


def test_a_cron_input_restarted_more_often_than_its_period_still_fires_once_at_start(
        tmp_path, fake_model_server):
    from datetime import datetime
    write_project(tmp_path, fake_model_server.url, free_port(), extra_connectors=(
        "  - type: cron\n    name: ticker\n    every_secs: 3\n    content: tick\n"
        "    stream_id: ticks\n"))
    store_path = str(tmp_path / ".velk" / "events.db")
    first = Service(tmp_path)
    banner(first)
    first_start = time.monotonic()
    assert first.stop()[0] == 0
    # Down for more than three periods: the schedule was kept, so the next start owes one tick.
    wait_until(lambda: time.monotonic() - first_start > 10, timeout=30)
    restarted_at = time.time()
    second = Service(tmp_path)
    banner(second)

    def ticks():
        return sorted(datetime.fromisoformat(e.timestamp).timestamp() for e in all_events(store_path)
                      if e.kind_tag == "user_message_received" and e.stream_id == "ticks")
    wait_until(lambda: ticks(), timeout=30)
    assert second.stop()[0] == 0
    found = ticks()
    assert found[0] - restarted_at < 2.5, found  # at start, not a period after it
    assert all(b - a >= 2.9 for a, b in zip(found, found[1:])), found  # one, not one per miss


def open_mark(root):
    db = sqlite3.connect(str(root / ".velk" / "connectors.db"))
    try:
        row = db.execute("SELECT cursor FROM connector_cursors WHERE name = ?",
                         ("serve:open-mark:echo",)).fetchone()
    finally:
        db.close()
    return None if row is None else int(row[0].split()[0])


def test_a_request_appended_by_another_process_after_a_stop_runs_at_the_next_start(
        tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "answer"}, "repeat": True})
    first = Service(tmp_path)
    banner(first)
    for n in range(3):
        assert post(port, f"done-{n}", "ping") == 200
    wait_until(lambda: len(completions(store_path)) == 3)
    status, _ = first.stop()
    assert status == 0, "".join(first.err)
    # The stop moved the mark past the whole history.
    assert open_mark(tmp_path) == len(all_events(store_path))

    append_request(store_path, "afar", "echo", str(uuid.uuid4()))
    second = Service(tmp_path)
    banner(second)
    wait_until(lambda: "afar" in completions(store_path))
    assert ("  -> 1 request(s) left open by an earlier server: 1 to run, 0 closed as cut off\n"
            in "".join(second.lines))
    status, _ = second.stop()
    assert status == 0, "".join(second.err)
    assert completions(store_path)["afar"][0][1] is True
    assert all(len(ends) == 1 for ends in completions(store_path).values())
    assert open_mark(tmp_path) == len(all_events(store_path))


def test_a_backup_restored_under_a_newer_mark_closes_the_run_it_held(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    velk_dir = tmp_path / ".velk"
    store_path = str(velk_dir / "events.db")
    fake_model_server.script({"openai": {"content": "first"}, "hold": "a"},
                             {"openai": {"content": "second"}, "hold": "b"},
                             {"openai": {"content": "answer"}, "repeat": True})
    first = Service(tmp_path, "--max-runs", "1")
    banner(first)
    for stream in ("a", "b", "c"):
        assert post(port, stream, "x") == 200
    wait_until(lambda: len(fake_model_server.requests()) == 1)
    # The backup holds a's run under way and b and c waiting.
    live, copy = sqlite3.connect(store_path), sqlite3.connect(str(tmp_path / "backup.db"))
    live.backup(copy)
    live.close()
    copy.close()
    # Live, a's run ends and b's begins; the server dies there.
    fake_model_server.release("a")
    wait_until(lambda: "a" in completions(store_path) and len(fake_model_server.requests()) == 2)
    kill(first)

    # The next start finds a closed, closes b, runs c, and keeps its mark past a, below b; it
    # dies before its stop could move the mark further.
    second = Service(tmp_path)
    banner(second)
    wait_until(lambda: {"b", "c"} <= set(completions(store_path)))
    kill(second)

    for leftover in ("events.db-wal", "events.db-shm"):
        if (velk_dir / leftover).exists():
            (velk_dir / leftover).unlink()
    os.replace(tmp_path / "backup.db", velk_dir / "events.db")
    assert completions(store_path) == {}
    third = Service(tmp_path)
    banner(third)
    wait_until(lambda: {"a", "b", "c"} <= set(completions(store_path)))
    status, _ = third.stop()
    assert status == 0, "".join(third.err)
    assert ("  -> 3 request(s) left open by an earlier server: 2 to run, 1 closed as cut off\n"
            in "".join(third.lines)), "".join(third.lines)
    done = completions(store_path)
    assert done["a"][0][1:] == (False, CUT_OFF)
    assert done["b"][0][1] is True and done["c"][0][1] is True
    assert all(len(ends) == 1 for ends in done.values())


def test_inputs_refused_by_a_full_disk_are_recorded_once_it_takes_them(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port, extra_connectors=(
        "  - type: cron\n    name: ticker\n    every_secs: 1\n    content: tick\n"
        "    stream_id: ticks\n"))
    take_correlation_ids(tmp_path)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "answer"}, "repeat": True})
    corr = str(uuid.uuid4())
    body = json.dumps({"thread": "hooked", "text": "hi", "corr": corr}).encode()

    def post_corr():
        request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=body,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.status
        except urllib.error.HTTPError as refused:
            return refused.code

    service = Service(tmp_path)
    banner(service)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.prlimit(service.proc.pid, resource.RLIMIT_FSIZE, (1, hard))
    try:
        assert post_corr() == 500
        wait_for_err(service, "warning: cron 'ticker': the store refused a message")
    finally:
        resource.prlimit(service.proc.pid, resource.RLIMIT_FSIZE, (hard, hard))
    wait_for_err(service, "cron 'ticker': the store records messages again")
    assert post_corr() == 200
    wait_until(lambda: "hooked" in completions(store_path))
    status, _ = service.stop()
    err = "".join(service.err)
    assert status == 0, err
    assert err.count("warning: cron 'ticker': the store refused a message") == 1, err
    events = all_events(store_path)
    mine = [e.kind_tag for e in events if e.correlation_id == corr]
    assert mine.count("user_message_received") == 1 and mine.count("pipeline_requested") == 1, mine
    ticks = [e for e in events if e.stream_id == "ticks" and e.kind_tag == "user_message_received"]
    assert ticks, "the refused firing went on record once the store took it"


def test_a_terminal_nobody_reads_holds_up_no_run(tmp_path, fake_model_server):
    """Standard output on a pty whose reader never reads (a terminal in copy mode, a stalled ssh
    session): every call is answered and every run completes as fast as with a reader."""
    import pty
    calls = 1500
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    fake_model_server.script({"openai": {"content": "ok"}, "repeat": True})
    store_path = str(tmp_path / ".velk" / "events.db")
    env = python_env()
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    master, slave = pty.openpty()
    with open(tmp_path / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([PYTHON, "-m", "velk", "serve", "echo"], cwd=tmp_path, env=env,
                                stdin=subprocess.DEVNULL, stdout=slave, stderr=err,
                                start_new_session=True)
    os.close(slave)
    try:
        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(listening, timeout=60)

        def completed():
            db = sqlite3.connect(f"file:{store_path}?mode=ro", uri=True, timeout=30)
            try:
                return db.execute("SELECT COUNT(*) FROM events WHERE kind_tag = 'pipeline_completed'"
                                  " AND source = 'velk-serve'").fetchone()[0]
            except sqlite3.Error:
                return 0
            finally:
                db.close()

        statuses = post_all(port, [f"pty-{i}" for i in range(calls)])
        assert statuses == [200] * calls
        wait_until(lambda: completed() >= calls, timeout=180)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=60) == 0, (tmp_path / "stderr.txt").read_text()
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=30)
        os.close(master)
    done = completions(store_path)
    assert sorted(done) == sorted(f"pty-{i}" for i in range(calls))
    assert all(len(runs) == 1 and runs[0][1] for runs in done.values())
