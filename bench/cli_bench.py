#!/usr/bin/python3
"""Whole-process figures of the command line: `velk --version` and `velk events` (human-readable
and --raw) on a store of 10,000 events, each run as a fresh `python3 -m velk` process, as a user
runs it. Prints the median and the fastest of N runs in milliseconds.

    bench/cli_bench.py [--runs N] [--build build/release]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--events", type=int, default=10_000)
    args = parser.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([args.build, os.path.join(ROOT, "python")]))
    sys.path[:0] = [args.build]
    import _velk_core

    with tempfile.TemporaryDirectory() as project:
        os.makedirs(os.path.join(project, ".velk"))
        store = _velk_core.EventStore(os.path.join(project, ".velk", "events.db"))
        for i in range(args.events):
            kind = {"type": "ToolCallCompleted",
                    "data": {"call_id": f"call_{i}", "result": "ok " * 20, "result_preview": "ok",
                             "is_error": i % 7 == 0, "duration_ms": i}}
            store.append(_velk_core.Event(f"pipeline-bench:step:s{i % 10}", kind, "bench"))
        del store
        cases = [
            ("velk --version", ["--version"]),
            (f"velk events -l {args.events}", ["events", "-l", str(args.events)]),
            (f"velk events --raw -l {args.events}", ["events", "--raw", "-l", str(args.events)]),
            ("velk verify", ["verify"]),
        ]
        for label, words in cases:
            timings = []
            for _ in range(args.runs):
                start = time.perf_counter()
                subprocess.run([sys.executable, "-m", "velk", *words], cwd=project, env=env, check=True,
                               stdout=subprocess.DEVNULL)
                timings.append((time.perf_counter() - start) * 1000)
            print(f"{label:<32} median {statistics.median(timings):7.1f} ms   fastest {min(timings):7.1f} ms")


if __name__ == "__main__":
    main()
