"""A run that ended while a step was still going (its model call failed, so the step recorded no
completion): `velk runs` and `velk observe` show that step as failed with the run's error, and
reading it records nothing."""
from conftest import PYTHON, scripted_llm, stored, velk, write


def test_a_step_cut_short_by_a_failed_model_call_shows_as_failed(tmp_path, fake_model_server, tmux):
    root = tmp_path / "p"
    write(root / "project.yml", f"""name: ended
{scripted_llm(fake_model_server)}""")
    write(root / "agents" / "writer.yml", "name: writer\ndescription: writes\ntools: []\n")
    write(root / "pipelines" / "two.yml", """name: two
steps:
  - id: gather
    agent: writer
    task: "Gather"
  - id: write
    agent: writer
    task: "Write"
    depends_on: [gather]
""")
    fake_model_server.script({"status": 401, "json": {"error": {"message": "bad key"}}})
    ran = velk("run", "two", cwd=root)
    assert ran.returncode == 1
    error = ran.stderr.removeprefix("error: ").strip()
    assert error.startswith("[gather] LLM call failed"), ran.stderr
    before = stored(root)

    table = velk("runs", cwd=root)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    row = next(i for i, line in enumerate(lines) if "FAIL" in line)
    assert lines[row + 1] == f"    \x1b[31m✗ step gather\x1b[0m\x1b[2m: {error}\x1b[0m"
    assert not any("step write" in line for line in lines)  # never started: not failed

    session = tmux(f"{PYTHON} -m velk observe", root)
    session.wait_for("q quit  Tab cycle")
    session.keys("Tab")
    session.wait_for("status: ✗ Failed")
    screen = session.screen()
    assert "◷" not in screen, screen
    assert "error: [gather] LLM call failed" in screen, screen
    session.keys("q")
    session.wait_for("EXIT=0")
    assert stored(root) == before
