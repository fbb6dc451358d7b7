"""`velk serve`'s webhook under connection load: idle and slow clients, however many, neither
hold up an authenticated post nor delay it when they time out together, and a thousand posts at
once under a descriptor limit of 1024 leave the runs the descriptors they need."""
import json
import os
import resource
import socket
import subprocess
import threading
import time

from slow_clients import SlowClients, flood_once
from test_serve import Service, completions, free_port, post_raw, wait_until, write_project


def with_token(root):
    text = (root / "project.yml").read_text()
    (root / "project.yml").write_text(
        text.replace("    pipeline: echo\n", "    pipeline: echo\n    auth: {type: bearer, token: tok}\n"))


POSTS = 2000


class LimitedService(Service):
    """`velk serve echo` whose soft and hard descriptor limits are both `limit`."""

    def __init__(self, root, limit):
        original = subprocess.Popen

        def popen(*args, **kwargs):
            kwargs["preexec_fn"] = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            return original(*args, **kwargs)

        subprocess.Popen = popen
        try:
            super().__init__(root)
        finally:
            subprocess.Popen = original


def test_idle_and_slow_connections_do_not_hold_up_an_authenticated_post(memory_tmp_path,
                                                                       fake_model_server):
    # Timed against the others' 10 s: the store is kept off the disk, whose flushes other work
    # on the machine can make slow.
    tmp_path = memory_tmp_path
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    with_token(tmp_path)
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    # 600 clients that connect and send nothing, and 400 that send one header line every second
    # and never finish; all of them time out together about 10 s from now.
    idle = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(600)]
    times = []
    try:
        with SlowClients(port, 400, every=1):
            # Posts through the first 13 s: before, while and after the others time out.
            started_all = time.monotonic()
            i = 0
            while time.monotonic() - started_all < 13:
                body = json.dumps({"thread": f"good-{i}", "text": "x"}).encode()
                started = time.monotonic()
                status, _ = post_raw(port, body, "application/json", token="tok", timeout=30)
                times.append(time.monotonic() - started)
                assert status == 200
                i += 1
                time.sleep(0.25)
    finally:
        for s in idle:
            s.close()
    times.sort()
    print(f"{len(times)} posts beside 1000 idle or slow connections: median "
          f"{times[len(times) // 2] * 1000:.1f} ms, slowest {times[-1] * 1000:.1f} ms")
    # Waiting behind the others would take their 10 s; the bound only allows for a busy machine.
    assert times[-1] < 2.0, times
    status, elapsed = service.stop()
    assert status == 0, "".join(service.err)
    assert elapsed < 10


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_two_thousand_posts_at_once_under_a_limit_of_1024_descriptors_all_run(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    store_path = str(tmp_path / ".velk" / "events.db")
    fake_model_server.script({"openai": {"content": "answer"}, "delay": 1, "repeat": True})
    service = LimitedService(tmp_path, 1024)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))

    most = [0]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.05):
            try:
                most[0] = max(most[0], descriptors(service.proc.pid))
            except OSError:
                pass

    sampler = threading.Thread(target=sample)
    sampler.start()
    # Every request is on its way before any answer is read.
    clients = []
    for n in range(POSTS):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        body = json.dumps({"thread": f"load-{n}", "text": "ping"}).encode()
        s.sendall(b"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        clients.append(s)
    statuses = []
    for s in clients:
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        statuses.append(reply.split(b" ", 2)[1] if reply else b"closed")
        s.close()
    try:
        assert statuses.count(b"200") == POSTS, {v: statuses.count(v) for v in set(statuses)}
        wait_until(lambda: len(completions(store_path)) >= POSTS, timeout=300)
    finally:
        sampling.set()
        sampler.join()
    print(f"{POSTS} posts at once under a limit of 1024 descriptors: at most {most[0]} held")
    done = completions(store_path)
    failed = [(stream, runs) for stream, runs in done.items() if len(runs) != 1 or not runs[0][1]]
    assert not failed, failed[:5]
    status, _ = service.stop()
    assert status == 0, "".join(service.err)


def test_chunked_floods_are_cut_off_at_the_bound_while_a_post_is_served(tmp_path, fake_model_server):
    port = free_port()
    write_project(tmp_path, fake_model_server.url, port)
    with_token(tmp_path)
    service = Service(tmp_path)
    service.wait_for(lambda lines: any("press Ctrl+C to stop" in l for l in lines))
    results = {}

    def flood(kind):
        results[kind] = flood_once(port, kind)

    floods = [threading.Thread(target=flood, args=(k,)) for k in ("extensions", "trailers")]
    for t in floods:
        t.start()
    body = json.dumps({"thread": "good", "text": "x"}).encode()
    status, _ = post_raw(port, body, "application/json", token="tok", timeout=30)
    assert status == 200
    for t in floods:
        t.join(timeout=60)
    for kind, (sent, answer) in results.items():
        # Cut off at the bound (64 KiB of framing), not at the 64 MiB the client would send,
        # allowing for what the sockets' buffers hold on the way.
        assert answer == 413, (kind, sent, answer)
        assert sent < 16 * 1024 * 1024, (kind, sent)
    assert service.rss_kib() < 200 * 1024
    status, _ = service.stop()
    assert status == 0, "".join(service.err)
