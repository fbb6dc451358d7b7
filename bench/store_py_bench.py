#!/usr/bin/python3
"""Appends per second through one Python `EventStore` on disk, shared by 1, 4, 16 and 64 Python
threads, each thread appending to its own stream (the store gives up the interpreter lock while it
waits, so threads that append together share a commit). The last line compares 64 threads with
one; the goal is 10x.

    bench/store_py_bench.py [--build build/release] [--dir /var/tmp] [--events 6400]

VELK_BENCH_QUICK=1 runs small sizes (the figures then mean nothing).
"""
import argparse
import os
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rate(EventStore, Event, folder, threads, total):
    path = os.path.join(folder, f"threads-{threads}.db")
    store = EventStore(path)
    per_thread = max(1, total // threads)
    batches = [[Event(f"thread-{t}", {"type": "WorkflowStarted",
                                      "data": {"user_message": f"message {i}", "node_count": 3}},
                      "bench")
                for i in range(per_thread)] for t in range(threads)]
    start = threading.Barrier(threads + 1)
    failures = []

    def work(events):
        start.wait()
        for event in events:
            try:
                store.append(event)
            except Exception as error:  # noqa: BLE001 - counted and reported below
                failures.append(error)

    workers = [threading.Thread(target=work, args=(b,)) for b in batches]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join()
    took = time.perf_counter() - began
    if failures:
        raise SystemExit(f"{len(failures)} appends failed, the first: {failures[0]}")
    for t in range(threads):
        assert store.verify_chain(f"thread-{t}") == per_thread
    return threads * per_thread / took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--dir", default="/var/tmp", help="a folder on disk (not tmpfs)")
    parser.add_argument("--events", type=int, default=6400, help="appends of each figure")
    parser.add_argument("--rounds", type=int, default=3, help="the best of this many runs counts")
    args = parser.parse_args()
    quick = os.environ.get("VELK_BENCH_QUICK") is not None
    if quick:
        args.events, args.rounds = 128, 1
    sys.path.insert(0, os.path.abspath(args.build))
    from _velk_core import Event, EventStore

    rates = {}
    for threads in (1, 4, 16, 64):
        best = 0.0
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory(dir=args.dir, prefix="velk-store-py-bench-") as folder:
                best = max(best, rate(EventStore, Event, folder, threads,
                                      args.events if threads > 1 else args.events // 3))
        rates[threads] = best
        print(f"{threads:3d} threads: {best:10.0f} appends/s", flush=True)
    ratio = rates[64] / rates[1]
    print(f"64 threads / 1 thread = {ratio:.2f}x ({'goal 10x met' if ratio >= 10 else 'below goal 10x'})")


if __name__ == "__main__":
    main()
