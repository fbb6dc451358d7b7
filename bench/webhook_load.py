#!/usr/bin/python3
"""Load figures of `velk serve`'s webhook, each against a fresh service and the scripted model
server on 127.0.0.1:

  descriptors  N posts sent at once (all on their way before any answer is read) to a service
               whose soft and hard descriptor limits are both 1024: the answers, the runs that
               failed, and the most descriptors the service held; then 5,000 posts without the
               limit, and the most descriptors held.
  idle         authenticated posts one after another beside 1,000 idle connections, then beside
               1,000 slow-loris connections (one header line a second, re-opened as they are
               closed), then around the moment 200 idle connections time out together: the
               median, p99 and slowest answer of each.
  inflight     webhook answers per second while 64 runs are in flight: a feeder posts a new run
               each time one completes, so 64 are always under way (the scripted model answers
               after --inflight-delay seconds), while one client posts one after another for
               --seconds and times each answer (each of its runs counts among the 64).
  flood        authenticated posts one after another beside 16 clients that flood a chunked
               body (half with long chunk extensions, half with trailers that never end), each
               opened again once it is cut off: the median, p99 and slowest answer, and the
               service's peak RSS.
  shared       runs on one stream id against runs on a stream id each: --probes runs posted one
               after another (each waited for) after 0, 100, 1,000 and --earlier runs (those
               posted by 8 senders): the service's CPU time per run and its RSS, each beside a
               fresh service's, the two probed in turn, and their ratio (goal: after 5,000 runs
               on one stream at most 1.2x; the ratio after 0 runs shows the measure's noise).

    bench/webhook_load.py [--build build/release] [--posts 1000] [--model-delay 1.0]
                          [--seconds 10] [--floods 16] [--in-flight 64] [--inflight-delay 0.05]
                          [--earlier 5000] [--probes 100] [which ...]
"""
import argparse
import json
import multiprocessing
import os
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
from fake_model_server import FakeModelServer  # noqa: E402
from slow_clients import FloodClients, SlowClients  # noqa: E402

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_project(root, model_url, port):
    os.makedirs(os.path.join(root, "agents"))
    os.makedirs(os.path.join(root, "pipelines"))
    with open(os.path.join(root, "agents", "helper.yml"), "w") as f:
        f.write("name: helper\ndescription: answers\ntools: []\nmax_iterations: 2\n")
    with open(os.path.join(root, "pipelines", "echo.yml"), "w") as f:
        f.write(PIPELINE)
    with open(os.path.join(root, "project.yml"), "w") as f:
        f.write(f"""name: load
llm:
  provider: openai
  base_url: {model_url}/v1
  model: fake-model
  api_key: test-key
connectors:
  - type: http_inbound
    name: hook
    port: {port}
    path: /hook
    auth: {{type: bearer, token: tok}}
    extract: {{stream_id: "$.thread", content: "$.text"}}
    pipeline: echo
""")


class Service:
    def __init__(self, build, root, limit=None):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([build, os.path.join(ROOT, "python")]),
                   NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
        preexec = None
        if limit:
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))  # noqa: E731
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "velk", "serve", "echo"], cwd=root,
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, preexec_fn=preexec,
                                     start_new_session=True)
        for raw in self.proc.stdout:
            if b"press Ctrl+C to stop" in raw:
                break
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.most_fds = 0
        self._sampling = threading.Event()
        self._sampler = threading.Thread(target=self._sample)
        self._sampler.start()

    def _sample(self):
        while not self._sampling.wait(0.05):
            try:
                self.most_fds = max(self.most_fds, len(os.listdir(f"/proc/{self.proc.pid}/fd")))
            except OSError:
                pass

    def stop(self):
        self._sampling.set()
        self._sampler.join()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def completions(root):
    import _velk_core
    store = _velk_core.EventStore(path=os.path.join(root, ".velk", "events.db"))
    found = {}
    for e in store.read_all(0, 10_000_000):
        if e.kind_tag == "pipeline_completed" and e.source == "velk-serve":
            found.setdefault(e.stream_id, []).append(e.kind["data"]["success"])
    return found


def request_bytes(thread):
    body = json.dumps({"thread": thread, "text": "ping"}).encode()
    return (b"POST /hook HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
            b"Content-Type: application/json\r\n" + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


def posts_at_once(port, count, prefix):
    clients = []
    for n in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=300)
        s.sendall(request_bytes(f"{prefix}-{n}"))
        clients.append(s)
    statuses = {}
    for s in clients:
        reply = b""
        try:
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        status = reply.split(b" ", 2)[1].decode() if reply else "closed"
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    return statuses


def wait_for_runs(root, count, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = completions(root)
        if len(done) >= count:
            return done
        time.sleep(0.5)
    return completions(root)


def post(port, thread, timeout=60):
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/hook", data=json.dumps({"thread": thread, "text": "x"}).encode(),
        headers={"Content-Type": "application/json", "Authorization": "Bearer tok"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=timeout) as reply:
        assert reply.status == 200, reply.status


def timed_post(port, i):
    started = time.monotonic()
    post(port, f"good-{i}")
    return time.monotonic() - started


def figures(times):
    times = sorted(times)
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000  # noqa: E731
    return f"median {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms, slowest {times[-1] * 1000:.1f} ms ({len(times)} posts)"


def descriptors(build, model, posts):
    for limit, count in ((1024, posts), (None, 5000)):
        with tempfile.TemporaryDirectory() as root:
            port = free_port()
            make_project(root, model.url, port)
            service = Service(build, root, limit)
            try:
                statuses = posts_at_once(port, count, "load")
                accepted = statuses.get("200", 0)
                done = wait_for_runs(root, accepted)
            finally:
                service.stop()
            failed = sum(1 for runs in done.values() if not all(runs))
            where = f"under a limit of {limit} descriptors" if limit else "without a limit"
            print(f"descriptors: {count} posts at once {where}: answers {statuses}, "
                  f"{len(done)} runs completed, {failed} failed; at most {service.most_fds} "
                  f"descriptors held")


def idle(build, model, seconds):
    with tempfile.TemporaryDirectory() as root:
        port = free_port()
        make_project(root, model.url, port)
        service = Service(build, root)
        try:
            def posts_for(duration):
                times, until, i = [], time.monotonic() + duration, 0
                while time.monotonic() < until:
                    times.append(timed_post(port, i))
                    i += 1
                    time.sleep(0.02)
                return times

            sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(1000)]
            print(f"idle: beside 1000 idle connections: {figures(posts_for(seconds))}")
            for s in sockets:
                s.close()

            with SlowClients(port, 1000, every=1, reopen=True):
                print(f"idle: beside 1000 slow-loris connections: {figures(posts_for(seconds))}")

            # 200 that time out together (the request limit is 10 s): posts from 8 s to 13 s.
            sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
            time.sleep(8)
            print(f"idle: while 200 idle connections time out together: {figures(posts_for(5))}")
            for s in sockets:
                s.close()
        finally:
            service.stop()


def inflight(build, model, seconds, in_flight):
    import _velk_core
    with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="velk-webhook-load-") as root:
        port = free_port()
        make_project(root, model.url, port)
        service = Service(build, root)
        store = _velk_core.EventStore(path=os.path.join(root, ".velk", "events.db"))
        lock = threading.Lock()
        state = {"started": 0, "completed": 0, "seen": 0}
        stop = threading.Event()
        changed = threading.Condition(lock)

        def watch():
            # Global ids are gapless in a store only this service writes, so the count of events
            # read so far is where the next page starts.
            while not stop.is_set():
                page = store.read_all(state["seen"], 10_000)
                done = sum(1 for e in page if e.kind_tag == "pipeline_completed" and e.source == "velk-serve")
                with changed:
                    state["seen"] += len(page)
                    state["completed"] += done
                    changed.notify_all()
                if not page:
                    time.sleep(0.02)

        def feed():
            n = 0
            while not stop.is_set():
                with changed:
                    changed.wait_for(lambda: stop.is_set() or state["started"] - state["completed"] < in_flight,
                                     timeout=1)
                    if stop.is_set() or state["started"] - state["completed"] >= in_flight:
                        continue
                    state["started"] += 1
                post(port, f"feed-{n}", timeout=120)
                n += 1

        threads = [threading.Thread(target=watch)] + [threading.Thread(target=feed) for _ in range(8)]
        try:
            for t in threads:
                t.start()
            with changed:
                changed.wait_for(lambda: state["started"] >= in_flight, timeout=120)
            times, until, i = [], time.monotonic() + seconds, 0
            completed_before = state["completed"]
            began = time.monotonic()
            while time.monotonic() < until:
                with changed:
                    state["started"] += 1
                started = time.monotonic()
                post(port, f"probe-{i}", timeout=120)
                times.append(time.monotonic() - started)
                i += 1
            took = time.monotonic() - began
            runs = state["completed"] - completed_before
        finally:
            stop.set()
            with changed:
                changed.notify_all()
            for t in threads:
                t.join()
            service.stop()
        print(f"inflight: {len(times) / took:.1f} webhook answers/s with {in_flight} runs in flight "
              f"({figures(times)}); {runs / took:.1f} runs completed/s")


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SharedTarget:
    """A service of its own in a folder of its own, posted to on one stream or a stream each, with
    the count of the runs it completed read from its log."""

    def __init__(self, build, model, root, one_stream):
        self.port = free_port()
        make_project(root, model.url, self.port)
        self.service = Service(build, root)
        self.db = sqlite3.connect(f"file:{os.path.join(root, '.velk', 'events.db')}?mode=ro",
                                  uri=True)
        self.one_stream = one_stream
        self.posted = 0
        self.lock = threading.Lock()
        # Counted from the rows after the last one seen, so that the bench's own reads stay as
        # short as the service's (a count over every run would hold a read of the log for longer
        # and longer, and keep the service from restarting its log).
        self.seen_id = 0
        self.seen = 0

    def thread(self):
        with self.lock:
            self.posted += 1
            n = self.posted
        return "shared" if self.one_stream else f"thread-{n}"

    def completed(self):
        row = self.db.execute("SELECT COUNT(*), MAX(id) FROM events WHERE kind_tag = "
                              "'pipeline_completed' AND source = 'velk-serve' AND id > ?",
                              (self.seen_id,)).fetchone()
        if row[0]:
            self.seen += row[0]
            self.seen_id = row[1]
        return self.seen

    def wait_for_all(self):
        while self.completed() < self.posted:
            time.sleep(0.002)

    def fill(self, count):
        # Eight senders, each waiting for its own runs to be taken up before it posts more.
        per_sender = [count // 8 + (1 if i < count % 8 else 0) for i in range(8)]
        senders = [threading.Thread(target=lambda k=k: [post(self.port, self.thread(), 120)
                                                        for _ in range(k)])
                   for k in per_sender]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        self.wait_for_all()

    def probe(self):
        """One run posted and waited for; the service's CPU time over it."""
        before = cpu_seconds(self.service.proc.pid)
        post(self.port, self.thread())
        self.wait_for_all()
        return cpu_seconds(self.service.proc.pid) - before

    def close(self):
        self.db.close()
        self.service.stop()


def shared(build, model, earlier, probes):
    """Runs on one stream against runs on a stream each: the service's CPU per run (the runs
    posted one after another, each waited for) and its RSS after 0, 100, 1,000 and `earlier`
    runs before them, each figure beside a fresh service's, probed in turn with it so that both
    see the same machine (the disk's flush time and the neighbours' load drift from one minute to
    the next more than the service's cost does)."""
    marks = sorted({0, 100, 1000, earlier})
    for mode in ("one stream", "a stream each"):
        lines = []
        with tempfile.TemporaryDirectory(dir="/var/tmp", prefix="velk-webhook-shared-") as root:
            target = SharedTarget(build, model, root, mode == "one stream")
            try:
                for mark in marks:
                    target.fill(mark - target.posted)
                    with tempfile.TemporaryDirectory(dir="/var/tmp",
                                                     prefix="velk-webhook-fresh-") as fresh_root:
                        fresh = SharedTarget(build, model, fresh_root, mode == "one stream")
                        try:
                            # In turn, each first in every other pair, so that neither always
                            # runs just after the other (or after a pause).
                            cpu = [0.0, 0.0]
                            for i in range(probes):
                                for k in ((0, 1) if i % 2 == 0 else (1, 0)):
                                    cpu[k] += (target, fresh)[k].probe()
                            rss = [rss_kib(t.service.proc.pid) / 1024 for t in (target, fresh)]
                        finally:
                            fresh.close()
                    ms = [c * 1000 / probes for c in cpu]
                    lines.append(f"after {mark:>5} runs: {ms[0]:5.1f} ms CPU per run, RSS "
                                 f"{rss[0]:5.1f} MB; a fresh service beside it: {ms[1]:5.1f} ms, "
                                 f"{rss[1]:5.1f} MB; ratio {ms[0] / ms[1]:.2f}x CPU, "
                                 f"{rss[0] / rss[1]:.2f}x RSS")
            finally:
                target.close()
        print(f"shared: {probes} runs one after another on {mode}:")
        for line in lines:
            print("  " + line)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_floods(port, count, stop, cut_off):
    with FloodClients(port, count) as clients:
        stop.wait()
    cut_off.value = len(clients.results)


def flood(build, model, seconds, count=16):
    with tempfile.TemporaryDirectory() as root:
        port = free_port()
        make_project(root, model.url, port)
        service = Service(build, root)
        try:
            # The floods run in a process of their own, so their threads do not slow the timed
            # client's.
            stop, cut_off = multiprocessing.Event(), multiprocessing.Value("i", 0)
            flooder = multiprocessing.Process(target=run_floods, args=(port, count, stop, cut_off))
            flooder.start()
            times, peak, i = [], 0, 0
            try:
                time.sleep(1)
                until = time.monotonic() + seconds
                while time.monotonic() < until:
                    times.append(timed_post(port, i))
                    peak = max(peak, rss_kib(service.proc.pid))
                    i += 1
                    time.sleep(0.02)
            finally:
                stop.set()
                flooder.join(timeout=60)
            print(f"flood: beside {count} chunked floods ({cut_off.value} cut off): "
                  f"{figures(times)}; peak RSS {peak / 1024:.0f} MB")
        finally:
            service.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--posts", type=int, default=1000)
    parser.add_argument("--model-delay", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=10.0, help="posting time of each idle figure")
    parser.add_argument("--in-flight", type=int, default=64, help="runs kept in flight by inflight")
    parser.add_argument("--inflight-delay", type=float, default=0.05, help="the model's delay in inflight")
    parser.add_argument("--floods", type=int, default=16, help="flooding clients of the flood figure")
    parser.add_argument("--earlier", type=int, default=5000, help="runs before the last figure of shared")
    parser.add_argument("--probes", type=int, default=100, help="runs timed at each figure of shared")
    parser.add_argument("which", nargs="*", default=["descriptors", "idle", "flood", "inflight", "shared"])
    args = parser.parse_args()
    # The service runs in a temporary project folder: a relative build path would not reach it.
    args.build = os.path.abspath(args.build)
    sys.path.insert(0, args.build)
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    with FakeModelServer() as model:
        model.script({"openai": {"content": "answer"}, "delay": args.model_delay, "repeat": True})
        if "descriptors" in args.which:
            descriptors(args.build, model, args.posts)
        if "idle" in args.which:
            idle(args.build, model, args.seconds)
        if "flood" in args.which:
            flood(args.build, model, args.seconds, args.floods)
    if "inflight" in args.which:
        with FakeModelServer() as model:
            model.script({"openai": {"content": "answer"}, "delay": args.inflight_delay, "repeat": True})
            inflight(args.build, model, args.seconds, args.in_flight)
    if "shared" in args.which:
        with FakeModelServer() as model:
            model.script({"openai": {"content": "answer"}, "repeat": True})
            shared(args.build, model, args.earlier, args.probes)


if __name__ == "__main__":
    main()
