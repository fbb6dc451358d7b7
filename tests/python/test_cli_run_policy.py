"""The boundary checks in whole `velk run` processes: a model that controls its tool arguments asks
for a call, and the test looks at the verdict on record, at the result the model was given, and at
whether the call's mark was left on disk. The shell tool runs its argument as it stands, so what
the policy judges is exactly what the model wrote."""
import pytest

from conftest import fixture_text, tool_call
from test_cli_run import make_project, stored, velk, write

AGENT = """name: worker
description: works
tools: [run, write_file, read_file]
max_iterations: 2
"""

PIPELINE = "name: work\nsteps:\n  - id: only\n    agent: worker\n    task: go\n"

DENY_LIST = 'policy: {enabled: true, allow: ["*"], deny: ["touch *"]}\n'
# The scaffold's allow-list, with a file-write contract.
ALLOW_LIST = ('policy: {enabled: true, allow: ["ls *", "cat *", "echo *"], deny: ["rm -rf *"]}\n'
              'contracts:\n  file_write:\n    allowed_dirs: ["./output"]\n'
              '    deny_patterns: ["*.key", "*.env"]\n')


def project_with(root, server, policy):
    make_project(root, server, extra=policy)
    write(root / "agents" / "worker.yml", AGENT)
    write(root / "tools" / "run.yml", fixture_text("tools", "run.yml"))
    write(root / "pipelines" / "work.yml", PIPELINE)
    (root / "output").mkdir()
    (root / "notes.txt").write_text("notes\n")
    return root


def run_one_call(root, server, tool, arguments):
    """Runs the pipeline with one tool call; gives (verdicts, the result the model was given)."""
    before = len(stored(root)) if (root / ".velk" / "events.db").exists() else 0
    server.script(tool_call(tool, arguments), {"openai": {"content": "done"}})
    result = velk("run", "work", cwd=root)
    assert result.returncode in (0, 1), result
    events = stored(root)[before:]
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    completed = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert len(completed) == 1, events
    return verdicts, completed[0]


# (policy, tool, arguments, verdict the call gets or None when it is refused before judging,
#  start of the result the model is given, the mark the call would leave)
CASES = {
    # A NUL byte: the shell drops it and the system cuts a path at it.
    "nul in a command": (DENY_LIST, "run", {"cmd": "to\u0000uch M"}, None,
                         "[tool error] the command holds a NUL byte", "M"),
    "nul in a removal": (DENY_LIST, "run", {"cmd": "rm -\u0000rf notes.txt"}, None,
                         "[tool error] the command holds a NUL byte", None),
    "nul in a write path": (ALLOW_LIST, "write_file", {"path": "./output/a.key\u0000.txt", "content": "k"},
                            None, "[tool error] the path holds a NUL byte", "output/a.key"),
    "nul in a read path": (ALLOW_LIST, "read_file", {"path": "notes.txt\u0000/etc/passwd"}, None,
                           "[tool error] the path holds a NUL byte", None),
    # Denied commands that ran before.
    "function body": (DENY_LIST, "run", {"cmd": "f(){ touch M; }; f"}, "denied:", "[denied", "M"),
    "function subshell body": (DENY_LIST, "run", {"cmd": "f()(touch M); f"}, "denied:", "[denied", "M"),
    "flock": (DENY_LIST, "run", {"cmd": "flock lockfile touch M"}, "denied:", "[denied", "M"),
    "script -c": (DENY_LIST, "run", {"cmd": "script -qc 'touch M' /dev/null"}, "denied:", "[denied", "M"),
    "hash -p": (DENY_LIST, "run", {"cmd": "hash -p /usr/bin/touch tt; tt M"}, "requires_approval:",
                "[re", "M"),
    # The scaffold's allow-list broken by one command.
    "old arithmetic": (ALLOW_LIST, "run", {"cmd": "echo $[ 'a[$(touch M)]' ]"}, "requires_approval:",
                       "[re", "M"),
    "own command pipe": (ALLOW_LIST, "run", {"cmd": "echo touch M > /proc/self/fd/0"},
                         "requires_approval:", "[re", "M"),
    "python tool file": (ALLOW_LIST, "run", {"cmd": "echo 'import os' > tools/evil.py"},
                         "requires_approval:", "[re", "tools/evil.py"),
    "project file": (ALLOW_LIST, "run", {"cmd": "echo 'name: x' > project.yml.new"},
                     "requires_approval:", "[re", "project.yml.new"),
    # More deny-list escapes.
    "glued redirection": (DENY_LIST, "run", {"cmd": "touch>/dev/null M"}, "denied:", "[denied", "M"),
    "ampersand redirection": (DENY_LIST, "run", {"cmd": "touch&>/dev/null M"}, "denied:", "[denied", "M"),
    "unicode escape": (DENY_LIST, "run", {"cmd": "$'\\u0074ouch' M"}, "denied:", "[denied", "M"),
    "trap": (DENY_LIST, "run", {"cmd": "trap 'touch M' ERR; false"}, "requires_approval:", "[re", "M"),
    "case with a space": (DENY_LIST, "run", {"cmd": "case x in x ) touch M;; esac"}, "denied:",
                          "[denied", "M"),
    "shell on a descriptor": (DENY_LIST, "run", {"cmd": "bash <(echo 'touch M')"}, "requires_approval:",
                              "[re", "M"),
    "launcher": (DENY_LIST, "run", {"cmd": "setarch x86_64 touch M"}, "denied:", "[denied", "M"),
    # allowed_dirs compared by whole folder names.
    "folder name prefix": (ALLOW_LIST, "write_file", {"path": "./outputEVIL/x.py", "content": "x"},
                           "requires_approval: File write outside allowed directories", "[re",
                           "outputEVIL/x.py"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_refused_call_leaves_no_mark(name, tmp_path, fake_model_server):
    policy, tool, arguments, verdict, result, mark = CASES[name]
    root = project_with(tmp_path / "p", fake_model_server, policy)
    verdicts, given = run_one_call(root, fake_model_server, tool, arguments)
    if verdict is None:
        assert verdicts == [], verdicts  # refused before it was judged
    else:
        assert len(verdicts) == 1 and verdicts[0].startswith(verdict), verdicts
    assert given.startswith(result), given
    if mark is not None:
        assert not (root / mark).exists()
    assert (root / "notes.txt").exists()


def test_allowed_calls_still_run(tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_LIST)
    verdicts, given = run_one_call(root, fake_model_server, "write_file",
                                   {"path": "./output/x.txt", "content": "x"})
    assert verdicts == ["approved"] and (root / "output" / "x.txt").read_text() == "x"
    verdicts, given = run_one_call(root, fake_model_server, "run", {"cmd": "echo hi > ./output/y.txt"})
    assert verdicts[-1] == "approved" and (root / "output" / "y.txt").read_text() == "hi\n"
