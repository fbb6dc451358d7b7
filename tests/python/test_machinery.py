"""Seams of the binding machinery: deferred releases, the fatal-stop exception, the one runtime."""
import weakref

import pytest

from conftest import run_python

hooks = pytest.importorskip("_velk_test_hooks")


class Thing:
    pass


def test_a_reference_dropped_without_the_lock_is_released_later_by_the_interpreter():
    thing = Thing()
    alive = weakref.ref(thing)
    waiting = hooks.drop_without_lock(thing)
    assert waiting >= 1
    del thing
    for _ in range(10_000):  # the interpreter's pending-call check runs the release
        if alive() is None:
            break
    assert alive() is None


def test_a_blocking_call_releases_what_was_dropped_while_it_waited():
    thing = Thing()
    alive = weakref.ref(thing)
    assert hooks.drop_in_blocking_call(thing) == 0
    del thing
    assert alive() is None


def test_a_fatal_stop_passes_except_exception():
    with pytest.raises(BaseException) as info:
        try:
            hooks.fatal_stop("the invariant broke")
        except Exception:  # must not catch it
            pytest.fail("a fatal stop was caught as an Exception")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "FatalStop"
    assert str(info.value) == "the invariant broke"


PROBE_ERRORS = [
    (lambda: hooks.bind_probe(), "Probe.tool() missing 1 required keyword argument: 'description'"),
    (lambda: hooks.bind_probe(len, 2, description="d"),
     "Probe.tool() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: hooks.bind_probe(func=len, description="d"),
     "Probe.tool() got some positional-only arguments passed as keyword arguments: 'func'"),
    (lambda: hooks.bind_probe(description="d", other=1), "Probe.tool() got an unexpected keyword argument 'other'"),
]


@pytest.mark.parametrize("call, message", PROBE_ERRORS)
def test_binder_keyword_only_and_positional_only_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binder_fills_keyword_only_slots():
    assert hooks.bind_probe(description="d") == (None, "d", None)
    assert hooks.bind_probe(len, name="n", description="d") == (len, "d", "n")


def test_two_threads_at_the_first_use_create_one_runtime(tmp_path):
    process = run_python(
        """
        import os, sys, threading, _velk_core
        threads = lambda: len(os.listdir('/proc/self/task'))
        store = _velk_core.EventStore(sys.argv[1])
        gate = threading.Barrier(2)
        def first_use():
            gate.wait()
            store.count('s')
        workers = [threading.Thread(target=first_use) for _ in range(2)]
        before = threads()
        for w in workers: w.start()
        for w in workers: w.join()
        import time
        deadline = time.monotonic() + 5
        while threads() > before + os.cpu_count() and time.monotonic() < deadline:
            time.sleep(0.01)  # a joined thread can linger in /proc for a moment
        after = threads()
        print(before, after, os.cpu_count())
        """,
        str(tmp_path / "events.db"),
    )
    assert process.returncode == 0, process.stderr
    before, after, cpus = map(int, process.stdout.split())
    assert after == before + cpus
