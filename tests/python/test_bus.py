"""EventBus and Subscription: publishing, queue limits, correlation filters, the end of a bus."""
import gc
import math
import sys
import threading
import time

import pytest

from _velk_core import Event, EventBus, EventStore, Subscription
from conftest import workflow_kind

CORRELATION = "67e55044-10b1-426f-9247-bb680e5fe0c8"


@pytest.fixture
def bus(store):
    return EventBus(store)


def receiving(function, name="recv"):
    """Runs `function` on a thread of its own; returns the thread and a wait for its n-th call of
    the module's `name` to be under way. The count goes up as the last Python the thread runs
    before the call releases the interpreter lock, so another thread that sees it knows the call
    has begun: an event published or a bus ended from then on is the call's to see."""
    begun = [0]

    def count(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == name:
            begun[0] += 1  # no check for a thread switch follows before the call

    def run():
        sys.setprofile(count)
        function()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, lambda n=1: eventually(lambda: begun[0] >= n)


def eventually(predicate, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def event(stream="s", correlation=None):
    made = Event(stream, workflow_kind(), "test")
    if correlation is not None:
        made.with_correlation(correlation)
    return made


def test_publish_persists_then_delivers_a_copy_with_the_assigned_sequence(store, bus):
    first, second = bus.subscribe(), bus.subscribe()
    published = event()
    assert bus.publish(published) is None
    assert published.sequence == 0
    got = [first.recv(0), second.try_recv()]
    assert [e.sequence for e in got] == [1, 1]
    assert got[0].id == got[1].id == published.id
    assert got[0] is not got[1]
    assert store.read_stream("s", 1)[0].id == published.id
    assert repr(bus) == "EventBus()" and repr(first) == "Subscription()"


def test_publishing_the_same_event_twice_fails_the_second_time(bus):
    subscription = bus.subscribe()
    published = event()
    bus.publish(published)
    with pytest.raises(RuntimeError) as info:
        bus.publish(published)
    assert str(info.value).startswith("connection error: ")
    assert subscription.try_recv().id == published.id
    assert subscription.try_recv() is None


def test_a_subscription_sees_only_later_events(bus):
    bus.publish(event())
    late = bus.subscribe()
    assert late.recv(0) is None
    bus.publish(event())
    assert late.recv(0).sequence == 2


def test_two_buses_over_one_store_are_separate(store):
    one, other = EventBus(store), EventBus(store=store)
    watching_other = other.subscribe()
    one.publish(event())
    assert watching_other.try_recv() is None
    assert store.count("s") == 1


@pytest.mark.parametrize("subscribe, capacity", [
    (lambda bus: bus.subscribe(), 256),
    (lambda bus: bus.subscribe_correlation(CORRELATION), 4),
])
def test_queue_limits_drop_the_overflow(bus, subscribe, capacity):
    subscription = subscribe(bus)
    published = [event(correlation=CORRELATION) for _ in range(capacity + 2)]
    for e in published:
        bus.publish(e)
    received = []
    while (got := subscription.try_recv()) is not None:
        received.append(got.id)
    assert received == [e.id for e in published[:capacity]]
    # Room again: later events arrive.
    bus.publish(event(correlation=CORRELATION))
    assert subscription.recv(0) is not None


CORRELATION_FORMS = [CORRELATION, CORRELATION.upper(), "{" + CORRELATION + "}", "urn:uuid:" + CORRELATION,
                     CORRELATION.replace("-", "")]


@pytest.mark.parametrize("form", CORRELATION_FORMS)
def test_correlation_subscriptions_filter(bus, form):
    subscription = bus.subscribe_correlation(correlation_id=form)
    bus.publish(event())
    bus.publish(event(correlation="00000000-0000-0000-0000-000000000001"))
    matching = event(correlation=CORRELATION)
    bus.publish(matching)
    got = subscription.recv(0)
    assert got.id == matching.id and got.correlation_id == CORRELATION
    assert subscription.recv(0) is None


@pytest.mark.parametrize("text, description", [
    ("hello", "invalid character: found `h` at 1"),
    ("", "invalid length: expected length 32 for simple format, found 0"),
])
def test_correlation_subscription_refuses_bad_identifiers(bus, text, description):
    with pytest.raises(ValueError) as info:
        bus.subscribe_correlation(text)
    assert str(info.value) == "Invalid UUID: " + description


def test_the_end_of_the_bus_ends_its_subscriptions(store):
    bus = EventBus(store)
    subscription = bus.subscribe()
    waiting = bus.subscribe()
    for _ in range(2):
        bus.publish(event())
    blocked = {}

    def receive_forever():
        while (got := waiting.recv()) is not None:
            blocked.setdefault("events", []).append(got.sequence)
        blocked["ended"] = True

    thread, in_call = receiving(receive_forever)
    # Both events taken and the thread in its third call: only the end of the bus can end it.
    assert in_call(3)
    assert blocked.get("events") == [1, 2]
    del bus
    gc.collect()
    thread.join(60)
    assert blocked == {"events": [1, 2], "ended": True}
    assert [e.sequence for e in subscription] == [1, 2]
    start = time.monotonic()
    assert subscription.recv() is None
    assert subscription.recv(5) is None
    assert subscription.try_recv() is None
    assert list(subscription) == []
    assert time.monotonic() - start < 4  # recv(5) did not wait


def test_iteration_yields_events_in_order(store):
    bus = EventBus(store)
    subscription = bus.subscribe()
    assert iter(subscription) is subscription
    published = [event() for _ in range(3)]
    for e in published:
        bus.publish(e)
    got = [next(subscription).id for _ in range(3)]
    assert got == [e.id for e in published]


def test_recv_timeouts(bus):
    subscription = bus.subscribe()
    start = time.monotonic()
    assert subscription.recv(0) is None
    assert subscription.recv(timeout_secs=0.0) is None
    assert time.monotonic() - start < 5  # neither waited for anything
    start = time.monotonic()
    assert subscription.recv(0.05) is None
    elapsed = time.monotonic() - start
    assert 0.045 <= elapsed < 5
    bus.publish(event())
    assert subscription.recv(0).sequence == 1
    bus.publish(event())
    assert subscription.recv(1).sequence == 2  # an integer number of seconds
    bus.publish(event())
    assert subscription.recv(True).sequence == 3
    assert subscription.recv(-0.0) is None


@pytest.mark.parametrize("value", [-1, -0.5, math.nan, math.inf, -math.inf, 2.0**64, 1e300])
def test_recv_refuses_timeouts_that_are_no_duration(bus, value):
    subscription = bus.subscribe()
    bus.publish(event())
    with pytest.raises(ValueError):
        subscription.recv(value)
    assert subscription.try_recv() is not None  # nothing was received by the refused call


def test_a_huge_valid_timeout_still_receives(bus):
    subscription = bus.subscribe()
    bus.publish(event())
    assert subscription.recv(2.0**63).sequence == 1


def test_two_threads_receiving_share_the_events(store):
    bus = EventBus(store)
    subscription = bus.subscribe()
    got = []
    lock = threading.Lock()

    def receive():
        e = subscription.recv(60)
        with lock:
            got.append(e)

    threads = []
    for _ in range(2):
        thread, in_call = receiving(receive)
        assert in_call()
        threads.append(thread)
    # One event wakes one receiver; the other goes on waiting until the next.
    bus.publish(event())
    assert eventually(lambda: len(got) == 1)
    with lock:
        assert [e.sequence for e in got] == [1]
    bus.publish(event())
    for t in threads:
        t.join(60)
    assert sorted(e.sequence for e in got) == [1, 2]


def test_try_recv_never_freezes_python_while_another_thread_receives(store):
    bus = EventBus(store)
    subscription = bus.subscribe()
    outcome = {}

    def receive():
        outcome["event"] = subscription.recv()

    thread, in_call = receiving(receive)
    assert in_call()
    for _ in range(100):
        assert subscription.try_recv() is None
    # The receiving thread can only be released by this one publishing.
    published = event()
    bus.publish(published)
    thread.join(60)
    assert not thread.is_alive()
    assert outcome["event"].id == published.id


def test_a_dropped_subscription_is_passed_by(bus):
    dropped = bus.subscribe()
    del dropped
    kept = bus.subscribe()
    for _ in range(300):
        bus.publish(event())
    count = 0
    while kept.try_recv() is not None:
        count += 1
    assert count == 256


def test_subscription_cannot_be_made_by_calling_the_class():
    with pytest.raises(TypeError, match="^No constructor defined for Subscription$"):
        Subscription()


def test_publish_argument_errors(bus):
    with pytest.raises(TypeError, match="^EventBus.publish\\(\\) missing 1 required positional argument: 'event'$"):
        bus.publish()
    with pytest.raises(TypeError):
        bus.subscribe(1)
    with pytest.raises(TypeError):
        EventBus()


def test_a_keyboard_interrupt_waits_for_the_call_to_return(store_path):
    from conftest import run_python
    # The interrupt comes while recv waits, and the event only after it. A call cut short by
    # the interrupt would leave the event unreceived on the subscription; a call that waits
    # for its end takes it, and the interrupt is raised once it has returned.
    process = run_python(
        """
        import os, signal, sys, threading, time, _velk_core
        bus = _velk_core.EventBus(_velk_core.EventStore(sys.argv[1]))
        subscription = bus.subscribe()
        begun = [False]

        def count(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", None) == "recv":
                sys.setprofile(None)
                begun[0] = True  # no check for a thread switch follows before the call

        def interrupt_then_publish():
            while not begun[0]:
                time.sleep(0.005)
            os.kill(os.getpid(), signal.SIGINT)
            bus.publish(_velk_core.Event("s", {"type": "WorkflowCompleted", "data": {"success": True}}, "t"))

        sender = threading.Thread(target=interrupt_then_publish)
        sender.start()
        sys.setprofile(count)
        try:
            subscription.recv()
            outcome = "returned"
        except KeyboardInterrupt:
            sender.join()
            outcome = "cut short" if subscription.try_recv() is not None else "interrupted after the call"
        sender.join()
        print(outcome)
        """,
        store_path,
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.strip() == "interrupted after the call"
