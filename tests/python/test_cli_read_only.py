"""An archived store: the commands that only read list and verify a store whose file and folder
cannot be written, as root and as a user without write access."""
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import PYTHON, python_env
from test_cli_run import make_project, velk

READERS = [("verify",), ("events",), ("runs",)]


@pytest.fixture
def archived(fake_model_server):
    # Outside pytest's own folder, which other users cannot enter.
    base = tempfile.mkdtemp(prefix="velk-archive-")
    os.chmod(base, 0o755)
    root = make_project(pathlib.Path(base) / "p", fake_model_server)
    fake_model_server.script({"openai": {"content": "archived answer"}})
    assert velk("run", "plain", cwd=root).returncode == 0
    store_dir = root / ".velk"
    assert sorted(os.listdir(store_dir)) == ["events.db"], "the run left its log behind"
    for folder, _, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(folder, name), 0o444)
        os.chmod(folder, 0o555)
    yield root
    for folder, _, _ in os.walk(base):
        os.chmod(folder, 0o755)
    shutil.rmtree(base)


def check_readers(root, prefix=()):
    store_dir = root / ".velk"
    before = (store_dir / "events.db").read_bytes()
    for command in READERS:
        result = subprocess.run([*prefix, PYTHON, "-m", "velk", *command], cwd=root, env=python_env(),
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert result.returncode == 0, (command, result.stderr)
        assert result.stderr == "", (command, result.stderr)
        if command == ("verify",):
            assert "verified successfully" in result.stdout
        if command == ("runs",):
            assert "plain" in result.stdout
        if command == ("events",):
            assert "pipeline_completed" in result.stdout or "PipelineCompleted" in result.stdout
    assert (store_dir / "events.db").read_bytes() == before
    assert stat.S_IMODE(os.stat(store_dir / "events.db").st_mode) == 0o444


def test_a_read_only_store_lists_and_verifies(archived):
    check_readers(archived)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root and setpriv to act as another user")
def test_a_store_in_a_folder_nobody_may_write_lists_and_verifies(archived):
    check_readers(archived, prefix=("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    # Nothing could be created beside the store: it was read as an immutable file.
    assert sorted(os.listdir(archived / ".velk")) == ["events.db"]
