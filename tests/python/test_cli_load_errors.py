"""Mistakes in the project files that `velk` names when the project loads, before any run: the
key, the value and the file."""
import subprocess

import pytest

from conftest import PYTHON, model_calls, python_env


def velk(*args, cwd, env=None):
    return subprocess.run([PYTHON, "-m", "velk", *args], cwd=cwd, env=env or python_env(),
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def make_project(root, base_url):
    write(root / "project.yml", f"""name: loads
llm:
  provider: openai
  base_url: "{base_url}"
  model: scripted
  api_key: test-key
""")
    write(root / "agents" / "writer.yml", "name: writer\ndescription: writes\ntools: []\n")
    write(root / "pipelines" / "plain.yml", "name: plain\nsteps:\n  - id: only\n    agent: writer\n    task: go\n")
    return root


@pytest.mark.parametrize("base_url", ["htp://127.0.0.1:1/v1", "127.0.0.1:18431/v1", "http:///v1",
                                      "https://user@/v1", "", "localhost"])
def test_a_model_address_without_scheme_or_host_is_refused_at_load(tmp_path, fake_model_server, base_url):
    root = make_project(tmp_path / "p", base_url)
    result = velk("run", "plain", cwd=root)
    assert result.returncode == 1
    assert result.stderr == (
        f"error: failed to load project: validation error in project.yml: `llm.base_url` is \"{base_url}\": "
        "a model address needs http:// or https:// and a host (for example \"http://127.0.0.1:8080/v1\")\n")
    assert result.stdout == ""
    assert not (root / ".velk").exists()
    assert model_calls(fake_model_server) == []


@pytest.mark.parametrize("base_url", ["HTTP://127.0.0.1:1/v1", "https://user:pw@example.test:8443/v1?x=1",
                                      "http://[::1]:8080/v1", "${env.VELK_TEST_UNSET_URL}"])
def test_usable_model_addresses_load(tmp_path, base_url):
    root = make_project(tmp_path / "p", base_url)
    # The project loads; the dry run then stops only because no run was ever recorded.
    result = velk("resume", "pipeline-plain-x", "--from-step", "only", "--dry-run", cwd=root)
    assert "Cannot dry-run resume." in result.stderr, result.stderr
