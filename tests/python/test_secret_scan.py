"""A secret handed to the tools through `${env.X}` runs in the command but is recorded and shown
nowhere: one run calls every kind of tool (a shell tool whose command holds the secret, a
declarative HTTP tool that sends it in a header to a server echoing the header back, a Python
tool and an MCP tool that print the environment, and the built-in shell and file tools), and the
secret is in no stored event, no line of standard output or error, and no request to the model.
The Telegram message of such a call is checked against a fake Bot API in
tests/approval/telegram_pipeline_test.cpp: a whole process always talks to the real Bot API."""
import hashlib
import http.server
import json
import os
import sqlite3
import subprocess
import threading

from conftest import FIXTURES, PYTHON, python_env
from test_cli_run import make_project, write

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")
SECRET = "sEcReT-4711-value"

SHOUT_TOOL = """name: shout
description: Shouts with the key
parameters:
  type: object
  properties:
    text: {type: string}
  required: [text]
implementation:
  kind: shell
  command_template: "echo ${args.text} --key=${env.SEC}; printf %s ${env.SEC} | sha256sum"
"""

FETCH_TOOL = """name: fetch
description: Fetches with the key
parameters:
  type: object
  properties: {}
implementation:
  kind: http
  method: GET
  url: "%s/echo"
  headers:
    X-Key: "${env.SEC}"
"""

PEEK_TOOL = """import os


def peek():
    return "seen: " + os.environ["SEC"]


peek._velk_tool = True
"""

TOOLS = ["shout", "fetch", "peek", "mcp__helper__env", "execute_shell_command", "read_file"]


class EchoHeaders(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps(dict(self.headers)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def call(i, tool, **arguments):
    return {"openai": {"content": None, "tool_calls": [
        {"id": f"c{i}", "name": tool, "arguments": json.dumps(arguments)}]}}


def test_a_secret_in_the_environment_is_recorded_and_shown_nowhere(tmp_path, fake_model_server):
    echo = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHeaders)
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    try:
        root = make_project(tmp_path / "p", fake_model_server, extra=f"""mcp_servers:
  - name: helper
    command: ["{PYTHON}", "{FAKE_MCP}"]
    allow: [env]
    env: {{SEC: "${{env.SEC}}"}}
""")
        write(root / "tools" / "shout.yml", SHOUT_TOOL)
        write(root / "tools" / "fetch.yml", FETCH_TOOL % f"http://127.0.0.1:{echo.server_port}")
        write(root / "tools" / "peek.py", PEEK_TOOL)
        write(root / "agents" / "worker.yml",
              f"name: worker\ndescription: works\ntools: {json.dumps(TOOLS)}\nmax_iterations: 8\n")
        write(root / "pipelines" / "work.yml", "name: work\nsteps:\n  - id: only\n    agent: worker\n    task: go\n")
        (root / "notes.txt").write_text(f"the key is {SECRET}\n")
        fake_model_server.script(
            call(1, "shout", text="hello"), call(2, "fetch"), call(3, "peek"), call(4, "mcp__helper__env"),
            call(5, "execute_shell_command", command='echo "$SEC"'), call(6, "read_file", path="notes.txt"),
            {"openai": {"content": "done"}})
        env = python_env()
        env["SEC"] = SECRET
        result = subprocess.run([PYTHON, "-m", "velk", "run", "work"], cwd=root, env=env, capture_output=True,
                                text=True, timeout=180, input="y\n" * 10)
    finally:
        echo.shutdown()
        echo.server_close()
    assert result.returncode == 0, (result.stdout, result.stderr)

    with sqlite3.connect(root / ".velk" / "events.db") as db:
        rows = db.execute("SELECT * FROM events ORDER BY id").fetchall()
    completed = [json.loads(row[6])["kind"]["data"]["result"] for row in rows if row[5] == "tool_call_completed"]
    assert len(completed) == len(TOOLS), completed
    stored = "\n".join("\t".join(str(column) for column in row) for row in rows)
    json_secret = json.dumps(SECRET)[1:-1]
    for text, where in ((stored, "the store"), (result.stdout, "stdout"), (result.stderr, "stderr"),
                        (json.dumps(fake_model_server.requests()), "the model requests")):
        assert SECRET not in text and json_secret not in text, where
        assert "sEcReT-4711" not in text, where

    # The command that ran held the value; what was recorded holds the placeholder.
    digest = hashlib.sha256(SECRET.encode()).hexdigest()
    shout, fetch, peek, mcp, shell, read = completed
    assert "hello --key=${env.SEC}" in shout and digest in shout, shout
    assert "${env.SEC}" in fetch and "${env.SEC}" in peek and "${env.SEC}" in mcp, (fetch, peek, mcp)
    assert "${env.SEC}" in shell and "the key is ${env.SEC}" in read, (shell, read)
    intentions = [json.loads(row[6])["kind"]["data"] for row in rows if row[5] == "intention_emitted"]
    assert any("--key=${env.SEC}" in i["intention_data"] for i in intentions), intentions
    assert "--key=${env.SEC}" in result.stdout  # the console prompt shows the placeholder
