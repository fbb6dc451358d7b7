#!/usr/bin/python3
"""Time and peak memory of `velk serve` from its start to its banner, on an empty store and on a
store holding a long history of completed runs (nothing open), so the start-up's cost can be seen
to follow the open work rather than the history. Each run of a history is four events (the
webhook's message and request, the run's start and the service's completion); the store is filled
by appending one real run through the store and copying its rows under fresh ids in SQL (the
copies' hash chains are not rebuilt: nothing here verifies them). Prints, per store, the median
and fastest wall time to the banner over N starts and the highest peak RSS, then the ratios to the
empty store. The first start on a filled store also builds the store's indexes and reads the
whole history once to keep the open mark that later starts read above; it is timed apart.
Each store is measured with a warm page cache and with a cold one (the store's file dropped from
the page cache before every start, by posix_fadvise, which touches no other file).

Peak RSS is the child's own high-water mark (VmHWM) read when the banner appears. The rusage of
a reaped child is no measure here: the child is started by vfork and exec, and Linux carries the
parent's high-water mark over the exec into the child's ru_maxrss, so it reports this script's
own peak (the store filling's) for every start.

    bench/serve_startup_bench.py [--events 1000000] [--runs 5] [--build build/release]

VELK_BENCH_QUICK=1 makes it a quick pass (20,000 events, 2 starts).
"""
import argparse
import os
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

AGENT = "name: helper\nmodel: fake-model\nsystem_prompt: s\ntools: []\n"
PIPELINE = ("name: echo\ninputs: [{name: message}]\nsteps:\n  - id: only\n    agent: helper\n"
            "    task: \"${inputs.message}\"\n")


def write_project(root):
    os.makedirs(os.path.join(root, "agents"))
    os.makedirs(os.path.join(root, "pipelines"))
    os.makedirs(os.path.join(root, ".velk"))
    with open(os.path.join(root, "agents", "helper.yml"), "w") as f:
        f.write(AGENT)
    with open(os.path.join(root, "pipelines", "echo.yml"), "w") as f:
        f.write(PIPELINE)
    with open(os.path.join(root, "project.yml"), "w") as f:
        f.write("name: bench\nllm:\n  provider: openai\n  base_url: http://127.0.0.1:9/v1\n"
                "  model: fake-model\n  api_key: k\n")


def fill(core, path, events):
    runs = events // 4
    store = core.EventStore(path)
    corr = str(uuid.uuid4())
    template = [
        ("UserMessageReceived", {"content": {"User": "ping " * 20},
                                 "connector": "hook"}, "hook"),
        ("PipelineRequested", {"pipeline": "echo", "inputs": {"message": "ping " * 20}}, "hook"),
        ("WorkflowStarted", {"user_message": "ping " * 20, "node_count": 1}, "engine"),
        ("PipelineCompleted", {"pipeline": "echo", "success": True,
                               "final_output": "answer " * 200, "error": None}, "velk-serve"),
    ]
    for kind, data, source in template:
        event = core.Event("t0", {"type": kind, "data": data}, source)
        event.with_correlation(corr)
        store.append(event)
    del store
    db = sqlite3.connect(path)
    rows = db.execute("SELECT event_id, sequence, timestamp, kind_tag, data, source, prev_hash, hash "
                      "FROM events ORDER BY id").fetchall()
    batch = []
    for n in range(1, runs):
        c = str(uuid.uuid4())
        stream = f"t{n}"
        for event_id, seq, ts, kind, data, source, prev, h in rows:
            e = str(uuid.uuid4())
            text = data.replace(event_id, e).replace(corr, c).replace('"t0"', f'"{stream}"')
            batch.append((e, stream, seq, ts, kind, text, c, source, prev, h))
        if len(batch) >= 40_000:
            db.executemany("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, "
                           "data, correlation_id, source, prev_hash, hash) VALUES "
                           "(?,?,?,?,?,?,?,?,?,?)", batch)
            batch.clear()
    if batch:
        db.executemany("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, "
                       "data, correlation_id, source, prev_hash, hash) VALUES (?,?,?,?,?,?,?,?,?,?)",
                       batch)
    db.commit()
    total = db.execute("SELECT COUNT(*) FROM events").fetchone()[0]
    db.close()
    return total


def drop_from_page_cache(root):
    for name in ("events.db", "events.db-wal", "events.db-shm"):
        path = os.path.join(root, ".velk", name)
        if not os.path.exists(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise SystemExit(f"no VmHWM for {pid}")


def start_to_banner(root, env, cold=False):
    """Seconds from the start to the banner, and the process's peak RSS in MB until then."""
    if cold:
        drop_from_page_cache(root)
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "velk", "serve", "echo"], cwd=root, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    elapsed = rss = None
    for line in proc.stdout:
        if "press Ctrl+C to stop" in line:
            elapsed = time.perf_counter() - start
            rss = peak_rss_mb(proc.pid)
            break
    proc.send_signal(signal.SIGINT)
    proc.stdout.read()
    proc.wait()
    if elapsed is None:
        raise SystemExit(f"serve gave no banner in {root}")
    return elapsed, rss


def measure(label, root, env, runs, cold=False):
    times, peaks = [], []
    for _ in range(runs):
        t, rss = start_to_banner(root, env, cold)
        times.append(t)
        peaks.append(rss)
    print(f"{label:<40} median {statistics.median(times) * 1000:8.1f} ms  "
          f"fastest {min(times) * 1000:8.1f} ms  peak RSS {max(peaks):6.1f} MB", flush=True)
    return statistics.median(times), max(peaks)


def main():
    quick = os.environ.get("VELK_BENCH_QUICK") == "1"
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20_000 if quick else 1_000_000)
    parser.add_argument("--runs", type=int, default=2 if quick else 5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.build, os.path.join(ROOT, "python")]))
    sys.path[:0] = [args.build]
    import _velk_core

    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as full:
        write_project(empty)
        write_project(full)
        total = fill(_velk_core, os.path.join(full, ".velk", "events.db"), args.events)
        base_time, base_rss = measure("empty store, warm", empty, env, args.runs)
        base_cold, _ = measure("empty store, cold", empty, env, args.runs, cold=True)
        first, _ = start_to_banner(full, env)
        print(f"{'first start on the filled store':<40} {first * 1000:8.1f} ms (builds indexes and the mark)")
        label = f"{total:,} events, nothing open"
        time_full, rss_full = measure(label + ", warm", full, env, args.runs)
        time_cold, rss_cold = measure(label + ", cold", full, env, args.runs, cold=True)
        print(f"ratio to the empty store: warm {time_full / base_time:.2f}x, "
              f"cold {time_cold / base_cold:.2f}x; peak RSS {max(rss_full, rss_cold):.1f} MB "
              f"(empty {base_rss:.1f} MB)")


if __name__ == "__main__":
    main()
