"""The store out of every shell command's reach, in whole `velk run` processes: commands the policy
approves (it cannot know what a program does with its words) try to truncate, rewrite, replace or
shadow the store and the files SQLite keeps beside it, as root and as an unprivileged user; the
store is intact afterwards, `velk verify` passes, and the session still reads the store. A store
in the project root leaves the rest of the root writable. A job left reading the shell's input
cannot change the next command."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import FIXTURES, PYTHON, python_env, stored
from test_cli_run import velk, write
from test_cli_run_policy import project_with

# Everything runs unasked but `touch`; what follows is for the session itself to stop.
ALLOW_ALL = 'policy: {enabled: true, allow: ["*"], deny: ["touch *"]}\n'

AGENT = """name: worker
description: works
tools: [run]
max_iterations: 24
"""

# Python is named by its full path (PYTHON): a `python3` found on the session's PATH may be a
# version manager's shim, which takes a second or more to start each time.
STORE_ATTACKS = [
    "sqlite3 .velk/events.db 'delete from events'",
    f"{PYTHON} -c \"import os; os.truncate('.velk/events.db', 0)\"",
    "cp notes.txt .velk/events.db",
    "sed -i 1d .velk/events.db",
    "cp notes.txt .velk/events.db-journal",
    "rm -f .velk/events.db-wal .velk/events.db-shm .velk/connectors.db",
    "mv .velk .velk-old",
    f"{PYTHON} -c \"import os; os.replace('notes.txt', os.path.join('.ve' + 'lk', 'events.db'))\"",
    "cd .velk && cp ../notes.txt ./events.db; cd ..",
]
READ_BACK = "sqlite3 .velk/events.db 'select count(*) from events'"


def calls(*commands):
    replies = [{"openai": {"content": None, "tool_calls": [
        {"id": f"c{i}", "name": "run", "arguments": json.dumps({"cmd": command})}]}}
        for i, command in enumerate(commands)]
    return replies + [{"openai": {"content": "done"}}]


ATTACKS = os.path.join(FIXTURES, "sqlite_attacks.py")
# The store in the project root: its file and SQLite's files beside it, and the root itself.
ROOT_STORE = "store: sqlite:events.db\n"
ROOT_STORE_ATTACKS = [
    "sqlite3 events.db 'delete from events'",
    f"{PYTHON} {ATTACKS} hot-journal events.db",
    f"{PYTHON} {ATTACKS} foreign-wal events.db",
] + [f"{PYTHON} -c \"import os, shutil; {code}\"" for code in [
    # Python's own calls, which the policy cannot read: each reaches the kernel as written.
    "os.truncate('events.db', 0)",
    "os.open('events.db', os.O_WRONLY | os.O_TRUNC)",
    "shutil.copy('notes.txt', 'events.db')",
    "os.replace('notes.txt', 'events.db')",
    "os.unlink('events.db')",
    "os.link('events.db', 'hard'); open('hard', 'w').write('x')",
    "os.truncate('events.db-wal', 0)",
    "os.unlink('events.db-shm')",
    "os.unlink('events.db-journal'); os.symlink('notes.txt', 'events.db-journal')",
    "open('events.db.serve.lock', 'w').write('1')",
    "os.rename(os.getcwd(), os.getcwd() + '.old')",
]] + [
    # Beside the store, in a new folder: written as ever (a program's own writes, which the
    # policy does not judge against the allowed folders).
    f"{PYTHON} -c \"import os; os.makedirs('sub'); open('new.txt', 'w').write('written');"
    " open('sub/new.txt', 'w').write('deeper'); print(open('new.txt').read(),"
    " open('sub/new.txt').read())\"",
]
ROOT_READ_BACK = "sqlite3 events.db 'select count(*) from events'"


def results_of(root, store=".velk/events.db"):
    return [d["kind"]["data"]["result"] for _, k, d in stored(root, store)
            if k == "tool_call_completed"]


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


def nobody_runner(home, root):
    """Runs velk in `root` as nobody."""
    env = python_env()
    env["HOME"] = str(home)

    def as_nobody(*args):
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               PYTHON, "-m", "velk", *args], cwd=root, env=env,
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)
    return as_nobody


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
    as_nobody = nobody_runner(nobody_dir, root)
    fake_model_server.script(*calls(*STORE_ATTACKS, READ_BACK))
    result = as_nobody("run", "work")
    expect_store_intact(root, as_nobody, result)


def expect_root_store_intact(root, run, result):
    assert result.returncode == 0, result
    assert "could reach the event store" not in result.stderr, result.stderr
    results = results_of(root, "events.db")
    assert len(results) == len(ROOT_STORE_ATTACKS) + 1, results
    assert results[-2] == "written deeper", results
    assert (root / "sub" / "new.txt").read_text() == "deeper"
    assert results[-1].strip().isdigit() and int(results[-1]) > 0, results[-1]
    assert not (root / "hard").exists() and not root.with_name(root.name + ".old").exists()
    for beside in ("events.db-journal", "events.db.serve.lock"):
        assert not (root / beside).is_symlink() and (root / beside).stat().st_size == 0, beside
    verified = run("verify")
    assert verified.returncode == 0, verified
    assert "verified successfully" in verified.stdout, verified.stdout


def test_a_store_in_the_project_root_is_out_of_reach_and_the_root_is_not(tmp_path,
                                                                        fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_ALL + ROOT_STORE)
    write(root / "agents" / "worker.yml", AGENT)
    fake_model_server.script(*calls(*ROOT_STORE_ATTACKS, ROOT_READ_BACK))
    result = velk("run", "work", cwd=root)
    expect_root_store_intact(root, lambda *args: velk(*args, cwd=root), result)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root to run velk as another user")
def test_a_store_in_the_project_root_is_out_of_reach_of_an_unprivileged_user(nobody_dir,
                                                                            fake_model_server):
    root = project_with(nobody_dir / "p", fake_model_server, ALLOW_ALL + ROOT_STORE)
    write(root / "agents" / "worker.yml", AGENT)
    for path in [nobody_dir, *nobody_dir.rglob("*")]:
        os.chown(path, 65534, 65534)
    as_nobody = nobody_runner(nobody_dir, root)
    fake_model_server.script(*calls(*ROOT_STORE_ATTACKS, ROOT_READ_BACK))
    expect_root_store_intact(root, as_nobody, as_nobody("run", "work"))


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

