"""Declarative HTTP tools inside `velk run`: a model's argument stays one value in the URL, a
line break in a header value is refused, and neither a server that never answers nor an
oversized reply holds the run: each call ends with a tool error that names the bound."""
import json

from conftest import model_calls, stored
from test_cli_run import make_project, velk, write


def http_tool(name, url, extra=""):
    return f"""name: {name}
description: calls {name}
requires_approval: false
parameters:
  type: object
  properties:
    query: {{type: string}}
implementation:
  kind: http
  method: GET
  url: "{url}"
{extra}"""


def test_http_tools_encode_refuse_and_stay_bounded(tmp_path, fake_model_server):
    root = make_project(tmp_path / "p", fake_model_server)
    base = fake_model_server.url
    write(root / "tools" / "search.yml", http_tool("search", base + "/search?q=${args.query}&n=3"))
    write(root / "tools" / "tagged.yml",
          http_tool("tagged", base + "/tagged", '  headers:\n    X-Tag: "${args.query}"\n'))
    write(root / "tools" / "slow.yml", http_tool("slow", base + "/slow", "  timeout_secs: 1\n"))
    write(root / "tools" / "big.yml", http_tool("big", base + "/big"))
    write(root / "agents" / "finder.yml",
          "name: finder\ndescription: finds\ntools: [search, tagged, slow, big]\n")
    write(root / "pipelines" / "find.yml", "name: find\nsteps:\n  - id: look\n    agent: finder\n    task: look\n")

    calls = [("search", "two words & n=9#top"), ("tagged", "a\r\nX-Injected: 1"), ("slow", "x"), ("big", "x")]
    fake_model_server.script(
        {"path": "/v1/chat/completions", "openai": {"content": None, "tool_calls": [
            {"id": f"c{i}", "name": name, "arguments": json.dumps({"query": query})}
            for i, (name, query) in enumerate(calls)]}},
        {"path": "/search", "body": "found it"},
        {"path": "/slow", "hang": True},
        {"path": "/big", "body": "x" * (17 * 1024 * 1024)},
        {"path": "/v1/chat/completions", "openai": {"content": "done"}})

    result = velk("run", "find", cwd=root, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "Final output:\ndone" in result.stdout

    paths = [r["path"] for r in fake_model_server.requests()]
    assert "/search?q=two%20words%20%26%20n%3D9%23top&n=3" in paths
    assert "/tagged" not in paths

    outcomes = [d for _, kind, d in stored(root) if kind == "tool_call_completed"]
    assert len(outcomes) == 4, outcomes
    texts = json.dumps(outcomes)
    assert "found it" in texts
    assert "the value of header `X-Tag` holds a line break (CR or LF); the request was not sent" in texts
    assert "HTTP request timed out after 1s (the tool's time limit, `timeout_secs`)" in texts
    assert "larger than 16777216 bytes (16 MiB), the most a tool reads" in texts
    # The model saw every outcome in its next call.
    assert "timed out after 1s" in model_calls(fake_model_server)[1]["body"]
