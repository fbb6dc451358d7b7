"""Argument binding, conversion and borrowing, as every method of the module shares them."""
import pathlib
import sqlite3
import threading
import time

import pytest

import _velk_core
from _velk_core import Event, EventBus, EventStore
from conftest import workflow_kind


@pytest.fixture
def bus(store):
    return EventBus(store)


@pytest.fixture
def event():
    return Event("s", workflow_kind(), "test")


BINDING_ERRORS = [
    (lambda s, b, e: s.read_stream("s"),
     "EventStore.read_stream() missing 1 required positional argument: 'from_seq'"),
    (lambda s, b, e: s.read_stream(),
     "EventStore.read_stream() missing 2 required positional arguments: 'stream_id' and 'from_seq'"),
    (lambda s, b, e: Event(),
     "Event.__new__() missing 3 required positional arguments: 'stream_id', 'kind', and 'source'"),
    (lambda s, b, e: EventBus(),
     "EventBus.__new__() missing 1 required positional argument: 'store'"),
    (lambda s, b, e: s.read_stream("s", 1, 2),
     "EventStore.read_stream() takes 2 positional arguments but 3 were given"),
    (lambda s, b, e: s.last_sequence("s", "t"),
     "EventStore.last_sequence() takes 1 positional arguments but 2 were given"),
    (lambda s, b, e: s.count("s", None, 3),
     "EventStore.count() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda s, b, e: b.subscribe().recv(1, 2),
     "Subscription.recv() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda s, b, e: s.read_stream("s", stream_id="t", from_seq=1),
     "EventStore.read_stream() got multiple values for argument 'stream_id'"),
    (lambda s, b, e: s.last_sequence("s", stream="x"),
     "EventStore.last_sequence() got an unexpected keyword argument 'stream'"),
    (lambda s, b, e: b.subscribe().recv(timeout=1),
     "Subscription.recv() got an unexpected keyword argument 'timeout'"),
    (lambda s, b, e: s.append({}),
     "argument 'event': 'dict' object cannot be converted to 'Event'"),
    (lambda s, b, e: b.publish(event=s),
     "argument 'event': 'EventStore' object cannot be converted to 'Event'"),
    (lambda s, b, e: s.read_stream(1, 1),
     "argument 'stream_id': 'int' object cannot be converted to 'str'"),
    (lambda s, b, e: s.read_stream("s", "1"),
     "argument 'from_seq': 'str' object cannot be interpreted as an integer"),
    (lambda s, b, e: s.read_all(0, 1.5),
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (lambda s, b, e: s.count("s", kind_tag=3),
     "argument 'kind_tag': 'int' object cannot be converted to 'str'"),
    (lambda s, b, e: EventBus(store=object()),
     "argument 'store': 'object' object cannot be converted to 'EventStore'"),
    (lambda s, b, e: EventStore(pathlib.Path("events.db")),
     "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
    (lambda s, b, e: Event("s", '{"type": "WorkflowCompleted", "data": {"success": true}}', "t"),
     "argument 'kind': 'str' object cannot be converted to 'dict'"),
    (lambda s, b, e: Event(b"s", workflow_kind(), "t"),
     "argument 'stream_id': 'bytes' object cannot be converted to 'str'"),
    (lambda s, b, e: e.with_correlation(None),
     "argument 'id': 'NoneType' object cannot be converted to 'str'"),
    (lambda s, b, e: b.subscribe_correlation(correlation_id=7),
     "argument 'correlation_id': 'int' object cannot be converted to 'str'"),
    (lambda s, b, e: b.subscribe().recv("1"),
     "argument 'timeout_secs': must be real number, not str"),
    (lambda s, b, e: Event.from_json(json="{}", extra=1),
     "Event.from_json() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_and_conversion_errors(store, bus, event, call, message):
    with pytest.raises(TypeError) as info:
        call(store, bus, event)
    assert str(info.value) == message
    if message.startswith("argument '"):
        # the replaced error's own cause is taken over; these conversions raise none
        assert info.value.__cause__ is None


def test_keyword_arguments_bind_like_positional_ones(store, event):
    assert store.append(event=event) == 1
    assert len(store.read_stream(from_seq=1, stream_id="s")) == 1
    assert store.count(stream_id="s", kind_tag=None) == 1
    assert EventBus(store=store) is not None


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


U64_CASES = [
    (0, None),
    (True, None),
    (2**63 - 1, None),
    (2**64 - 1, RuntimeError),  # converts; the store binds signed 64-bit values and refuses it
    (Index(3), None),
    (-1, OverflowError),
    (2**64, OverflowError),
    (-(2**70), OverflowError),
    (1.0, TypeError),
    ("3", TypeError),
    (None, TypeError),
]


@pytest.mark.parametrize("value, error", U64_CASES)
def test_u64_conversion(store, value, error):
    if error is None:
        assert store.read_stream("s", value) == []
        assert store.read_all(value, 10) == []
        return
    with pytest.raises(error) as info:
        store.read_stream("s", value)
    if error is RuntimeError:
        assert str(info.value).startswith("connection error: ")
    elif error is OverflowError:
        assert not str(info.value).startswith("argument")
    else:
        assert str(info.value).startswith("argument 'from_seq': ")


class WriteLock:
    """Holds the store file's write lock from another connection, so an append waits in the engine."""

    def __init__(self, path):
        self.connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False)

    def __enter__(self):
        self.connection.execute("BEGIN IMMEDIATE")
        return self

    def __exit__(self, *exc):
        self.connection.execute("ROLLBACK")
        self.connection.close()


def start_waiting_append(store, event):
    """Starts an append in a thread and returns once it holds `event` and waits for the file."""
    outcome = {}

    def run():
        try:
            outcome["sequence"] = store.append(event)
        except Exception as error:  # reported through `outcome`
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            event.sequence
        except RuntimeError:
            return thread, outcome
        time.sleep(0.001)
    raise AssertionError("the append never took the event")


CONFLICTS = [
    ("with_correlation", lambda s, b, e: e.with_correlation("00000000-0000-0000-0000-000000000000"),
     "Already borrowed"),
    ("with_causation", lambda s, b, e: e.with_causation("00000000-0000-0000-0000-000000000000"), "Already borrowed"),
    ("append again", lambda s, b, e: s.append(e), "Already borrowed"),
    ("getter", lambda s, b, e: e.id, "Already mutably borrowed"),
    ("kind getter", lambda s, b, e: e.kind, "Already mutably borrowed"),
    ("to_json", lambda s, b, e: e.to_json(), "Already mutably borrowed"),
    ("repr", lambda s, b, e: repr(e), "Already mutably borrowed"),
    ("publish", lambda s, b, e: b.publish(e), "Already mutably borrowed"),
]


def test_borrow_conflicts_while_append_waits_in_the_engine(store_path):
    store = EventStore(store_path)
    bus = EventBus(store)
    seen = bus.subscribe()
    event = Event("s", workflow_kind(), "test")
    ticks = []
    with WriteLock(store_path):
        thread, outcome = start_waiting_append(store, event)
        # This thread keeps running Python while the other waits in the engine.
        for _, call, message in CONFLICTS:
            with pytest.raises(RuntimeError) as info:
                call(store, bus, event)
            assert str(info.value) == message
            ticks.append(message)
        # Other objects stay usable meanwhile (the waiting store's one connection is busy).
        assert EventStore(store_path).last_sequence("s") == 0
        assert thread.is_alive(), outcome
    thread.join(10)
    assert outcome == {"sequence": 1}
    assert len(ticks) == len(CONFLICTS)
    # Nothing of the refused calls happened, and the borrow is over.
    assert event.sequence == 1
    assert event.correlation_id is None and event.causation_id is None
    assert store.count("s") == 1
    assert seen.try_recv() is None


def test_other_python_threads_run_while_a_call_waits_in_the_engine(store_path):
    store = EventStore(store_path)
    event = Event("s", workflow_kind(), "test")
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    worker = threading.Thread(target=count)
    with WriteLock(store_path):
        thread, outcome = start_waiting_append(store, event)
        worker.start()
        before = counter[0]
        busy = sum(range(200_000))  # pure Python on this thread too
        # The other thread counts while the append waits (a held interpreter lock: never).
        deadline = time.monotonic() + 60
        while counter[0] <= before and time.monotonic() < deadline:
            time.sleep(0.01)
        assert busy > 0 and counter[0] > before
        assert thread.is_alive() and "sequence" not in outcome
    thread.join(10)
    stop.set()
    worker.join()
    assert outcome == {"sequence": 1}
