"""An MCP server that does not answer `initialize` in time (as one does whose first start installs
a package): `velk mcp probe` and `velk run` name the limit and say that a first start can take
longer."""
import os

from conftest import FIXTURES, PYTHON, scripted_llm, velk

FAKE_MCP = os.path.join(FIXTURES, "fake_mcp_server.py")


def test_probe_names_the_limit(tmp_path):
    result = velk("mcp", "probe", "--init-timeout-secs", "1", "slow", "--", PYTHON, FAKE_MCP,
                  "silent-init", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "error: connect failed: transport: request timed out (no answer to `initialize` within 1 s "
        "(init_timeout_secs); a first start that installs a package (as `npx` does) can take longer: "
        "try again, or give it more time with --init-timeout-secs)")


def test_a_run_warns_with_the_limit_and_goes_on(tmp_path, fake_model_server):
    root = tmp_path / "p"
    (root / "agents").mkdir(parents=True)
    (root / "pipelines").mkdir()
    (root / "project.yml").write_text(f"""name: slow
{scripted_llm(fake_model_server)}mcp_servers:
  - name: slow
    command: ["{PYTHON}", "{FAKE_MCP}", "silent-init"]
    init_timeout_secs: 1
""")
    (root / "agents" / "writer.yml").write_text("name: writer\ndescription: writes\ntools: [mcp__slow__echo]\n")
    (root / "pipelines" / "plain.yml").write_text("name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 0, result.stderr
    assert ("warning: mcp server 'slow' did not start: init_timeout (no answer to `initialize` within 1 s "
            "(init_timeout_secs); a first start that installs a package (as `npx` does) can take longer: "
            "raise its `init_timeout_secs` in project.yml); its tools are missing") in result.stderr.splitlines()
