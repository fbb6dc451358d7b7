"""A Python Runtime starts no MCP server: a run whose agents list one of its tools says, as a
RuntimeWarning naming the agent, the tool and the server, that the tool is missing, and runs on
without it."""
import textwrap
import warnings

import pytest

from _velk_core import Runtime


def write_project(root, url):
    files = {
        "project.yml": f"""
            name: missing-tools
            llm:
              provider: openai
              base_url: {url}/v1
              model: fake-model
              api_key: test-key
            mcp_servers:
              - name: fs
                command: ["/bin/true"]
                allow: [read_file]
            """,
        "agents/reader.yml": """
            name: reader
            system_prompt: You read.
            tools: [mcp__fs__read_file, read_file]
            """,
        "agents/plain.yml": """
            name: plain
            system_prompt: You answer.
            tools: [read_file]
            """,
        "pipelines/read.yml": """
            name: read
            steps:
              - id: first
                agent: reader
                task: "Read it"
              - id: again
                agent: reader
                task: "Read it again"
                depends_on: [first]
            """,
        "pipelines/plain.yml": """
            name: plain
            steps:
              - id: only
                agent: plain
                task: "Answer"
            """,
    }
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return str(root)


def answer(text):
    return {"openai": {"content": text}}


def test_a_listed_mcp_tool_is_warned_missing_once_per_run(tmp_path, fake_model_server):
    rt = Runtime.for_project(write_project(tmp_path / "proj", fake_model_server.url), "none")
    fake_model_server.script(answer("one"), answer("two"))
    with pytest.warns(RuntimeWarning) as caught:
        result = rt.run_pipeline("read")
    assert result.success and result.final_output == "two"
    texts = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    # One line for the agent's tool, though two steps use the agent.
    assert texts == ["agent `reader` lists tool `mcp__fs__read_file`, but a Python Runtime starts "
                     "no MCP servers (mcp server 'fs' is not started): the tool is missing and the "
                     "run goes on without it"]
    offered = fake_model_server.requests()[0]["body"]
    assert "mcp__fs__read_file" not in offered and "read_file" in offered

    # A pipeline whose agents list no MCP tool warns nothing.
    fake_model_server.script(answer("fine"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert rt.run_pipeline("plain").success

    # A caller that turns warnings into errors stops the run before anything is recorded.
    before = len(rt.store().read_all(0, 100000))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="mcp__fs__read_file"):
            rt.run_pipeline("read")
    assert len(rt.store().read_all(0, 100000)) == before
