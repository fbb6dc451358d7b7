"""Import semantics and the properties every class of the module shares."""
import importlib
import sys

import pytest

import _velk_core
from conftest import run_python

CLASSES = ["Event", "EventStore", "EventBus", "Subscription", "ToolRegistry", "Runtime",
           "RunPipelineResult", "StepResult"]
NAMES = CLASSES + ["cli_main"]


def test_reimport_after_removal_gives_the_same_module():
    first = _velk_core
    del sys.modules["_velk_core"]
    second = importlib.import_module("_velk_core")
    assert second is first
    assert sys.modules["_velk_core"] is first
    assert importlib.import_module("_velk_core") is first


def test_all_lists_the_classes_in_registration_order_and_nothing_else():
    assert _velk_core.__all__ == NAMES
    public = sorted(name for name in vars(_velk_core) if not name.startswith("__"))
    assert public == sorted(NAMES)
    assert not hasattr(_velk_core, "__version__")
    assert _velk_core.__doc__ == "The native Python module. Importable as `import _velk_core`."


def test_sub_interpreter_is_refused_with_import_error(tmp_path):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    result = tmp_path / "result.txt"
    code = (
        "import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "try:\n"
        "    import _velk_core\n"
        "    outcome = 'imported'\n"
        "except ImportError as error:\n"
        "    outcome = 'ImportError: ' + str(error)\n"
        f"open({str(result)!r}, 'w').write(outcome)\n"
    )
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    outcome = result.read_text()
    assert outcome.startswith("ImportError: ")
    assert "sub-interpreter" in outcome


def test_import_starts_no_thread_and_the_first_waiting_call_starts_the_runtime(tmp_path):
    process = run_python(
        """
        import os, sys
        threads = lambda: len(os.listdir('/proc/self/task'))
        before = threads()
        import _velk_core
        after_import = threads()
        store = _velk_core.EventStore(sys.argv[1])
        after_open = threads()
        store.count('s')
        print(before, after_import, after_open, threads())
        """,
        str(tmp_path / "events.db"),
    )
    assert process.returncode == 0, process.stderr
    before, after_import, after_open, after_call = map(int, process.stdout.split())
    assert after_import == before
    assert after_open == before  # the constructor opens the file on the calling thread
    assert after_call > before


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_sealed_builtins(name):
    cls = getattr(_velk_core, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    assert "__weakref__" not in dir(cls)


def test_text_signatures_and_docs():
    assert _velk_core.Event.__text_signature__ == "(stream_id, kind, source)"
    assert _velk_core.EventStore.__text_signature__ == "(path)"
    assert _velk_core.EventBus.__text_signature__ == "(store)"
    assert _velk_core.Subscription.__text_signature__ is None
    assert _velk_core.Event.__doc__.startswith("Python wrapper for the core Event type.")
    assert _velk_core.EventBus.__doc__ == (
        "Python wrapper for the in-process event bus.\n\n"
        "Persists events to the store (source of truth), then fans out to subscribers.")
    assert _velk_core.Subscription.__doc__ == (
        "A subscription to events from the EventBus.\n\n"
        "Supports blocking recv with optional timeout, non-blocking try_recv,\n"
        "and Python iteration protocol.")
    assert _velk_core.EventStore.read_stream.__text_signature__ == "($self, stream_id, from_seq)"
    assert _velk_core.EventStore.count.__text_signature__ == "($self, stream_id, kind_tag=None)"
    assert _velk_core.Subscription.recv.__text_signature__ == "($self, timeout_secs=None)"
    assert _velk_core.Event.from_json.__text_signature__ == "(json)"
    assert _velk_core.Event.with_correlation.__doc__ == "Set correlation ID."
    assert _velk_core.Event.sequence.__doc__ == (
        "Sequence number within the stream (assigned by EventStore on append).")


def test_instances_have_no_dict_no_weakref_and_read_only_attributes(store):
    import weakref
    from conftest import workflow_kind
    event = _velk_core.Event("s", workflow_kind(), "test")
    for obj in (event, store, _velk_core.EventBus(store)):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
    with pytest.raises(AttributeError):
        event.sequence = 5
    with pytest.raises(AttributeError):
        event.kind = {}
    assert event != _velk_core.Event.from_json(event.to_json())
    assert event == event


def test_subscription_has_no_constructor():
    with pytest.raises(TypeError) as info:
        _velk_core.Subscription()
    assert str(info.value) == "No constructor defined for Subscription"
