"""What `velk events`, `velk verify` and `velk resume` say about a kind or a stream id they cannot
take, on a store holding a real run."""
import pytest

from conftest import scripted_llm, stored, velk, write


@pytest.fixture
def ran(tmp_path, fake_model_server):
    root = tmp_path / "p"
    write(root / "project.yml", f"""name: queries
{scripted_llm(fake_model_server)}""")
    write(root / "agents" / "writer.yml", "name: writer\ndescription: writes\ntools: []\n")
    write(root / "pipelines" / "plain.yml", "name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    fake_model_server.script({"openai": {"content": "done"}})
    assert velk("run", "plain", cwd=root).returncode == 0
    return root


def test_a_kind_is_taken_in_either_spelling_and_an_unknown_one_lists_the_kinds(ran):
    tag = velk("events", "-k", "llm_call_started", "--raw", cwd=ran)
    name = velk("events", "-k", "LlmCallStarted", "--raw", cwd=ran)
    assert tag.returncode == name.returncode == 0
    assert tag.stdout == name.stdout and tag.stdout.count("\n") == 1, tag.stdout
    streamed = velk("events", "-s", next(s for s, k, _ in stored(ran) if k == "llm_call_started"),
                    "-k", "LlmCallStarted", cwd=ran)
    assert "(filtered: llm_call_started)" in streamed.stdout, streamed.stdout

    bogus = velk("events", "-k", "bogus_kind", cwd=ran)
    assert bogus.returncode == 2
    assert bogus.stdout == ""
    first_line = bogus.stderr.splitlines()[0]
    kinds = first_line.removeprefix("error: `bogus_kind` is no event kind. Kinds: ")
    assert kinds.endswith(" (or their type names, such as `LlmCallStarted`)"), first_line
    listed = kinds.split(" (or")[0].split(", ")
    assert len(listed) == 30 and "llm_call_started" in listed and "outbound_failed" in listed
    # A real kind that no event carries keeps its old answer.
    none = velk("events", "-k", "outbound_failed", cwd=ran)
    assert none.returncode == 0 and none.stdout == "No events in the store.\n"


def test_an_id_shortened_by_the_runs_listing_is_named_as_such(ran):
    stream = next(s for s, k, _ in stored(ran) if k == "pipeline_requested")
    listed = velk("runs", cwd=ran).stdout
    shortened = next(word for word in listed.split() if "…" in word)
    assert shortened != stream and shortened.startswith(stream[:10])
    message = (f"error: stream id '{shortened}' holds '…': `velk runs` shortens long ids in its table. "
               "Use the whole id, the \"stream_id\" of `velk runs --raw`")
    for command in (["resume", shortened, "--from-step", "only"], ["events", "-s", shortened],
                    ["verify", "-s", shortened]):
        result = velk(*command, cwd=ran)
        assert result.returncode == 2, (command, result.stderr)
        assert result.stderr.splitlines()[0] == message, command
    assert f'"stream_id":"{stream}"' in velk("runs", "--raw", cwd=ran).stdout
