import http.client
import json
import threading
import time


def post(connection, path, body, headers=None):
    connection.request("POST", path, body=body, headers=headers or {})
    response = connection.getresponse()
    return response.status, response.read()


def test_replies_from_the_script_then_canned_and_records_everything(fake_model_server):
    fake_model_server.script([{"status": 401, "json": {"error": "bad key"}}],
                             {"anthropic": {"content": None,
                                            "tool_calls": [{"id": "t1", "name": "f", "input": {"a": 1}}]}})
    connection = http.client.HTTPConnection("127.0.0.1", fake_model_server.port)
    assert post(connection, "/v1/chat/completions", b"{}", {"x-api-key": "k"}) == (
        401, b'{"error":"bad key"}')
    status, body = post(connection, "/v1/messages", b"{}")
    assert status == 200
    assert json.loads(body)["content"] == [{"type": "tool_use", "id": "t1", "name": "f", "input": {"a": 1}}]
    status, body = post(connection, "/v1/chat/completions", b'{"model":"m"}')
    assert json.loads(body)["choices"][0]["message"] == {"role": "assistant", "content": "ok"}
    connection.close()

    seen = fake_model_server.requests()
    assert [r["path"] for r in seen] == ["/v1/chat/completions", "/v1/messages", "/v1/chat/completions"]
    assert ["x-api-key", "k"] in seen[0]["headers"]
    assert seen[2]["body"] == '{"model":"m"}'
    assert fake_model_server.connections() == 1
    fake_model_server.reset()
    assert fake_model_server.requests() == []


def test_replies_can_wait_for_their_path(fake_model_server):
    fake_model_server.script([{"path": "/poll", "body": "polled", "repeat": True},
                              {"body": "any"}])
    connection = http.client.HTTPConnection("127.0.0.1", fake_model_server.port)
    assert post(connection, "/other", b"") == (200, b"any")
    assert post(connection, "/poll?since=1", b"") == (200, b"polled")
    assert post(connection, "/poll", b"") == (200, b"polled")
    assert fake_model_server.stats()["pending_script"] == 1


def test_a_held_reply_waits_for_its_release_which_may_come_first(fake_model_server):
    fake_model_server.script({"path": "/held", "body": "held", "hold": "h"},
                             {"path": "/early", "body": "early", "hold": "e"},
                             {"path": "/free", "body": "free"})
    got = {}

    def call():
        got["held"] = post(http.client.HTTPConnection("127.0.0.1", fake_model_server.port),
                           "/held", b"")

    caller = threading.Thread(target=call)
    caller.start()
    # Once the server has the held request it answers others meanwhile, and still not that one.
    deadline = time.monotonic() + 30
    while not any(r["path"] == "/held" for r in fake_model_server.requests()):
        assert time.monotonic() < deadline, "the held request never arrived"
        time.sleep(0.01)
    connection = http.client.HTTPConnection("127.0.0.1", fake_model_server.port)
    assert post(connection, "/free", b"") == (200, b"free")
    assert "held" not in got
    fake_model_server.release("h")
    caller.join(30)
    assert got == {"held": (200, b"held")}
    fake_model_server.release("e")
    assert post(connection, "/early", b"") == (200, b"early")
