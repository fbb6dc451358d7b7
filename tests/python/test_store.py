"""The EventStore class over a real SQLite file, also shared with a second process."""
import os
import sqlite3
import subprocess
import threading
import time

import pytest

from _velk_core import Event, EventStore
from conftest import PYTHON, killed_after, python_env, run_python, spawn_python, workflow_kind


def started(stream="s"):
    return Event(stream, {"type": "WorkflowStarted", "data": {"user_message": "hi", "node_count": 2}}, "engine")


def completed(stream="s"):
    return Event(stream, workflow_kind(), "engine")


def test_new_file_is_empty(store_path):
    assert not os.path.exists(store_path)
    store = EventStore(path=store_path)
    assert os.path.exists(store_path)
    assert store.last_sequence("s") == 0
    assert store.count("s") == 0
    assert store.read_stream("s", 0) == []
    assert store.read_all(0, 10) == []
    assert store.verify_chain("s") == 0
    assert repr(store) == "EventStore(sqlite)"


def test_appends_number_each_stream_and_read_back(store):
    events = [started(), completed(), completed()]
    assert [store.append(e) for e in events] == [1, 2, 3]
    assert [e.sequence for e in events] == [1, 2, 3]
    tail = store.read_stream("s", 2)
    assert [(e.id, e.sequence) for e in tail] == [(e.id, e.sequence) for e in events[1:]]
    assert tail[0] is not events[1]
    assert store.last_sequence("s") == 3
    assert store.verify_chain("s") == 3
    assert store.count("s") == 3
    assert store.count("s", "workflow_completed") == 2
    assert store.count("s", kind_tag=None) == 3
    assert store.count("s", "workflow_started") == 1
    assert store.count("s", "no_such_kind") == 0


def test_read_all_pages_through_every_stream(store):
    appended = [started("a"), started("b"), completed("a"), completed("c")]
    for event in appended:
        store.append(event)
    ids = [e.id for e in appended]
    assert [e.id for e in store.read_all(0, 2)] == ids[:2]
    assert [e.id for e in store.read_all(2, 10)] == ids[2:]
    assert [e.id for e in store.read_all(from_global_seq=3, limit=1)] == ids[3:]
    assert store.read_all(4, 10) == []
    assert store.read_all(0, 0) == []
    assert [e.sequence for e in store.read_all(0, 10)] == [1, 1, 2, 1]


def test_appending_the_same_event_twice_fails_and_keeps_its_sequence(store):
    event = completed()
    assert store.append(event) == 1
    with pytest.raises(RuntimeError) as info:
        store.append(event)
    assert str(info.value).startswith("connection error: ")
    assert event.sequence == 1
    assert store.count("s") == 1
    assert store.append(completed()) == 2  # the store stays usable


def test_appending_an_event_read_back_fails(store):
    store.append(completed())
    copy = store.read_stream("s", 1)[0]
    with pytest.raises(RuntimeError, match="^connection error: "):
        store.append(copy)


@pytest.mark.parametrize("where", ["missing directory", "a directory"])
def test_open_failures(tmp_path, where):
    path = str(tmp_path / "missing" / "events.db") if where == "missing directory" else str(tmp_path)
    with pytest.raises(OSError) as info:
        EventStore(path)
    assert str(info.value).startswith("connection error: ")
    assert not os.path.exists(tmp_path / "missing")


def test_a_file_that_is_no_database_is_refused(tmp_path):
    path = tmp_path / "junk.db"
    path.write_bytes(b"this is not a database at all" * 100)
    with pytest.raises(OSError, match="^connection error: "):
        EventStore(str(path))


def test_a_broken_chain_is_reported(store_path):
    store = EventStore(store_path)
    for _ in range(3):
        store.append(completed())
    connection = sqlite3.connect(store_path)
    connection.execute("UPDATE events SET hash = 'x' WHERE sequence = 2")
    connection.commit()
    connection.close()
    with pytest.raises(RuntimeError) as info:
        store.verify_chain("s")
    assert str(info.value).startswith("broken chain: Hash chain broken at event ")


def test_two_objects_on_one_file_see_each_other(store_path):
    first, second = EventStore(store_path), EventStore(store_path)
    first.append(completed())
    assert second.last_sequence("s") == 1
    assert second.append(completed()) == 2
    assert [e.sequence for e in first.read_stream("s", 0)] == [1, 2]


def test_reads_stay_whole_while_another_python_thread_runs(store_path):
    # A read gives the interpreter lock up and takes it back around its work in the engine, with
    # another Python thread contending for it all along; every read still returns the whole
    # store. (That another thread runs while a store call waits is shown in test_binding, where
    # an append is held on the file's write lock: reads go through the same wrapper. A count of
    # ticks here would grow between the reads whatever the reads do, so none is asserted.)
    store = EventStore(store_path)
    for _ in range(300):
        store.append(completed())
    done = threading.Event()

    def contend():
        while not done.is_set():
            sum(range(100))  # pure Python, wanting the interpreter lock

    ticker = threading.Thread(target=contend)
    ticker.start()
    try:
        for _ in range(20):
            assert len(store.read_all(0, 1000)) == 300
    finally:
        done.set()
        ticker.join()


APPEND_IN_CHILD = """
import sys, _velk_core
store = _velk_core.EventStore(sys.argv[1])
seen = [e.id for e in store.read_stream("shared", 1)]
for _ in range(int(sys.argv[2])):
    store.append(_velk_core.Event("shared", {"type": "WorkflowCompleted", "data": {"success": True}}, "child"))
print(" ".join(seen))
"""


def test_a_second_process_appends_to_the_same_file(store_path):
    store = EventStore(store_path)
    mine = completed("shared")
    store.append(mine)
    child = run_python(APPEND_IN_CHILD, store_path, "40")
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [mine.id]
    assert store.last_sequence("shared") == 41
    # Both processes appending at once: sequences stay gapless and the chain holds.
    racing = spawn_python(APPEND_IN_CHILD, store_path, "100")
    for _ in range(100):
        store.append(completed("shared"))
    out, err = racing.communicate(timeout=60)
    assert racing.returncode == 0, err
    events = store.read_stream("shared", 1)
    assert [e.sequence for e in events] == list(range(1, 242))
    assert sum(e.source == "child" for e in events) == 140
    assert store.verify_chain("shared") == 241


APPEND_FROM_THREADS_UNTIL_KILLED = """
import sys, threading, _velk_core
store = _velk_core.EventStore(sys.argv[1])
printing = threading.Lock()

def work(stream):
    while True:
        event = _velk_core.Event(stream, {"type": "WorkflowCompleted", "data": {"success": True}}, "child")
        store.append(event)
        with printing:
            sys.stdout.write(event.id + "\\n")
            sys.stdout.flush()

for t in range(16):
    threading.Thread(target=work, args=(f"crash-{t % 8}",)).start()
"""


def test_killing_a_process_appending_from_many_threads_loses_no_returned_append(tmp_path):
    # Sixteen threads on eight streams share commits; the process dies by SIGKILL between and
    # inside them. Every append that had returned is stored and every chain verifies.
    (tmp_path / ".velk").mkdir()
    path = str(tmp_path / ".velk" / "events.db")
    child = spawn_python(APPEND_FROM_THREADS_UNTIL_KILLED, path)
    returned = []
    with killed_after(child):
        while len(returned) < 1500:
            line = child.stdout.readline()
            if not line:
                break
            returned.append(line)
        child.kill()
        rest, err = child.communicate()
    assert child.returncode == -9, err
    lines = "".join(returned) + rest
    returned = lines.split("\n")[:-1]  # a last line without its line feed was never finished
    assert len(returned) >= 1500
    stored = {e.id for e in EventStore(path).read_all(0, 10_000_000)}
    assert not set(returned) - stored
    verified = subprocess.run([PYTHON, "-m", "velk", "verify"],
                              cwd=tmp_path, env=python_env(), capture_output=True, text=True, timeout=60)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "All 8 stream(s) verified successfully." in verified.stdout
