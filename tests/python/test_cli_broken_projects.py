"""One table of broken projects: each row makes one mistake in a copy of the sample project, and
`velk pipelines` (and, where the mistake stops a run, `velk run`) must name it with the file, the
key path and, where there is one, the fix."""
import os
import shutil
import subprocess

import pytest

from conftest import FIXTURES, PYTHON, python_env, write

SAMPLE = os.path.join(FIXTURES, "sample_project")


def velk(*args, cwd):
    env = python_env()
    env.pop("OPENAI_API_KEY", None)
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def replace(path, old, new):
    def apply(root):
        text = (root / path).read_text()
        assert old in text, (path, old)
        (root / path).write_text(text.replace(old, new, 1))
    return apply


def add(path, text):
    return lambda root: write(root / path, text)


# (row, mistake, the fragments the message must hold, whether it is an error (status 1) or a
# warning, whether `velk run` stops on it too)
ROWS = [
    ("yaml indentation", add("agents/bad.yml", "name: bad\n  description: deeper than its key\n"),
     ["agents/bad.yml", "name: mapping values are not allowed", "line 2 column 14",
      "expected `key: value` lines at one indentation"], True, True),
    ("yaml unclosed list", replace("agents/researcher.yml", "tools: [read_file, web_search, shell_status,"
                                   " mcp__files__read_file]", "tools: [read_file, web_search\n"),
     ["agents/researcher.yml", "tools[2]: did not find expected ',' or ']'",
      "expected `,` and the next item, or `]` to close the list"], True, True),
    ("task placeholder no run fills", replace("pipelines/research.yml", "${inputs.topic}", "${inputs.topik}"),
     ["pipelines/research.yml", "`${inputs.topik}` in step `gather`", "declares no input `topik`"], True, False),
    ("step depends on itself", replace("pipelines/research.yml", "depends_on: [gather]", "depends_on: [write]"),
     ["pipeline `research`", "pipelines/research.yml", "step `write` lists itself in its `depends_on`"],
     True, True),
    ("unknown tool", replace("agents/researcher.yml", "tools: [read_file,", "tools: [read_fil,"),
     ["agents/researcher.yml", "unknown tool `read_fil`", "did you mean `read_file`?"], True, True),
    ("unknown agent", replace("pipelines/research.yml", "agent: researcher\n    task: \"Write",
                              "agent: researchr\n    task: \"Write"),
     ["pipelines/research.yml", "step `write` references unknown agent `researchr`",
      "did you mean `researcher`?"], True, True),
    ("unknown step", replace("pipelines/research.yml", "depends_on: [gather]", "depends_on: [gathr]"),
     ["pipelines/research.yml", "unknown step `gathr`", "did you mean `gather`?"], True, True),
    ("connector key typo", replace("project.yml", "    port: 8080\n", "    prot: 8080\n"),
     ["project.yml", "`connectors[1]` (type `http_inbound`, line 63 column 5)", "missing field `port`",
      "`prot` at line 65 column 5 looks like a misspelling of it"], True, True),
    ("model key typo", replace("project.yml", "  model: gpt-4o-mini\n", "  modle: gpt-4o-mini\n"),
     ["project.yml", "llm: missing field `model`", "`modle` at line 12 column 3"], True, True),
    ("model address", replace("project.yml", "base_url: http://127.0.0.1:9/v1", "base_url: 127.0.0.1:9/v1"),
     ["project.yml", "`llm.base_url`", "http:// or https://"], True, True),
    ("key one level too shallow", replace("project.yml", "contracts:\n", "contracts:\n  allowed_dirs: [x]\n"),
     ["project.yml", "`allowed_dirs`", "at contracts (line 26 column 3)",
      "it belongs under `contracts.file_write`"], False, False),
    ("key typo", replace("pipelines/research.yml", "    agent: researcher\n    task: \"Write",
                         "    agnet: researcher\n    agent: researcher\n    task: \"Write"),
     ["pipelines/research.yml", "`agnet`", "steps[1]", "did you mean `agent`?"], False, False),
    ("not a whole number", replace("agents/researcher.yml", "max_iterations: 12", "max_iterations: -3"),
     ["agents/researcher.yml", "max_iterations:", "expected a whole number (0 or more)", "line 8 column 17"],
     True, True),
    ("tool named like a built-in", add("tools/rf.yml", "name: read_file\ndescription: reads\nparameters: "
                                       "{type: object}\nimplementation: {kind: shell, command_template: ls}\n"),
     ["tools/rf.yml", "declarative tool `read_file` has the name of a built-in tool"], True, True),
    ("two agents of one name", add("agents/copy.yml", "name: researcher\n"),
     ["duplicate agent name `researcher`", "agents/researcher.yml", "agents/copy.yml"], True, True),
    ("unresolved variable", replace("agents/researcher.yml", "${team}", "${teem}"),
     ["`${teem}`", "agents/researcher.yml"], True, True),
    # Without the warning the run would only say that the key is not set.
    (".env line that does not read", add(".env", 'VELK_T_FIRST=1\nOPENAI_API_KEY="unterminated\n'),
     [".env line 2 cannot be read (its quoted value has no closing quote)"], False, True),
]


@pytest.mark.parametrize("row,mistake,fragments,error,stops_run", ROWS, ids=[r[0] for r in ROWS])
def test_each_mistake_is_named_where_it_is(tmp_path, row, mistake, fragments, error, stops_run):
    root = tmp_path / "p"
    shutil.copytree(SAMPLE, root)
    mistake(root)
    checked = velk("pipelines", cwd=root)
    assert checked.returncode == (1 if error else 0), checked.stderr
    lines = [line for line in checked.stderr.splitlines()
             if all(fragment in line for fragment in fragments)]
    assert lines, (fragments, checked.stderr)
    assert lines[0].startswith(("error: ", "warning: ", "\x1b[2m[skip]")), lines
    if error:
        assert checked.stderr.endswith("(each is named above)\n"), checked.stderr
    if stops_run:
        ran = velk("run", "research", "-i", "topic=x", cwd=root)
        assert ran.returncode == 1
        assert all(fragment in ran.stderr for fragment in fragments), (fragments, ran.stderr)
        assert ran.stdout == "", ran.stdout


def test_the_sample_project_passes_and_every_problem_is_listed_at_once(tmp_path):
    root = tmp_path / "p"
    shutil.copytree(SAMPLE, root)
    assert velk("pipelines", cwd=root).returncode == 0
    # A file that does not parse hides nothing else: the other files' mistakes are still found.
    replace("agents/researcher.yml", "max_iterations: 12", "max_iterations: -3")(root)
    replace("pipelines/research.yml", "depends_on: [gather]", "depends_on: [gathr]")(root)
    add("tools/rf.yml", "name: read_file\ndescription: reads\nparameters: {type: object}\n"
        "implementation: {kind: shell, command_template: ls}\n")(root)
    checked = velk("pipelines", cwd=root)
    assert checked.returncode == 1
    errors = [line for line in checked.stderr.splitlines() if line.startswith("error: ")]
    assert any("max_iterations" in line for line in errors), errors
    assert any("tools/rf.yml" in line for line in errors), errors
    # The agent file did not load, so its name is not known: no second report of an unknown agent.
    assert not any("unknown agent" in line for line in errors), errors
    assert errors[-1] == f"error: the project has {len(errors) - 1} problems (each is named above)", errors
