"""The Event class: construction, getters, identifiers and the JSON round trip."""
import json
import re

import pytest

from _velk_core import Event
from conftest import workflow_kind

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def test_new_event_fields():
    event = Event("s", workflow_kind(), "test")
    assert event.sequence == 0
    assert event.kind_tag == "workflow_completed"
    assert event.correlation_id is None and event.causation_id is None
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", event.id)
    assert event.stream_id == "s" and event.source == "test"
    assert event.timestamp.endswith("+00:00")
    assert event.kind == workflow_kind()
    assert repr(event) == "Event(stream_id='s', kind='workflow_completed', seq=0, source='test')"
    assert Event("s", workflow_kind(), "test").id != event.id


def test_repr_inserts_texts_unquoted():
    event = Event("it's", workflow_kind(), 'a"b')
    assert repr(event) == "Event(stream_id='it's', kind='workflow_completed', seq=0, source='a\"b')"


KIND_ERRORS = [
    ({"type": "workflow_completed", "data": {"success": True}}, ValueError, "Invalid event kind: "),
    ({"type": "WorkflowCompleted", "data": {}}, ValueError, "Invalid event kind: "),
    ({"type": "WorkflowCompleted", "data": {"success": "yes"}}, ValueError, "Invalid event kind: "),
    ({"data": {"success": True}}, ValueError, "Invalid event kind: "),
    ({"type": "NoSuchKind", "data": {}}, ValueError, "Invalid event kind: "),
    ({"type": "WorkflowCompleted", "data": {"success": {1, 2}}}, TypeError, "Object of type set"),
]


@pytest.mark.parametrize("kind, error, prefix", KIND_ERRORS)
def test_invalid_kinds(kind, error, prefix):
    with pytest.raises(error) as info:
        Event("s", kind, "test")
    assert str(info.value).startswith(prefix)


def test_kind_dict_subclass_and_nested_payload():
    class Kind(dict):
        pass

    event = Event("s", Kind(workflow_kind(False)), "test")
    assert event.kind == {"type": "WorkflowCompleted", "data": {"success": False}}
    message = {"type": "UserMessageReceived",
               "data": {"content": {"User": "hello"}, "connector": "telegram"}}
    event = Event("s", message, "test")
    assert event.kind_tag == "user_message_received"
    assert event.kind["data"]["connector"] == "telegram"


def test_kind_getter_returns_a_fresh_dict():
    event = Event("s", workflow_kind(), "test")
    kind = event.kind
    kind["data"]["success"] = False
    kind["extra"] = 1
    assert event.kind == workflow_kind()


SAME_UUID = [UUID, UUID.upper(), "{" + UUID + "}", "urn:uuid:" + UUID, UUID.replace("-", ""),
             "{" + UUID.upper() + "}"]


@pytest.mark.parametrize("text", SAME_UUID)
def test_identifier_forms(text):
    event = Event("s", workflow_kind(), "test")
    assert event.with_correlation(text) is None
    assert event.with_causation(id=text) is None
    assert event.correlation_id == UUID and event.causation_id == UUID


BAD_UUIDS = [
    ("6g" + UUID[2:], "invalid character: found `g` at 2"),
    (UUID.replace("-", "")[:31], "invalid length: expected length 32 for simple format, found 31"),
    ("", "invalid length: expected length 32 for simple format, found 0"),
    ("hello", "invalid character: found `h` at 1"),
    ("67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"),
    ("67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"),
]


@pytest.mark.parametrize("text, description", BAD_UUIDS)
def test_invalid_identifiers_leave_the_event_unchanged(text, description):
    event = Event("s", workflow_kind(), "test")
    event.with_causation(UUID)
    with pytest.raises(ValueError) as info:
        event.with_causation(text)
    assert str(info.value) == "Invalid UUID: " + description
    assert event.causation_id == UUID


def test_json_round_trip_keeps_the_record():
    event = Event("run-1", workflow_kind(), "engine")
    event.with_correlation(UUID)
    text = event.to_json()
    data = json.loads(text)
    assert list(data) == ["id", "stream_id", "sequence", "timestamp", "kind", "correlation_id", "causation_id",
                          "source"]
    assert data["timestamp"].endswith("Z")
    assert data["timestamp"][:-1] + "+00:00" == event.timestamp
    assert data["causation_id"] is None
    assert "\n" not in text and ": " not in text
    again = Event.from_json(text)
    assert again is not event
    for name in ("id", "stream_id", "sequence", "timestamp", "kind", "kind_tag", "correlation_id", "causation_id",
                 "source"):
        assert getattr(again, name) == getattr(event, name)
    assert again.to_json() == text
    assert event.from_json(json=text).id == event.id  # callable on an instance too


def fixed_event(timestamp, sequence=7):
    return json.dumps({"id": UUID, "stream_id": "s", "sequence": sequence, "timestamp": timestamp,
                       "kind": workflow_kind(), "correlation_id": None, "causation_id": None, "source": "x"})


TIMESTAMPS = [
    ("2024-05-01T19:22:00Z", "2024-05-01T19:22:00+00:00", "2024-05-01T19:22:00Z"),
    ("2024-05-01T19:22:00.250Z", "2024-05-01T19:22:00.250+00:00", "2024-05-01T19:22:00.250Z"),
    ("2024-05-01T19:22:00.000001Z", "2024-05-01T19:22:00.000001+00:00", "2024-05-01T19:22:00.000001Z"),
    ("2024-05-01T19:22:00.123456789Z", "2024-05-01T19:22:00.123456789+00:00", "2024-05-01T19:22:00.123456789Z"),
]


@pytest.mark.parametrize("given, getter, written", TIMESTAMPS)
def test_timestamp_forms(given, getter, written):
    event = Event.from_json(fixed_event(given))
    assert event.timestamp == getter
    assert json.loads(event.to_json())["timestamp"] == written
    assert event.sequence == 7 and event.id == UUID


def test_large_sequence_survives():
    assert Event.from_json(fixed_event("2024-05-01T19:22:00Z", 2**64 - 1)).sequence == 2**64 - 1


@pytest.mark.parametrize("text", [
    "", "{", "[]", "not json",
    json.dumps({"id": UUID, "stream_id": "s"}),
    fixed_event("2024-05-01T19:22:00Z") + "x",
    fixed_event("yesterday"),
])
def test_from_json_refuses_bad_texts(text):
    with pytest.raises(ValueError) as info:
        Event.from_json(text)
    assert str(info.value).startswith("Invalid JSON: ")


def test_non_ascii_payload_round_trips():
    kind = {"type": "WorkflowStarted", "data": {"user_message": "h\u00e9llo \U0001f389 \u4e16\u754c", "node_count": 3}}
    event = Event("str\u00f6m", kind, "t\u00e9st")
    assert event.kind == kind
    again = Event.from_json(event.to_json())
    assert again.kind == kind and again.stream_id == "str\u00f6m" and again.source == "t\u00e9st"


def test_text_that_cannot_be_encoded_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        Event("\ud800", workflow_kind(), "test")
