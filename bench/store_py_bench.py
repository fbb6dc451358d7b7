#!/usr/bin/python3
"""Appends per second through one Python `EventStore` on disk, shared by 1, 4, 16 and 64 Python
threads, each thread appending to its own stream (the store gives up the interpreter lock while it
waits, so threads that append together share a commit). Then the ceiling: the same rows (read back
from the 64 threads' file) inserted with Python's sqlite3 from one thread, 64 to a commit, into a
file the store made, with the store's settings, on the same file system. The last lines compare
64 threads with one (goal 10x) and with that ceiling (goal 0.6x).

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


def raw_rate(EventStore, rows_from, folder):
    """Rows of `rows_from` inserted by hand 64 to a commit; appends per second."""
    import sqlite3

    source = sqlite3.connect(rows_from)
    rows = source.execute(
        "SELECT event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, "
        "causation_id, source, prev_hash, hash FROM events ORDER BY id").fetchall()
    source.close()
    path = os.path.join(folder, "raw.db")
    EventStore(path)  # the store's schema and write-ahead logging
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    insert = ("INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, "
              "correlation_id, causation_id, source, prev_hash, hash) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
    began = time.perf_counter()
    for first in range(0, len(rows), 64):
        db.execute("BEGIN IMMEDIATE")
        db.executemany(insert, rows[first:first + 64])
        db.execute("COMMIT")
    took = time.perf_counter() - began
    db.close()
    return len(rows) / took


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
    raw = 0.0
    for threads in (1, 4, 16, 64):
        best = 0.0
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory(dir=args.dir, prefix="velk-store-py-bench-") as folder:
                best = max(best, rate(EventStore, Event, folder, threads,
                                      args.events if threads > 1 else args.events // 3))
                if threads == 64:
                    # In turn with the threads, so that a drift of the disk meets both.
                    raw = max(raw, raw_rate(EventStore, os.path.join(folder, "threads-64.db"),
                                            folder))
        rates[threads] = best
        print(f"{threads:3d} threads: {best:10.0f} appends/s", flush=True)
    print(f"raw sqlite3, 64 to a commit: {raw:10.0f} rows/s", flush=True)
    ratio = rates[64] / rates[1]
    print(f"64 threads / 1 thread = {ratio:.2f}x ({'goal 10x met' if ratio >= 10 else 'below goal 10x'})")
    ceiling = rates[64] / raw
    print(f"64 threads / raw sqlite3 64 to a commit = {ceiling:.2f}x "
          f"({'goal 0.6x met' if ceiling >= 0.6 else 'below goal 0.6x'})")


if __name__ == "__main__":
    main()
