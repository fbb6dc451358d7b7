import json
import sqlite3
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
for path in (BUILD, os.path.join(ROOT, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)

import pytest

# A shell without job control starts its background commands with SIGINT ignored, and an ignored
# signal stays ignored in every program started from there: an interpreter so started never
# raises KeyboardInterrupt, and the tests that press Ctrl-C on a child would wait in vain. This
# process takes Python's own handler instead, which every child it starts gets back as the default.
import signal  # noqa: E402

if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Loopback servers only: keep any proxy of the environment away from them.
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
if FIXTURES not in sys.path:
    sys.path.insert(0, FIXTURES)
from fake_model_server import FakeModelServer  # noqa: E402


@pytest.fixture
def fake_model_server():
    """A scripted model server on 127.0.0.1 (tests/fixtures/fake_model_server.py): `.url`,
    `.script(reply, ...)`, `.requests()`, `.connections()`, `.reset()`."""
    with FakeModelServer() as server:
        yield server


# ---- shared by the module's class suites

import contextlib
import subprocess
import textwrap
import threading


PYTHON = "/usr/bin/python3"


def workflow_kind(success=True):
    """A small event kind in its JSON form."""
    return {"type": "WorkflowCompleted", "data": {"success": success}}


def python_env():
    """The environment of a process a test starts: the module on its path, and Debian's
    interpreter's folder first on PATH, so that a `python3` a shell command names finds that
    interpreter and never a version manager's shim (which takes a second or more to start)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([BUILD, os.path.join(ROOT, "python")])
    env["PATH"] = os.pathsep.join([os.path.dirname(PYTHON), env.get("PATH", "")])
    return env


def run_python(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter that finds the module; returns the completed process."""
    return subprocess.run([PYTHON, "-c", textwrap.dedent(code), *args], env=python_env(), capture_output=True,
                          text=True, timeout=timeout)


@contextlib.contextmanager
def killed_after(child, seconds=60):
    """Kills `child` if the block still runs after `seconds`, so that a read of its pipes ends
    (at end of file) instead of waiting forever for output that never comes."""
    timer = threading.Timer(seconds, child.kill)
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def spawn_python(code, *args):
    """Starts `code` in a fresh interpreter that finds the module; returns the running process."""
    return subprocess.Popen([PYTHON, "-c", textwrap.dedent(code), *args], env=python_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.fixture
def memory_tmp_path(tmp_path):
    """A scratch folder on a memory file system (/dev/shm) where there is one, else tmp_path.
    For tests that time the server's own work: a store there is still a real SQLite file, but
    its commits do not wait for a disk that other work on the machine keeps busy."""
    import pathlib
    import shutil
    import tempfile
    shm = pathlib.Path("/dev/shm")
    if not (shm.is_dir() and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velk-test-", dir=shm))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def store_path(tmp_path):
    return str(tmp_path / "events.db")


@pytest.fixture
def store(store_path):
    import _velk_core
    return _velk_core.EventStore(store_path)


def stored(root, store=".velk/events.db"):
    """(stream, kind tag, data) of every stored event, in append order."""
    with sqlite3.connect(root / store) as db:
        return [(s, k, json.loads(d)) for s, k, d in
                db.execute("SELECT stream_id, kind_tag, data FROM events ORDER BY id")]


def model_calls(server):
    return [r for r in server.requests() if r["path"].endswith("/chat/completions")]


class Tmux:
    """One command in a terminal of its own (a tmux server on its own socket), the way a person
    runs it: `keys` types, `screen` reads the pane. The pane stays after the command ends, so its
    last lines can still be read."""

    def __init__(self, command, cwd, width=160, height=48):
        import shutil
        import uuid
        if shutil.which("tmux") is None:
            pytest.skip("tmux is not installed")
        self.socket = f"velk-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        env = python_env()
        env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8")
        subprocess.run(["tmux", "-L", self.socket, "-u", "new-session", "-d", "-s", "t",
                        "-x", str(width), "-y", str(height), "-c", str(cwd),
                        f"{command}; echo EXIT=$?; sleep 600"], env=env, check=True)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p", "-t", "t"],
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "t", *keys], check=True)

    def wait_for(self, text, timeout=30):
        import time
        deadline = time.monotonic() + timeout
        while text not in self.screen():
            assert time.monotonic() < deadline, f"never showed {text!r}:\n{self.screen()}"
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


@pytest.fixture
def tmux():
    """`tmux(command, cwd)` starts a Tmux; every one started is closed after the test."""
    started = []

    def start(command, cwd, **size):
        session = Tmux(command, cwd, **size)
        started.append(session)
        return session

    yield start
    for session in started:
        session.close()


def wait_until(condition, timeout=30, what="the condition"):
    import time
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def write(path, text):
    """Writes a project file, making its folders."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def fixture_text(*parts):
    """The text of a shared fixture file under tests/fixtures."""
    with open(os.path.join(FIXTURES, *parts), encoding="utf-8") as f:
        return f.read()


def velk(*args, cwd, timeout=120):
    """Runs `python -m velk ARGS` in `cwd` with no terminal input; returns the completed process."""
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=python_env(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def scripted_llm(server):
    """The `llm:` block of a project that talks to the scripted model server."""
    return f"""llm:
  provider: openai
  base_url: "{server.url}/v1"
  model: scripted
  api_key: test-key
"""


def tool_call(name, arguments, call_id="c1"):
    """A scripted model reply that asks for one tool call."""
    return {"openai": {"content": None, "tool_calls": [
        {"id": call_id, "name": name, "arguments": json.dumps(arguments)}]}}


def ends_after_an_undecided_prompt(root):
    """Checks that the stop of a run at its open approval prompt (the `mark` fixture tool)
    decided nothing: asked, neither granted nor denied, the call never completed and never
    marked; returns the data of the run's pipeline ends."""
    events = stored(root)
    kinds = [k for _, k, _ in events]
    assert "approval_requested" in kinds
    assert "approval_granted" not in kinds and "approval_denied" not in kinds, kinds
    assert "tool_call_completed" not in kinds, kinds
    assert not any("[rejected by human]" in json.dumps(d) for _, _, d in events)
    assert not (root / "ran").exists()
    return [d["kind"]["data"] for _, k, d in events if k == "pipeline_completed"]
