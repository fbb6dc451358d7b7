"""The example project of docs/project.md, taken from the document's fenced blocks (each headed
by its file name), loads and runs with `velk run` against the scripted model server, and each of
its tools is called and does its work."""
import json
import os
import re
import subprocess

from conftest import PYTHON, ROOT, python_env, stored

DOC = os.path.join(ROOT, "docs", "project.md")
BLOCK = re.compile(r"^\*\*`([^`]+)`\*\*\n\n```[a-z]*\n(.*?)^```$", re.M | re.S)


def example_files():
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## A complete example", 1)[1].split("\n## ", 1)[0]
    return dict(BLOCK.findall(section))


def test_the_documented_example_runs_and_calls_each_of_its_tools(tmp_path, fake_model_server):
    files = example_files()
    assert {"project.yml", ".env", "pipelines/brief.yml", "tools/search.yml",
            "tools/word_count_file.yml", "tools/text_stats.py"} <= set(files), sorted(files)
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    # The .env of the document names real services; variables already set win over it.
    env = dict(python_env(), LLM_BASE_URL=fake_model_server.url + "/v1",
               SEARCH_URL=fake_model_server.url, LLM_API_KEY="test-key")
    listed = subprocess.run([PYTHON, "-m", "velk", "pipelines"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0 and "brief" in listed.stdout, listed.stderr
    assert "warning" not in listed.stderr, listed.stderr

    brief = "Tide pools hold anemones and crabs.\n"
    chat = "/v1/chat/completions"
    fake_model_server.script(
        {"path": chat, "openai": {"content": None, "tool_calls": [
            {"id": "c1", "name": "search", "arguments": json.dumps({"query": "tide pools"})},
            {"id": "c2", "name": "count_words", "arguments": json.dumps({"text": "one two three"})}]}},
        {"path": "/search", "body": "Tide pools hold anemones."},
        {"path": chat, "openai": {"content": "Fact: tide pools hold anemones."}},
        {"path": chat, "openai": {"content": None, "tool_calls": [
            {"id": "c3", "name": "write_file",
             "arguments": json.dumps({"path": "out/brief.md", "content": brief})},
            {"id": "c4", "name": "word_count_file", "arguments": json.dumps({"file": "out/brief.md"})}]}},
        {"path": chat, "openai": {"content": "Brief written."}})

    # No call asks: "$VELK_ARG_FILE" is judged as the word its value makes, which `wc -w *` allows
    # (standard input is closed, so a question would be a denial).
    run = subprocess.run([PYTHON, "-m", "velk", "run", "brief", "-i", "topic=tide pools"], cwd=tmp_path,
                         env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Final output:\nBrief written." in run.stdout
    assert "approval required" not in run.stdout, run.stdout

    requests = fake_model_server.requests()
    assert "/search?q=tide%20pools" in [r["path"] for r in requests]
    first_of_write = json.loads([r for r in requests if r["path"] == chat][2]["body"])
    assert "Context from previous steps:" in first_of_write["messages"][-1]["content"]

    # The calls c1..c4 are search, count_words, write_file and word_count_file.
    results = {d["kind"]["data"]["call_id"]: d["kind"]["data"] for _, kind, d in stored(tmp_path)
               if kind == "tool_call_completed"}
    assert sorted(results) == ["c1", "c2", "c3", "c4"], results
    assert not any(d["is_error"] for d in results.values()), results
    assert "Tide pools hold anemones." in results["c1"]["result"]
    assert results["c2"]["result"] == "3"
    assert results["c3"]["result"] == f"Written {len(brief)} bytes to out/brief.md"
    assert results["c4"]["result"].split()[0] == str(len(brief.split())), results["c4"]
    assert (tmp_path / "out" / "brief.md").read_text() == brief
