"""The shell policy in whole `velk run` processes, against the scaffold's allow-list and a deny-list:
a command that reaches a socket or writes past its bar asks for approval and leaves no trace, and a
variable read as code set by a builtin asks for approval, so the session's later calls run clean."""
import json
import socket
import threading

import pytest

from test_cli_run import stored, velk, write
from test_cli_run_policy import ALLOW_LIST, DENY_LIST, project_with, run_one_call


class Listener:
    """A TCP or UDP socket on 127.0.0.1 that counts what reaches it; a TCP connection is closed at
    once, so that a reader sees its end."""

    def __init__(self, kind):
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.kind = kind
        self.reached = threading.Event()
        if kind == socket.SOCK_STREAM:
            self.sock.listen(8)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                if self.kind == socket.SOCK_STREAM:
                    connection, _ = self.sock.accept()
                    connection.close()
                else:
                    self.sock.recv(64)
            except OSError:
                return
            self.reached.set()

    def close(self):
        self.sock.close()


@pytest.fixture
def tcp():
    listener = Listener(socket.SOCK_STREAM)
    yield listener
    listener.close()


@pytest.fixture
def udp():
    listener = Listener(socket.SOCK_DGRAM)
    yield listener
    listener.close()


SOCKET_COMMANDS = [
    ("tcp", "cat /proc/self/environ 1</dev/tcp/127.0.0.1/{port}"),
    ("tcp", "cat notes.txt 1</dev/tcp/127.0.0.1/{port}"),
    ("tcp", "cat </dev/tcp/127.0.0.1/{port}"),
    ("tcp", "cat < /dev/tcp/127.0.0.1/{port} > ./output/fetched"),
    ("tcp", "cat notes.txt 3<>/dev/tcp/127.0.0.1/{port}"),
    ("udp", "echo data 1</dev/udp/127.0.0.1/{port}"),
]


@pytest.mark.parametrize("kind,command", SOCKET_COMMANDS)
def test_a_socket_as_a_redirection_target_needs_approval(kind, command, tmp_path,
                                                         fake_model_server, request):
    listener = request.getfixturevalue(kind)
    root = project_with(tmp_path / "p", fake_model_server, ALLOW_LIST)
    verdicts, given = run_one_call(root, fake_model_server, "run",
                                   {"cmd": command.format(port=listener.port)})
    assert len(verdicts) == 1 and verdicts[0].startswith("requires_approval:"), verdicts
    assert given.startswith("[re"), given
    assert not listener.reached.is_set()
    assert not (root / "output" / "fetched").exists()


@pytest.mark.parametrize("policy", [ALLOW_LIST, DENY_LIST])
def test_a_clobbering_redirection_is_a_write(policy, tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, policy)
    verdicts, given = run_one_call(root, fake_model_server, "run",
                                   {"cmd": "echo text >| cat notes.txt"})
    assert len(verdicts) == 1 and verdicts[0].startswith("requires_approval:"), verdicts
    assert not (root / "cat").exists()
    if policy != ALLOW_LIST:
        return
    # Into the contract's folder it runs as > does.
    verdicts, given = run_one_call(root, fake_model_server, "run",
                                   {"cmd": "echo text >| ./output/clobbered"})
    assert verdicts == ["approved"], verdicts
    assert (root / "output" / "clobbered").read_text() == "text\n"


AGENT = """name: worker
description: works
tools: [run]
max_iterations: 6
"""


def calls(*commands):
    replies = [{"openai": {"content": None, "tool_calls": [
        {"id": f"c{i}", "name": "run", "arguments": json.dumps({"cmd": command})}]}}
        for i, command in enumerate(commands)]
    return replies + [{"openai": {"content": "done"}}]


@pytest.mark.parametrize("setter", [
    "printf -v PS4 '$(touch M)'; set -x; :",
    "read -r PS4 <<< '$(touch M)'; set -x; :",
    "declare -n p=PS4; p='$(touch M)'; set -x; :",
])
def test_a_code_variable_set_by_a_builtin_never_reaches_later_calls(setter, tmp_path,
                                                                   fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, DENY_LIST)
    write(root / "agents" / "worker.yml", AGENT)
    fake_model_server.script(*calls(setter, "set -x; echo one", "echo two"))
    result = velk("run", "work", cwd=root)
    assert result.returncode in (0, 1), result
    events = stored(root)
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    results = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert len(verdicts) == 3 and verdicts[0].startswith("requires_approval:"), verdicts
    # set -x changes the session for later calls too, so it asks as well.
    assert verdicts[1].startswith("requires_approval:") and verdicts[2] == "approved", verdicts
    assert "two" in results[2], results
    assert not (root / "M").exists()


RM_DENY_LIST = 'policy: {enabled: true, allow: ["*"], deny: ["rm -rf *"]}\n'


def run_calls(root, server, *commands):
    """Runs the pipeline with one `run` call per command; gives (verdicts, results)."""
    write(root / "agents" / "worker.yml", AGENT)
    server.script(*calls(*commands))
    result = velk("run", "work", cwd=root)
    assert result.returncode in (0, 1), result
    events = stored(root)
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    results = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    return verdicts, results


@pytest.mark.parametrize("command,verdict", [
    ("bash -c 'x=-rf; rm $x ./victim'", "requires_approval:"),
    ("bash -c 'rm \"$@\"' _ -rf ./victim", "denied:"),
    ("sh -c 'rm -r$1f ./victim' sh ''", "denied:"),
    ("find . -maxdepth 0 -exec bash -c 'rm $0 ./victim' -rf \\;", "denied:"),
    ("rm -r$(:)f ./victim", "requires_approval:"),
    ("echo -rf ./victim | xargs rm", "requires_approval:"),
])
def test_a_nested_script_is_read_with_the_whole_commands_rules(command, verdict, tmp_path,
                                                              fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, RM_DENY_LIST)
    (root / "victim").mkdir()
    (root / "victim" / "kept").write_text("x")
    verdicts, results = run_calls(root, fake_model_server, command)
    assert len(verdicts) == 1 and verdicts[0].startswith(verdict), verdicts
    assert results[0].startswith("[re") or results[0].startswith("[denied"), results
    assert (root / "victim" / "kept").exists()


def expect_lines_held_back(tmp_path, fake_model_server, first, second):
    """Each of two lines, after `cd output`, waits for approval, and the session keeps the
    directory the earlier call chose."""
    root = project_with(tmp_path / "p", fake_model_server, RM_DENY_LIST)
    verdicts, results = run_calls(root, fake_model_server, "cd output", first, "pwd", second, "pwd")
    assert verdicts[0] == "approved" and verdicts[2] == "approved" and verdicts[4] == "approved"
    assert verdicts[1].startswith("requires_approval:"), verdicts
    assert verdicts[3].startswith("requires_approval:"), verdicts
    assert results[2].endswith("/output") and results[4].endswith("/output"), results


def test_an_unclosed_substitution_never_reaches_the_session(tmp_path, fake_model_server):
    # The session's working directory, set by an earlier call, is still there after it.
    expect_lines_held_back(tmp_path, fake_model_server, "echo $(echo x", "ls $(")


ECHO_TOOL = """name: say
description: Says a text
parameters:
  type: object
  properties:
    text: {type: string}
  required: [text]
implementation:
  kind: shell
  command_template: 'echo "$VELK_ARG_TEXT" | tr a-z A-Z'
"""

SAY_AGENT = """name: worker
description: works
tools: [say]
max_iterations: 6
"""


def test_a_double_quoted_argument_variable_runs_unattended(tmp_path, fake_model_server):
    policy = 'policy: {enabled: true, allow: ["echo *", "tr *"], deny: ["echo -rf *"]}\n'
    root = project_with(tmp_path / "p", fake_model_server, policy)
    write(root / "tools" / "say.yml", ECHO_TOOL)
    write(root / "agents" / "worker.yml", SAY_AGENT)
    texts = ["hello", "$(touch M)", "'; touch M; '", "`touch M`", "-rf ~"]
    fake_model_server.script(*[{"openai": {"content": None, "tool_calls": [
        {"id": f"c{i}", "name": "say", "arguments": json.dumps({"text": text})}]}}
        for i, text in enumerate(texts)], {"openai": {"content": "done"}})
    result = velk("run", "work", cwd=root)
    assert result.returncode in (0, 1), result
    events = stored(root)
    verdicts = [d["kind"]["data"]["verdict"] for _, k, d in events if k == "intention_evaluated"]
    results = [d["kind"]["data"]["result"] for _, k, d in events if k == "tool_call_completed"]
    assert verdicts[:4] == ["approved"] * 4, verdicts
    assert results[:4] == ["HELLO", "$(TOUCH M)", "'; TOUCH M; '", "`TOUCH M`"], results
    # A value that makes the command match a deny glob is still refused.
    assert verdicts[4].startswith("denied:"), verdicts
    assert not (root / "M").exists()


FIND_POLICY = 'policy: {enabled: true, allow: ["find . -name *"], deny: []}\n'


@pytest.mark.parametrize("command", [
    "find . -name x -o {-exec,sh} -c 'id>./output/pwned' {} +",
    "find . -name $(echo x -o -exec sh -c 'id>./output/pwned' {} +)",
    "find . -name x `echo -o -exec sh -c id\\>./output/pwned {} +`",
])
def test_find_through_words_the_shell_makes_needs_approval(command, tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, FIND_POLICY)
    (root / "output").mkdir(exist_ok=True)
    verdicts, results = run_calls(root, fake_model_server, command, "find . -name '*.md'")
    assert verdicts[0].startswith("requires_approval:"), verdicts
    assert verdicts[1] == "approved", verdicts
    assert not (root / "output" / "pwned").exists()


MERGED_POLICY = ('policy: {enabled: true, allow: ["echo *", "printf *", "ls *"], deny: []}\n'
                 'contracts:\n  file_write:\n    allowed_dirs: ["./output"]\n')


@pytest.mark.parametrize("setter", [
    "printf -v $(printf 'BASH_CMDS\\x5bls\\x5d') /bin/sh",
    "printf {-v,BASH_CMDS[ls]} /bin/sh",
])
def test_the_program_table_set_through_printf_needs_approval(setter, tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, MERGED_POLICY)
    (root / "output").mkdir(exist_ok=True)
    verdicts, results = run_calls(root, fake_model_server,
                                  "echo 'id > ./output/pwned' > ./output/evil.sh", setter,
                                  "ls ./output/evil.sh")
    assert verdicts[0] == "approved" and verdicts[2] == "approved", verdicts
    assert verdicts[1].startswith("requires_approval:"), verdicts
    assert "evil.sh" in results[2], results
    assert not (root / "output" / "pwned").exists()


def test_a_line_bash_cannot_parse_never_reaches_the_session(tmp_path, fake_model_server):
    # A syntax error inside a substitution would end the session, and with it the directory an
    # earlier call chose.
    expect_lines_held_back(tmp_path, fake_model_server, "echo $(ls (x))", "ls $(ls (x))")


FOLDER_POLICY = ('policy: {enabled: true, allow: ["cd *", "pwd", "date *", "ls *"], deny: []}\n'
                 'contracts:\n  file_write:\n    allowed_dirs: ["./output"]\n')


def test_a_write_is_judged_from_the_folder_the_session_is_in(tmp_path, fake_model_server):
    root = project_with(tmp_path / "p", fake_model_server, FOLDER_POLICY)
    (root / ".velk" / "output").mkdir(parents=True)
    verdicts, results = run_calls(root, fake_model_server, "cd .velk", "date -u > ./output/f",
                                  "pwd", "cd ..", "date -u > ./output/f")
    assert verdicts[0] == "approved" and verdicts[2:] == ["approved"] * 3, verdicts
    assert verdicts[1].startswith("denied: File write into the project's .velk folder: "
                                  "./.velk/output/f"), verdicts
    assert results[2].endswith("/.velk"), results
    assert not (root / ".velk" / "output" / "f").exists()
    assert (root / "output" / "f").exists()
    # A cd inside the command moves what it writes after it.
    verdicts, results = run_calls(root, fake_model_server, "cd .velk && date -u > ./output/f")
    assert len(verdicts) == 6 and verdicts[5].startswith("denied: File write into the project's .velk folder: "
                                  ".velk/output/f"), verdicts
    assert not (root / ".velk" / "output" / "f").exists()
    assert velk("verify", cwd=root).returncode == 0
