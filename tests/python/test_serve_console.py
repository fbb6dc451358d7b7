"""`velk serve` on a terminal: the banner names each input it started, and nothing the service
prints lands inside an open approval prompt: a request received while the prompt waits, and its
run's lines, show only once the prompt is answered."""
from conftest import PYTHON, fixture_text, scripted_llm, tool_call, wait_until, write
from test_serve import completions, free_port, hook_connectors, post


def test_the_banner_names_its_inputs_and_a_prompt_is_never_written_into(tmp_path, fake_model_server,
                                                                        tmux):
    root = tmp_path / "p"
    port = free_port()
    write(root / "project.yml", f"""name: console
{scripted_llm(fake_model_server)}policy: {{enabled: true, allow: ["ls *"]}}
{hook_connectors(port)}  - type: cron
    name: tick
    every_secs: 86400
    content: daily
    pipeline: echo
""")
    write(root / "agents" / "worker.yml", "name: worker\ndescription: works\ntools: [run]\n")
    write(root / "tools" / "run.yml", fixture_text("tools", "run.yml"))
    write(root / "pipelines" / "echo.yml", """name: echo
inputs:
  - name: message
steps:
  - id: only
    agent: worker
    task: "${inputs.message}"
""")
    # The first request's command asks for approval; the second request's run needs none, and
    # the first goes on once it is approved.
    fake_model_server.script(tool_call("run", {"cmd": "echo asked"}), {"openai": {"content": "second"}},
                             {"openai": {"content": "first done"}})
    store_path = str(root / ".velk" / "events.db")
    session = tmux(f"{PYTHON} -m velk serve echo --poll-interval-ms 50", root)
    session.wait_for("press Ctrl+C to stop")
    screen = session.screen()
    assert f"  input: http_inbound 'hook': webhook on http://127.0.0.1:{port}/hook\n" in screen
    assert "  input: cron 'tick': timer every 86400s\n" in screen

    assert post(port, "first", "go") == 200
    session.wait_for("approve? [y/N]:")
    assert post(port, "second", "go") == 200
    wait_until(lambda: "second" in completions(store_path), what="the second run's end")
    # Its end is on record, yet nothing of it is on the screen: the prompt's line ends the screen.
    screen = session.screen().rstrip()
    assert screen.endswith("approve? [y/N]:"), screen
    assert "stream=second" not in screen

    session.keys("y", "Enter")
    session.wait_for("stream=second")
    wait_until(lambda: "first" in completions(store_path), what="the first run's end")
    screen = session.screen()
    prompt_line = next(line for line in screen.splitlines() if "approve? [y/N]:" in line)
    assert prompt_line.rstrip().endswith("approve? [y/N]: y"), screen
    assert screen.index("approve? [y/N]:") < screen.index("stream=second")
    session.keys("C-c")
    session.wait_for("EXIT=0")
    assert completions(store_path)["first"][0][1] and completions(store_path)["second"][0][1]
