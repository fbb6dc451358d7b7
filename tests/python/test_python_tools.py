"""Python tools called the way the engine calls them: keyword arguments from the JSON object,
coroutines driven to their end, every failure reported as a failure text, and no deadlock
whichever thread calls and whoever holds the interpreter lock."""

import asyncio

import pytest

hooks = pytest.importorskip("_velk_tool_hooks")

MODES = ["held", "released", "thread"]


def add(a, b):
    return a + b


async def add_later(a, b):
    await asyncio.sleep(0)
    return a + b


def needs_one(x):
    return x


def returns_none():
    return None


def returns_dict():
    return {"k": 1, "s": "v"}


def takes_any(**kwargs):
    return sorted(kwargs)


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class BadError(Exception):
    def __str__(self):
        raise RuntimeError("nested")


def returns_unprintable():
    return Unprintable()


def raises_bad_error():
    raise BadError()


def raises_interrupt():
    raise KeyboardInterrupt("stop")


def raises_exit():
    raise SystemExit(3)


async def coro_raises():
    raise LookupError("gone")


async def coro_cancelled():
    raise asyncio.CancelledError("cancelled inside")


async def coro_interrupted():
    raise KeyboardInterrupt("from the coroutine")


async def coro_mentions_running_loop():
    # A tool's own error that happens to name a running loop is its failure, not a cue.
    raise RuntimeError("no running event loop here")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "function, arguments, ok, text",
    [
        (add, '{"a": 2, "b": 3}', True, "5"),
        (add_later, '{"a": 2, "b": 3}', True, "5"),
        (add, '{"a": "x", "b": "y"}', True, "xy"),
        (returns_none, "{}", True, "None"),
        (returns_dict, "{}", True, "{'k': 1, 's': 'v'}"),
        (takes_any, '{"z": 1, "a": [1, 2]}', True, "['a', 'z']"),
        (needs_one, "[1, 2]", False,
         "python tool 'probe' arg conversion: TypeError: "
         "Expected dict: 'list' object cannot be converted to 'PyDict'"),
        (needs_one, '"text"', False,
         "python tool 'probe' arg conversion: TypeError: "
         "Expected dict: 'str' object cannot be converted to 'PyDict'"),
        (returns_unprintable, "{}", False, "python tool 'probe' str(): ValueError: no text"),
        (raises_bad_error, "{}", False,
         "python tool 'probe' raised: BadError: <exception str() failed>"),
        (raises_interrupt, "{}", False, "python tool 'probe' raised: KeyboardInterrupt: stop"),
        (raises_exit, "{}", False, "python tool 'probe' raised: SystemExit: 3"),
        (coro_raises, "{}", False, "python tool 'probe' coroutine: LookupError: gone"),
        (coro_cancelled, "{}", False,
         "python tool 'probe' coroutine: CancelledError: cancelled inside"),
        (coro_interrupted, "{}", False,
         "python tool 'probe' coroutine: KeyboardInterrupt: from the coroutine"),
        (coro_mentions_running_loop, "{}", False,
         "python tool 'probe' coroutine: RuntimeError: no running event loop here"),
    ],
)
def test_outcomes(function, arguments, ok, text, mode):
    assert hooks.call_tool(function, arguments, mode) == (ok, text)


@pytest.mark.parametrize("mode", MODES)
def test_argument_errors_come_from_the_interpreter(mode):
    ok, text = hooks.call_tool(needs_one, "{}", mode)
    assert not ok
    assert text.startswith("python tool 'probe' raised: TypeError: ")
    assert "missing 1 required positional argument: 'x'" in text
    ok, text = hooks.call_tool(needs_one, '{"x": 1, "y": 2}', mode)
    assert not ok
    assert "unexpected keyword argument 'y'" in text


@pytest.mark.parametrize("mode", MODES)
def test_coroutine_called_from_inside_a_running_loop(mode):
    """A caller already inside an event loop: the coroutine runs on a loop of its own thread,
    and its result and failures come back all the same."""

    async def caller():
        return (hooks.call_tool(add_later, '{"a": 1, "b": 41}', mode),
                hooks.call_tool(coro_raises, "{}", mode),
                hooks.call_tool(coro_interrupted, "{}", mode))

    assert asyncio.run(caller()) == (
        (True, "42"),
        (False, "python tool 'probe' coroutine: LookupError: gone"),
        (False, "python tool 'probe' coroutine: KeyboardInterrupt: from the coroutine"),
    )


def test_no_name_added_to_main():
    import __main__

    async def caller():
        return hooks.call_tool(add_later, '{"a": 1, "b": 1}', "held")

    assert asyncio.run(caller()) == (True, "2")
    assert not hasattr(__main__, "_velk_run_coro")


def test_handle_dropped_without_the_lock_is_released_later():
    import sys

    thing = object()
    baseline = sys.getrefcount(thing)
    hooks.drop_handle_without_lock(thing)
    # The queued release runs at the interpreter's next pending-call check.
    for _ in range(100000):
        if sys.getrefcount(thing) == baseline:
            break
    assert sys.getrefcount(thing) == baseline
