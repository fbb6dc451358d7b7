"""Outputs across commands and stores: `velk run` waits for its outputs to deliver what the run
stored and records what each delivery got, so a later `velk serve` posts none of it again; an
output's kept position names its store, so a store file that replaced it, or a lost cursor
store, starts the output at the end with a warning naming it and what it starts past."""
import collections
import concurrent.futures
import os
import signal

from conftest import FakeModelServer, run_python
from test_serve import Service, all_events, free_port, post, velk, wait_until, write_project
from test_serve_outputs import header

POSTER = """  - type: http_post
    name: poster
    on: [pipeline_completed]
    url: "{receiver}/receive"
    body_template: "{{{{ event.stream_id }}}}"
"""


def start_service(root):
    service = Service(root, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    return service


def stop_service(service):
    status, _ = service.stop(signal.SIGTERM)
    assert status == 0, "".join(service.err)
    return "".join(service.err)


def project_with_poster(root, model_url, receiver):
    port = free_port()
    write_project(root, model_url, port)
    with open(root / "project.yml", "a") as f:
        f.write(POSTER.format(receiver=receiver.url))
    return port, str(root / ".velk" / "events.db")


def bodies(receiver):
    return [r["body"] for r in receiver.requests()]


def test_run_delivers_what_it_stored_and_a_later_serve_posts_none_of_it_again(
        tmp_path, fake_model_server):
    runs = 4
    with FakeModelServer() as receiver:
        # Slow enough that every run ends with its delivery still under way.
        receiver.script({"status": 200, "delay": 0.3, "repeat": True})
        port, store_path = project_with_poster(tmp_path, fake_model_server.url, receiver)
        first = start_service(tmp_path)
        assert post(port, "before", "hi") == 200
        wait_until(lambda: any(e.kind_tag == "outbound_dispatched" for e in all_events(store_path)))
        stop_service(first)

        # Two at a time: each delivers its own run's events, not the other's.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            done = list(pool.map(lambda i: velk("run", "echo", "-i", f"message=run {i}",
                                                cwd=tmp_path), range(runs)))
        for ran in done:
            assert ran.returncode == 0, ran.stdout + ran.stderr
            assert "warning: output" not in ran.stderr, ran.stderr
        by_run = {e.id: e.stream_id for e in all_events(store_path)
                  if e.kind_tag == "pipeline_completed" and e.source == "engine"}
        assert len(by_run) == runs
        # Each delivered once before its command ended, and the record says so, event by event.
        sent = collections.Counter(header(r, "X-Velk-Event-Id") for r in receiver.requests())
        assert sent == collections.Counter(list(by_run) + [next(
            e.id for e in all_events(store_path) if e.kind_tag == "pipeline_completed"
            and e.source == "velk-serve")])
        reports = [(e.kind_tag, e.causation_id) for e in all_events(store_path)
                   if e.kind_tag.startswith("outbound_") and e.source == "poster"]
        assert sorted(r for r in reports if r[1] in by_run) == sorted(
            ("outbound_dispatched", i) for i in by_run)
        assert not any(tag == "outbound_failed" for tag, _ in reports)

        again = start_service(tmp_path)
        assert post(port, "after", "hi") == 200
        wait_until(lambda: "after" in bodies(receiver))
        err = stop_service(again)
        requests = receiver.requests()
    assert "warning: output" not in err, err
    sent = collections.Counter(header(r, "X-Velk-Event-Id") for r in requests)
    assert set(sent.values()) == {1}, sent
    assert [r["body"] for r in requests][runs + 1:] == ["after"]


def test_a_store_replaced_or_a_cursor_store_lost_starts_outputs_at_the_end_and_says_so(
        tmp_path, fake_model_server):
    with FakeModelServer() as receiver:
        receiver.script({"status": 200, "repeat": True})
        port, store_path = project_with_poster(tmp_path, fake_model_server.url, receiver)
        first = start_service(tmp_path)
        assert post(port, "one", "hi") == 200
        wait_until(lambda: bodies(receiver) == ["one"])
        stop_service(first)

        # Another store file in its place, holding more events than the kept position counts.
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(store_path + suffix):
                os.rename(store_path + suffix, str(tmp_path / ("old.db" + suffix)))
        written = run_python(f"""
from _velk_core import Event, EventStore
store = EventStore(path={store_path!r})
for i in range(40):
    store.append(Event(f"other-{{i}}", {{"type": "PipelineCompleted",
                                        "data": {{"pipeline": "echo", "success": True}}}}, "x"))
""")
        assert written.returncode == 0, written.stderr
        replaced = start_service(tmp_path)
        assert post(port, "two", "hi") == 200
        wait_until(lambda: "two" in bodies(receiver))
        replaced_err = stop_service(replaced)

        os.remove(tmp_path / ".velk" / "connectors.db")
        stored = len(all_events(store_path))
        lost = start_service(tmp_path)
        assert post(port, "three", "hi") == 200
        wait_until(lambda: "three" in bodies(receiver))
        lost_err = stop_service(lost)
        sent = bodies(receiver)

    assert sent == ["one", "two", "three"]
    for name in ("poster", "console"):
        assert (f"warning: output '{name}' kept its position in another store: it starts at the "
                f"end of this store, past the 40 events stored before it, and does not deliver "
                f"them") in replaced_err, replaced_err
        assert (f"warning: output '{name}' has no kept position: it starts at the end of this "
                f"store, past the {stored} events stored before it, and does not deliver them"
                ) in lost_err, lost_err
