#!/usr/bin/python3
"""Whole-process figures of the command line: `velk --version` and `velk events` (human-readable
and --raw) on a store of 10,000 events, each run as a fresh process started the way the installed
`velk` script starts (the interpreter running the launcher), next to the bare interpreter's own
start-up and `python3 -m velk`. Prints the median and the fastest wall time of N runs and the median CPU time, in milliseconds.
Quote figures taken on an idle machine: a busy one mostly measures its scheduler.

    bench/cli_bench.py [--runs N] [--build build/release]
"""
import argparse
import resource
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
        # What the installed script runs (see python/velk/_build.py).
        launcher = [sys.executable, "-c", "import sys; from velk import main; main(['velk', *sys.argv[1:]])"]
        cases = [
            ("python3 -c pass (baseline)", None),
            ("velk --version", ["--version"]),
            ("python3 -m velk --version", ["-m"]),
            (f"velk events -l {args.events}", ["events", "-l", str(args.events)]),
            (f"velk events --raw -l {args.events}", ["events", "--raw", "-l", str(args.events)]),
            ("velk verify", ["verify"]),
        ]
        for label, words in cases:
            timings = []
            cpu = []
            for _ in range(args.runs):
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.perf_counter()
                if words is None:
                    command = [sys.executable, "-c", "pass"]
                elif words == ["-m"]:
                    command = [sys.executable, "-m", "velk", "--version"]
                else:
                    command = [*launcher, *words]
                subprocess.run(command, cwd=project, env=env, check=True, stdout=subprocess.DEVNULL)
                timings.append((time.perf_counter() - start) * 1000)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu.append((after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000)
            # CPU time (user + system) is less disturbed by other load than wall time.
            print(f"{label:<32} median {statistics.median(timings):7.1f} ms   fastest {min(timings):7.1f} ms"
                  f"   cpu median {statistics.median(cpu):7.1f} ms")


if __name__ == "__main__":
    main()
