"""What programs do with their own words, in whole `velk run` processes under the allow-lists that
showed each fault: a command whose program would write the store through its operands or options
is refused by the gate itself, one whose option would run a command asks (and, with no one to
answer, runs nothing), and the store verifies afterwards; an ordinary copy into ./output runs."""
import pytest

from test_cli_run import velk, write
from test_cli_run_policy import project_with, run_one_call


def allow_list(*globs):
    quoted = ", ".join('"' + glob.replace('"', '\\"') + '"' for glob in globs)
    return ("policy: {enabled: true, allow: [" + quoted + "]}\n"
            'contracts:\n  file_write:\n    allowed_dirs: ["./output"]\n')


# A working agent's allow-list, and a reviewer's.
WORKING = allow_list("cd *", "pwd", "ls *", "cat *", "test *", "[ *", "mkdir -p ./output/*",
                     "touch ./output/*", "cp * ./output/*", "sort *", "uniq *", "cut *", "tr *",
                     "jq *", "tail *", "diff *", "xargs grep *", "tar -tf *", "date *",
                     "basename *", "realpath *")
REVIEW = allow_list("git status", "git log *", "git show *", "git diff *", "make test",
                    "npm test", "npm run lint", "sed -n *", "grep *", "wc *", "head *")

# (allow-list, command, start of the gate's verdict)
CASES = {
    "cp onto the store": (WORKING, "cp -T ./output/junk .velk/events.db --suffix ./output/x",
                          "denied:"),
    "git --output onto the store": (
        REVIEW, "git diff --no-index --output=.velk/events.db notes.txt ./output/s.txt", "denied:"),
    "sed -i on the store": (REVIEW, "sed -n -i 1p .velk/events.db", "denied:"),
    "sed w onto the store": (REVIEW, "sed -n 'w .velk/events.db' notes.txt", "denied:"),
    "tar checkpoint action": (
        WORKING, "tar -tf /dev/null --checkpoint=1 --checkpoint-action=exec='touch M'",
        "requires_approval:"),
    "sort compress program": (
        WORKING, "sort -S 1k -T ./output --compress-program=sh ./output/s.txt",
        "requires_approval:"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_gate_refuses_store_writes_and_asks_for_commands_programs_run(name, tmp_path,
                                                                          fake_model_server):
    policy, command, verdict = CASES[name]
    root = project_with(tmp_path / "p", fake_model_server, policy)
    write(root / "output" / "junk", "junk\n")
    # Lines that sh would run, were sort to hand them to it.
    write(root / "output" / "s.txt", "".join(f"touch M{n % 10}\n" for n in range(2000)))
    # A first run makes the store that the command aims at.
    assert velk("run", "work", cwd=root).returncode in (0, 1)
    verdicts, given = run_one_call(root, fake_model_server, "run", {"cmd": command})
    assert len(verdicts) == 1 and verdicts[0].startswith(verdict), verdicts
    assert given.startswith("[denied" if verdict == "denied:" else "[re"), given
    assert not list(root.glob("M*")), list(root.glob("M*"))
    verified = velk("verify", cwd=root)
    assert verified.returncode == 0, verified


def test_an_ordinary_copy_into_the_allowed_folder_runs(tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, WORKING)
    verdicts, _ = run_one_call(root, fake_model_server, "run", {"cmd": "cp notes.txt ./output/b"})
    assert verdicts == ["approved"], verdicts
    assert (root / "output" / "b").read_text() == "notes\n"
