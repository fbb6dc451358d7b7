"""`velk serve` as a service: requests from another process and from a webhook are served, a stdout
output prints its lines, Ctrl-C and SIGTERM stop it in order within 10 s leaving no process
behind, and a 60-second soak keeps its memory flat and serves every request."""
import fcntl
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
import uuid

import pytest

from conftest import PYTHON, python_env, run_python
from slow_clients import SlowClients
from _velk_core import Event, EventStore

PIPELINE = """name: echo
inputs:
  - name: message
steps:
  - id: answer
    agent: helper
    task: "${inputs.message}"
output:
  step: answer
"""

AGENT = """name: helper
description: answers
tools: []
max_iterations: 2
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hook_connectors(port):
    """A project's `connectors:` key with the webhook `hook` on `port` for pipeline echo, which
    takes the stream id and the message from a request's `thread` and `text`."""
    return f"""connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /hook
    extract: {{stream_id: "$.thread", content: "$.text"}}
    pipeline: echo
"""


def write_project(root, model_url, port, extra_connectors=""):
    (root / "agents").mkdir()
    (root / "pipelines").mkdir()
    (root / "agents" / "helper.yml").write_text(AGENT)
    (root / "pipelines" / "echo.yml").write_text(PIPELINE)
    (root / "pipelines" / "other.yml").write_text(PIPELINE.replace("name: echo", "name: other"))
    (root / "project.yml").write_text(f"""name: svc
llm:
  provider: openai
  base_url: {model_url}/v1
  model: fake-model
  api_key: test-key
{hook_connectors(port)}{extra_connectors}outputs:
  - type: stdout
    name: console
    on: [pipeline_completed]
    template: "OUT {{{{ event.stream_id }}}} {{{{ event.success }}}}"
""")


class Service:
    """`velk serve echo` in its own session, its standard output collected line by line."""

    def __init__(self, root, *args):
        env = python_env()
        env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
        self.proc = subprocess.Popen([PYTHON, "-m", "velk", "serve", "echo", *args], cwd=root, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.lines = []
        self.err = []
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines)),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _read(self, stream, into):
        for raw in stream:
            with self.cond:
                into.append(raw.decode("utf-8", "replace"))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                assert left > 0, "".join(self.lines) + "\n--- stderr\n" + "".join(self.err)
                self.cond.wait(left)

    def stop(self, signum=signal.SIGINT, limit=10):
        started = time.monotonic()
        self.proc.send_signal(signum)
        status = self.proc.wait(timeout=30)
        elapsed = time.monotonic() - started
        for r in self.readers:
            r.join(timeout=10)
        return status, elapsed

    def group_members(self):
        """Processes still in the service's process group (its children included)."""
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.proc.pid:
                members.append(int(entry))
        return members

    def socket_count(self):
        """The sockets the service has open (its listeners and the connections it took)."""
        count = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                count += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return count

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def post(port, thread, text):
    body = json.dumps({"thread": thread, "text": text}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.status


def append_request(store_path, stream, pipeline, correlation):
    event = Event(stream, {"type": "PipelineRequested",
                           "data": {"pipeline": pipeline, "inputs": {"message": "from afar"}}},
                  "other-process")
    event.with_correlation(correlation)
    EventStore(path=store_path).append(event)


def all_events(store_path):
    return EventStore(path=store_path).read_all(0, 1_000_000)


def completions(store_path):
    """{stream: [(correlation, success, error)]} of the PipelineCompleted events by velk-serve."""
    found = {}
    for e in all_events(store_path):
        if e.kind_tag == "pipeline_completed" and e.source == "velk-serve":
            data = e.kind["data"]
            found.setdefault(e.stream_id, []).append((e.correlation_id, data["success"], data["error"]))
    return found


def requests_of(store_path):
    found = {}
    for e in all_events(store_path):
        if e.kind_tag == "pipeline_requested" and e.kind["data"]["pipeline"] == "echo":
            found.setdefault(e.stream_id, []).append(e.correlation_id)
    return found


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_serves_other_processes_and_webhooks_then_stops_in_order(tmp_path, fake_model_server, signum):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    assert "".join(service.lines[:5]) == (
        "velk serve: listening for PipelineRequested events targeting 'echo'\n"
        f"  store: {tmp_path}/.velk/events.db\n  poll:  50ms\n"
        f"  input: http_inbound 'hook': webhook on http://127.0.0.1:{port}/hook\n"
        "  press Ctrl+C to stop\n")

    # Appended by another process once the banner is up: always served. Requests are taken in
    # the store's order, so once the one appended after the ignored request is taken, the
    # ignored one has been passed by.
    remote = str(uuid.uuid4())
    append_request(store_path, "remote-1", "echo", remote)
    append_request(store_path, "ignored-1", "other", str(uuid.uuid4()))
    append_request(store_path, "remote-2", "echo", str(uuid.uuid4()))
    assert post(port, "hook-1", "hello") == 200

    service.wait_for(lambda lines: sum(l.startswith("OUT ") for l in lines) >= 3)
    out = "".join(service.lines)
    assert f"  -> received PipelineRequested for 'echo' (corr={remote}, stream=remote-1)\n" in out
    assert "stream=hook-1)\n" in out
    assert "OUT remote-1 true\n" in out and "OUT hook-1 true\n" in out
    assert "ignored-1" not in out

    done = completions(store_path)
    assert done["remote-1"] == [(remote, True, None)]
    hook_request = requests_of(store_path)["hook-1"]
    assert done["hook-1"] == [(hook_request[0], True, None)]
    assert "ignored-1" not in done

    status, elapsed = service.stop(signum)
    assert status == 0, "".join(service.err)
    assert elapsed < 10
    assert "".join(service.lines).endswith("\nshutting down\u2026\n")
    assert service.group_members() == []


def test_half_sent_webhook_requests_do_not_hold_up_the_stop(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    sockets = service.socket_count()
    held = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"thr")
        held.append(s)
    # The service holds all eight, half read, when it is told to stop.
    wait_until(lambda: service.socket_count() >= sockets + 8)
    status, elapsed = service.stop()
    for s in held:
        s.close()
    assert status == 0, "".join(service.err)
    assert elapsed < 10
    assert service.group_members() == []


@pytest.mark.soak
def test_soak_sixty_seconds_memory_flat_and_every_request_served(tmp_path, fake_model_server):
    port = free_port()
    cron = ("  - type: cron\n    name: tick\n    every_secs: 1\n    content: tick\n"
            "    pipeline: echo\n")
    write_project(tmp_path, fake_model_server.url, port, cron)
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    stop = threading.Event()
    posted = []

    def client():
        n = 0
        while not stop.is_set() and n < 2000:
            assert post(port, f"soak-{n}", "ping") == 200
            posted.append(n)
            n += 1
            stop.wait(0.05)

    worker = threading.Thread(target=client)
    started = time.monotonic()
    worker.start()
    rss = {}
    for mark in (20, 60):
        # The soak is a test of time: memory is sampled at these points of real time.
        time.sleep(max(0, started + mark - time.monotonic()))
        rss[mark] = service.rss_kib()
    stop.set()
    worker.join(timeout=60)

    # Let the runs in flight finish, then stop: every request has its completion on record.
    def settled():
        wanted, done = requests_of(store_path), completions(store_path)
        return all(len(done.get(s, [])) >= len(c) for s, c in wanted.items())
    deadline = time.monotonic() + 60
    while not settled() and time.monotonic() < deadline:
        time.sleep(0.5)
    status, elapsed = service.stop()
    assert status == 0 and elapsed < 10
    wanted = requests_of(store_path)

    assert abs(rss[60] - rss[20]) <= rss[20] * 0.10, rss
    assert len(posted) > 100
    done = completions(store_path)
    # The cron input goes on firing until the stop closes it: a tick recorded after the stop held
    # the runs back is left for the next start, and the stop says so. Every other request ran.
    never_started = 0
    for stream, correlations in wanted.items():
        ended = sorted(c for c, _, _ in done.get(stream, []))
        open_ones = sorted(set(correlations) - set(ended))
        assert sorted(set(correlations) & set(ended)) == ended, stream
        assert stream == "tick" or not open_ones, stream
        never_started += len(open_ones)
    if never_started:
        assert (f"  -> {never_started} request(s) that never started are left for the next "
                "start\n") in "".join(service.lines)
    verified = subprocess.run([PYTHON, "-m", "velk", "verify"], cwd=tmp_path, env=python_env(),
                              capture_output=True, text=True, timeout=120)
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_a_run_cut_short_by_the_stop_is_recorded_as_failed(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"hang": True})
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    assert post(port, "slow-1", "take your time") == 200
    service.wait_for(lambda lines: any("stream=slow-1)" in l for l in lines))
    deadline = time.monotonic() + 30
    while not fake_model_server.requests() and time.monotonic() < deadline:
        time.sleep(0.05)
    status, elapsed = service.stop()
    assert status == 0, "".join(service.err)
    assert elapsed < 10
    request = requests_of(store_path)["slow-1"][0]
    assert completions(store_path)["slow-1"] == [
        (request, False, "service stopped before the run completed")]
    ended = [e.kind["data"]["success"] for e in all_events(store_path)
             if e.stream_id == "slow-1" and e.kind_tag == "workflow_completed"]
    assert ended == [False]
    assert service.group_members() == []


TALLY_TOOL = """name: tally
description: Count one call
parameters:
  type: object
  properties:
    word: {type: string}
implementation:
  kind: shell
  command_template: "echo tally-${args.word}"
  timeout_secs: 10
"""


def velk(*args, cwd, timeout=120):
    env = python_env()
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def script_one_tool_call(server, word):
    server.script({"openai": {"content": None, "tool_calls": [
        {"id": "call_1", "name": "tally", "arguments": json.dumps({"word": word})}]}},
        {"openai": {"content": f"counted {word}"}})


def wait_until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.05)


def test_runs_of_other_commands_beside_a_server_run_once(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    (tmp_path / "agents" / "helper.yml").write_text(AGENT.replace("tools: []", "tools: [tally]"))
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "tally.yml").write_text(TALLY_TOOL)
    with open(tmp_path / "project.yml", "a") as f:
        f.write('policy:\n  enabled: true\n  allow: ["echo *"]\n')
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path, "--poll-interval-ms", "50")
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    script_one_tool_call(fake_model_server, "run")
    ran = velk("run", "echo", "-i", "message=from the command line", cwd=tmp_path)
    assert ran.returncode == 0, ran.stdout + ran.stderr

    script_one_tool_call(fake_model_server, "api")
    api = run_python(f"""
        from _velk_core import Runtime
        result = Runtime.for_project({str(tmp_path)!r}, approval="none").run_pipeline(
            "echo", {{"message": "from python"}})
        assert result.success, result
    """)
    assert api.returncode == 0, api.stdout + api.stderr

    parent = next(e.stream_id for e in all_events(store_path) if e.kind_tag == "pipeline_requested")
    script_one_tool_call(fake_model_server, "resume")
    resumed = velk("resume", parent, "--from-step", "answer", cwd=tmp_path)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr

    # A request from another writer, appended after the three: once it is served, the watcher
    # has handed the server everything before it.
    sentinel = str(uuid.uuid4())
    append_request(store_path, "sentinel", "echo", sentinel)
    wait_until(lambda: "sentinel" in completions(store_path))

    events = all_events(store_path)
    calls = [e.kind["data"]["result"] for e in events
             if e.kind_tag == "tool_call_completed" and not e.kind["data"]["is_error"]]
    assert sorted(c.strip() for c in calls) == ["tally-api", "tally-resume", "tally-run"], calls
    own = {e.stream_id for e in events if e.kind_tag == "pipeline_requested" and e.source == "engine"}
    assert len(own) == 3
    for stream in own:
        started = [e for e in events if e.stream_id == stream and e.kind_tag == "workflow_started"]
        assert len(started) == 1, stream
        ends = [e for e in events if e.stream_id == stream and e.kind_tag == "pipeline_completed"]
        assert [e.source for e in ends] == ["engine"], stream
    out = "".join(service.lines)
    assert out.count("  -> received PipelineRequested") == 1, out
    assert "stream=sentinel)" in out
    status, _ = service.stop()
    assert status == 0, "".join(service.err)


def test_one_server_per_store_until_it_dies(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = tmp_path / ".velk" / "events.db"
    first = Service(tmp_path)
    first.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    second = velk("serve", "echo", cwd=tmp_path, timeout=60)
    assert second.returncode == 1
    assert second.stderr == (f"error: another velk serve (pid {first.proc.pid}) is already "
                             f"serving the store {store_path}\n")
    assert second.stdout == ""

    os.killpg(first.proc.pid, signal.SIGKILL)
    first.proc.wait(timeout=30)
    for r in first.readers:
        r.join(timeout=10)

    third = Service(tmp_path)
    third.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    assert post(port, "after-restart", "hello") == 200
    wait_until(lambda: "after-restart" in completions(str(store_path)))
    status, _ = third.stop()
    assert status == 0, "".join(third.err)


@pytest.mark.parametrize("link", ["symlink", "hard link"])
def test_a_link_to_the_store_meets_the_same_lock(tmp_path, fake_model_server, link):
    first_root, second_root = tmp_path / "first", tmp_path / "second"
    first_root.mkdir()
    second_root.mkdir()
    write_project(first_root, fake_model_server.url, free_port())
    write_project(second_root, fake_model_server.url, free_port())
    first = Service(first_root)
    first.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    store = first_root / ".velk" / "events.db"
    (second_root / ".velk").mkdir()
    linked = second_root / ".velk" / "events.db"
    if link == "symlink":
        linked.symlink_to(store)
    else:
        os.link(store, linked)
    second = velk("serve", "echo", cwd=second_root, timeout=60)
    assert second.returncode == 1, second.stdout
    # A hard link in another folder has no lock file of its own naming the holder.
    holder = f"pid {first.proc.pid}" if link == "symlink" else "pid unknown"
    assert second.stderr == f"error: another velk serve ({holder}) is already serving the store {linked}\n"
    assert second.stdout == ""
    status, _ = first.stop()
    assert status == 0, "".join(first.err)


def post_raw(port, body, content_type, token=None, timeout=30):
    headers = {"Content-Type": content_type}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(f"http://127.0.0.1:{port}/hook", data=body, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.headers
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers


def test_slow_senders_do_not_starve_the_webhook_and_form_bodies_are_read_whole(
        memory_tmp_path, fake_model_server):
    # The posts are timed against the slow clients' beat; the store is kept off the disk so that
    # a slow flush elsewhere on the machine is not taken for a post held up by a slow client.
    tmp_path = memory_tmp_path
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    text = (tmp_path / "project.yml").read_text()
    (tmp_path / "project.yml").write_text(
        text.replace("    pipeline: echo\n", "    pipeline: echo\n    auth: {type: bearer, token: tok}\n"))
    store_path = str(tmp_path / ".velk" / "events.db")
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    # Thirty-two clients that each send one header line every 2 s and never finish.
    with SlowClients(port, 32, every=2):
        times = []
        for i in range(4):
            body = json.dumps({"thread": f"good-{i}", "text": "x"}).encode()
            started = time.monotonic()
            status, _ = post_raw(port, body, "application/json", token="tok")
            times.append(time.monotonic() - started)
            assert status == 200
            time.sleep(1.5)  # paces the posts across the slow clients' 2 s beat
        assert max(times) < 1.0, times

        # curl's default type for -d, over the 8 KiB that some servers allow form bodies.
        body = json.dumps({"thread": "form", "text": "y" * 8970}).encode()
        assert len(body) >= 9000
        status, _ = post_raw(port, body, "application/x-www-form-urlencoded", token="tok")
        assert status == 200
        wait_until(lambda: "form" in completions(store_path))
        requested = [e for e in all_events(store_path)
                     if e.stream_id == "form" and e.kind_tag == "pipeline_requested"]
        assert requested[0].kind["data"]["inputs"]["message"] == "y" * 8970
    status, elapsed = service.stop()
    assert status == 0, "".join(service.err)
    assert elapsed < 10


def process_counts(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


def test_load_a_thousand_requests_in_flight_stay_within_bounded_threads(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "slow answer"}, "delay": 0.5, "repeat": True})
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    samples = []
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.1):
            try:
                samples.append(process_counts(service.proc.pid))
            except (OSError, StopIteration):
                pass

    sampler = threading.Thread(target=sample)
    sampler.start()
    statuses = []
    lock = threading.Lock()

    def client(k):
        for n in range(k, 1000, 16):
            status = post(port, f"load-{n}", "ping")
            with lock:
                statuses.append(status)

    clients = [threading.Thread(target=client, args=(k,)) for k in range(16)]
    try:
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        assert statuses.count(200) == 1000
        wait_until(lambda: len(completions(store_path)) >= 1000, timeout=300)
    finally:
        sampling.set()
        sampler.join()
    done = completions(store_path)
    assert all(len(done[f"load-{n}"]) == 1 and done[f"load-{n}"][0][1] for n in range(1000))
    most_threads = max(t for t, _ in samples)
    most_fds = max(f for _, f in samples)
    print(f"load: {len(samples)} samples, at most {most_threads} threads, {most_fds} descriptors")
    assert most_threads < 100, most_threads
    assert most_fds < 400, most_fds
    status, elapsed = service.stop()
    assert status == 0, "".join(service.err)


@pytest.mark.parametrize("max_runs", [1, 2])
def test_max_runs_bounds_the_runs_in_flight(tmp_path, fake_model_server, max_runs):
    # Each model reply waits until two calls are in flight at once (or fails after 10 s): so the
    # two runs succeed only when two may run together.
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "together"}, "barrier": 2, "repeat": True})
    service = Service(tmp_path, "--max-runs", str(max_runs))
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    assert post(port, "first", "a") == 200
    assert post(port, "second", "b") == 200
    wait_until(lambda: "first" in completions(store_path), timeout=60)
    first_ok = completions(store_path)["first"][0][1]
    if max_runs == 2:
        wait_until(lambda: "second" in completions(store_path), timeout=60)
        assert first_ok and completions(store_path)["second"][0][1]
    else:
        assert not first_ok, "a second run was let in beside the first"
    status, _ = service.stop()
    assert status == 0, "".join(service.err)


def start_with_unread_stdout(root):
    """`velk serve echo` whose standard output is a one-page pipe that is never read (its read end
    stays open); gives the process and the read end."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    env = python_env()
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    proc = subprocess.Popen([PYTHON, "-m", "velk", "serve", "echo"], cwd=root, env=env,
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                            start_new_session=True)
    os.close(write_end)
    return proc, read_end


def test_a_console_nobody_reads_holds_up_neither_dispatching_nor_the_stop(tmp_path, fake_model_server):
    # The service's own lines and its stdout output's lines all go to the unread pipe.
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    proc, read_end = start_with_unread_stdout(tmp_path)
    try:
        wait_until(lambda: os.path.exists(store_path) and proc.poll() is None and _accepts(port))
        count = 240
        statuses = []
        lock = threading.Lock()

        def client(k):
            for n in range(k, count, 8):
                status = post(port, f"unread-{n}", "ping")
                with lock:
                    statuses.append(status)

        clients = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        assert statuses.count(200) == count
        wait_until(lambda: len(completions(store_path)) >= count, timeout=120)
        assert all(done[0][1] for done in completions(store_path).values())
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
        elapsed = time.monotonic() - started
        err = proc.stderr.read().decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(read_end)
    assert status == 0, err
    assert elapsed < 10
    # Said once, on standard error.
    assert err.count("standard output is not being read") == 1, err


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def test_a_signal_repeated_during_the_stop_does_not_kill_the_process(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    assert post(port, "before-stop", "hi") == 200
    service.wait_for(lambda lines: any(l.startswith("OUT before-stop") for l in lines))
    # SIGTERM again and again from the first one until the process has ended: each arrives at
    # some moment of the stop, the last ones after everything of the service has stopped.
    service.proc.send_signal(signal.SIGTERM)
    while service.proc.poll() is None:
        try:
            service.proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            break
        try:
            service.proc.wait(timeout=0.002)
        except subprocess.TimeoutExpired:
            pass
    status = service.proc.wait(timeout=30)
    for r in service.readers:
        r.join(timeout=10)
    assert status == 0, "".join(service.err)
    assert "".join(service.lines).endswith("\nshutting down\u2026\n")
