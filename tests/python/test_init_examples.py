"""`velk init` and its examples as whole processes in empty folders: the files written, the listing
printed, and that every scaffold loads and validates against the JSON Schemas."""
import os

import jsonschema
import pytest
import yaml

from conftest import ROOT
from test_cli import velk
from test_schemas import built  # noqa: F401 (the fixture)

GOLDEN = os.path.join(ROOT, "tests", "fixtures", "cli")
ENV = {"OPENAI_API_KEY": "sk-test", "TELEGRAM_BOT_TOKEN": "1:x", "TELEGRAM_ADMIN_CHAT_ID": "-100",
       "TELEGRAM_WEBHOOK_SECRET": "s"}

CASES = {
    "default": ((), ["agents/default.yml", "pipelines/main.yml", "project.yml",
                     "tools/web_scrape.yml", "tools/web_search.yml"],
                ["agents", "pipelines", "tools", ".velk"], "main"),
    "research": (("--example", "research"),
                 ["agents/researcher.yml", "agents/writer.yml", "pipelines/research.yml",
                  "project.yml", "tools/web_scrape.yml", "tools/web_search.yml"],
                 ["agents", "pipelines", "tools", ".velk", "output"], "research"),
    "mcp": (("--example", "mcp"),
            ["agents/default.yml", "pipelines/main.yml", "project.yml", "sandbox/README.md"],
            ["agents", "pipelines", "tools", ".velk", "sandbox"], "main"),
    "telegram": (("--example", "telegram"),
                 [".env.example", ".gitignore", "agents/assistant.yml", "agents/reviewer.yml",
                  "pipelines/chat.yml", "project.yml", "tools/broadcast.yml",
                  "tools/web_scrape.yml", "tools/web_search.yml"],
                 ["agents", "pipelines", "tools", ".velk"], "chat"),
}

KIND_OF_DIR = {"agents": "agent", "pipelines": "pipeline", "tools": "tool"}


def files_under(root):
    found = []
    for base, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(found)


@pytest.mark.parametrize("case", sorted(CASES))
def test_scaffold_in_an_empty_folder(tmp_path, built, case):  # noqa: F811
    args, files, dirs, pipeline = CASES[case]
    project = tmp_path / "demo"
    project.mkdir()
    result = velk("init", *args, cwd=project, env=ENV)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    with open(os.path.join(GOLDEN, f"init_{case}.txt"), encoding="utf-8") as f:
        assert result.stdout == f.read()
    assert files_under(project) == files
    for d in dirs:
        assert (project / d).is_dir(), d
    assert os.listdir(project / ".velk") == []

    listed = velk("pipelines", cwd=project, env=ENV)
    assert listed.returncode == 0, listed.stderr
    assert f"\x1b[1m{pipeline}\x1b[0m\n" in listed.stdout
    assert listed.stderr == ""

    docs = {"project.yml": "project"}
    for name in files:
        head = name.split("/")[0]
        if head in KIND_OF_DIR and name.endswith(".yml"):
            docs[name] = KIND_OF_DIR[head]
    for name, kind in docs.items():
        with open(project / name, encoding="utf-8") as f:
            jsonschema.validate(yaml.safe_load(f), built[kind])
    with open(project / "project.yml", encoding="utf-8") as f:
        assert yaml.safe_load(f)["name"] == "demo"


def test_examples_are_named_exactly_and_a_project_is_never_overwritten(tmp_path):
    refused = velk("init", "--example", "Research", cwd=tmp_path)
    assert refused.returncode == 1
    assert refused.stderr == "error: unknown example 'Research'. Available: research, mcp, telegram\n"
    assert os.listdir(tmp_path) == []

    assert velk("init", "--example", "mcp", "--name", "first", cwd=tmp_path).returncode == 0
    before = {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path)}
    again = velk("init", "--example", "telegram", cwd=tmp_path)
    assert again.returncode == 1
    assert again.stderr == ("error: project.yml already exists — this directory is already a velk "
                            "project\n")
    assert {name: (tmp_path / name).read_bytes() for name in files_under(tmp_path)} == before


def test_the_research_examples_next_step_runs_on_a_topic(tmp_path, fake_model_server):
    import shlex
    project = tmp_path / "demo"
    project.mkdir()
    made = velk("init", "--example", "research", cwd=project, env=ENV)
    run_line = next(line for line in made.stdout.splitlines() if "Run: velk run" in line)
    command = shlex.split(run_line.split("Run: ", 1)[1])
    assert command[:3] == ["velk", "run", "research"]
    # Step 1 of the listing: configure the model provider.
    with open(project / "project.yml", "a", encoding="utf-8") as f:
        f.write(f'llm:\n  provider: openai\n  base_url: "{fake_model_server.url}/v1"\n'
                '  model: scripted\n  api_key: test-key\n')
    ran = velk(*command[1:], cwd=project, env=ENV)
    assert ran.returncode == 0, ran.stderr
    assert "not given" not in ran.stdout
    bodies = [r["body"] for r in fake_model_server.requests() if r["path"].endswith("/chat/completions")]
    assert any("about: the history of the transistor" in body for body in bodies), bodies[:1]


def test_the_telegram_example_with_its_env_example_names_the_empty_chat_id(tmp_path):
    import shutil
    project = tmp_path / "demo"
    project.mkdir()
    assert velk("init", "--example", "telegram", cwd=project).returncode == 0
    shutil.copy(project / ".env.example", project / ".env")
    served = velk("serve", "chat", cwd=project, env={"TELEGRAM_ADMIN_CHAT_ID": ""})
    assert served.returncode == 1
    assert served.stderr.splitlines()[-1] == (
        "error: failed to load project: validation error in project.yml: `approvals[0]` (type `telegram`, "
        "line 82 column 5): invalid type: unit value, expected a whole number (`chat_id` has no value: the environment variable TELEGRAM_ADMIN_CHAT_ID that "
        "`${env.TELEGRAM_ADMIN_CHAT_ID}` reads in project.yml is empty; give it a value, in .env for example)")
