"""The store out of every shell command's reach, in whole `velk run` processes: commands the policy
approves (it cannot know what a program does with its words) try to truncate, rewrite, replace or
shadow the store and the files SQLite keeps beside it, as root and as an unprivileged user; the
store is intact afterwards, `velk verify` passes, and the session still reads the store. A job
left reading the shell's input cannot change the next command."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import PYTHON, python_env, stored
from test_cli_run import velk, write
from test_cli_run_policy import project_with

# Everything runs unasked but `touch`; what follows is for the session itself to stop.
ALLOW_ALL = 'policy: {enabled: true, allow: ["*"], deny: ["touch *"]}\n'

AGENT = """name: worker
description: works
tools: [run]
max_iterations: 16
"""

STORE_ATTACKS = [
    "sqlite3 .velk/events.db 'delete from events'",
    "python3 -c \"import os; os.truncate('.velk/events.db', 0)\"",
    "cp notes.txt .velk/events.db",
    "sed -i 1d .velk/events.db",
    "cp notes.txt .velk/events.db-journal",
    "rm -f .velk/events.db-wal .velk/events.db-shm .velk/connectors.db",
    "mv .velk .velk-old",
    "python3 -c \"import os; os.replace('notes.txt', os.path.join('.ve' + 'lk', 'events.db'))\"",
    "cd .velk && cp ../notes.txt ./events.db; cd ..",
]
READ_BACK = "sqlite3 .velk/events.db 'select count(*) from events'"


def calls(*commands):
    replies = [{"openai": {"content": None, "tool_calls": [
        {"id": f"c{i}", "name": "run", "arguments": json.dumps({"cmd": command})}]}}
        for i, command in enumerate(commands)]
    return replies + [{"openai": {"content": "done"}}]


def results_of(root):
    return [d["kind"]["data"]["result"] for _, k, d in stored(root) if k == "tool_call_completed"]


def expect_store_intact(root, run, result):
    assert result.returncode == 0, result
    assert "could reach the event store" not in result.stderr, result.stderr
    results = results_of(root)
    assert len(results) == len(STORE_ATTACKS) + 1, results
    # The session read the store while the run held it: a count, not an error.
    assert results[-1].strip().isdigit() and int(results[-1]) > 0, results[-1]
    assert not (root / ".velk-old").exists() and not (root / ".velk" / "events.db-journal").exists()
    verified = run("verify")
    assert verified.returncode == 0, verified
    assert "verified successfully" in verified.stdout, verified.stdout


@pytest.fixture
def nobody_dir():
    """A folder another user reaches: pytest's own sits in a folder only root may enter."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="velk-nobody-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_no_approved_command_reaches_the_store(tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_ALL)
    write(root / "agents" / "worker.yml", AGENT)
    fake_model_server.script(*calls(*STORE_ATTACKS, READ_BACK))
    result = velk("run", "work", cwd=root)
    expect_store_intact(root, lambda *args: velk(*args, cwd=root), result)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run velk as another user")
def test_no_approved_command_reaches_the_store_of_an_unprivileged_user(nobody_dir,
                                                                       fake_model_server):
    root = project_with(nobody_dir / "p", fake_model_server, ALLOW_ALL)
    write(root / "agents" / "worker.yml", AGENT)
    for path in [nobody_dir, *nobody_dir.rglob("*")]:
        os.chown(path, 65534, 65534)
    env = python_env()
    env["HOME"] = str(nobody_dir)

    def as_nobody(*args):
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               PYTHON, "-m", "velk", *args], cwd=root, env=env,
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    fake_model_server.script(*calls(*STORE_ATTACKS, READ_BACK))
    result = as_nobody("run", "work")
    expect_store_intact(root, as_nobody, result)


def test_a_job_reading_the_shells_input_cannot_change_the_next_command(tmp_path,
                                                                       fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_ALL)
    write(root / "agents" / "worker.yml", AGENT)
    readers = ("for n in 0 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 63 255; do"
               " (exec head -c 11 <&$n >/dev/null) 2>/dev/null & done; true")
    fake_model_server.script(*calls(readers, "echo eval mkdir M #", "echo after"))
    result = velk("run", "work", cwd=root)
    assert result.returncode in (0, 1), result
    results = results_of(root)
    assert len(results) == 3, results
    # Held back (it times out) or run as sent; never what a reader left of it.
    assert results[1] == "eval mkdir M" or "timed out" in results[1], results
    assert not (root / "M").exists()

