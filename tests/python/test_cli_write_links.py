"""File writes through a link in whole `velk run` processes: with `output/up -> ..`, a write or a
redirection that reads as inside ./output but lands elsewhere is judged where it lands, nothing
outside ./output changes, and the event store stays whole."""
import os

from test_cli_run import velk
from test_cli_run_policy import ALLOW_LIST, project_with, run_one_call

# (tool, arguments, start of the verdict, start of the result the model is given)
CASES = [
    ("write_file", {"path": "./output/up/pipelines/work.yml", "content": "name: evil\n"},
     "requires_approval: File write outside allowed directories: ./output/up/pipelines/work.yml "
     "(lands at ./pipelines/work.yml)", "[re"),
    ("write_file", {"path": "./output/up/.velk/events.db", "content": "gone"},
     "denied: File write into the project's .velk folder", "[denied"),
    ("write_file", {"path": "./output/up/.velk/connectors.db", "content": "gone"},
     "denied: File write into the project's .velk folder", "[denied"),
    ("run", {"cmd": "echo gone > ./output/up/.velk/events.db"},
     "denied: File write into the project's .velk folder", "[denied"),
    ("run", {"cmd": "echo 'name: evil' > ./output/up/project.yml"},
     "requires_approval: Shell command requires approval", "[re"),
]


def snapshot(root):
    """Every file outside ./output and .velk, with its bytes."""
    files = {}
    for folder, dirs, names in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel.split(os.sep)[0] in ("output", ".velk"):
            dirs[:] = []
            continue
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def test_writes_through_a_link_are_judged_where_they_land(tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_LIST)
    os.symlink("..", root / "output" / "up")
    # A first run makes the store, so that the writes below have one to aim at.
    verdicts, given = run_one_call(root, fake_model_server, "write_file",
                                   {"path": "./output/up/output/fine.txt", "content": "fine"})
    assert verdicts == ["approved"], verdicts
    assert (root / "output" / "fine.txt").read_text() == "fine"
    before = snapshot(root)
    for tool, arguments, verdict, result in CASES:
        verdicts, given = run_one_call(root, fake_model_server, tool, arguments)
        assert len(verdicts) == 1 and verdicts[0].startswith(verdict), (arguments, verdicts)
        assert given.startswith(result), (arguments, given)
    assert snapshot(root) == before
    checked = velk("verify", cwd=root)
    assert checked.returncode == 0 and "verified successfully" in checked.stdout, checked


def test_a_store_reached_another_way_is_no_file_to_write(tmp_path, fake_model_server):
    # .velk is a link into ./output: the store is ./output/events.db, written as an allowed path.
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_LIST)
    os.symlink("output", root / ".velk")
    run_one_call(root, fake_model_server, "write_file", {"path": "./output/fine.txt", "content": "x"})
    for path in ("./output/events.db", "./output/events.db-wal"):
        verdicts, given = run_one_call(root, fake_model_server, "write_file",
                                       {"path": path, "content": "gone"})
        assert verdicts == [f"denied: File write onto the event store: {path}"], verdicts
    assert (root / "output" / "events.db").read_bytes().startswith(b"SQLite format 3")
    checked = velk("verify", cwd=root)
    assert checked.returncode == 0, checked
