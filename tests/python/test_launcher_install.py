"""`pip install .` into a fresh virtual environment of Debian's python3 gives a working `velk`
on that environment's PATH."""
import os
import shutil
import subprocess

import pytest

from conftest import PYTHON, ROOT


def make_venv(where):
    """A fresh environment with its own pip, or a skip when this machine cannot make one."""
    probe = subprocess.run([PYTHON, "-c", "import venv, ensurepip"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("python3-venv is not installed")
    made = subprocess.run([PYTHON, "-m", "venv", str(where)], capture_output=True, text=True, timeout=300)
    if made.returncode != 0 or not os.path.exists(where / "bin" / "pip"):
        pytest.skip(f"cannot make a virtual environment: {made.stderr.strip()}")
    return where


def test_pip_install_gives_a_working_velk_on_path(tmp_path):
    venv = make_venv(tmp_path / "venv")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    # The wheel's build keeps its own folder under build/, so a second run is incremental.
    env.setdefault("VELK_WHEEL_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    installed = subprocess.run([str(venv / "bin" / "pip"), "install", "-q", ROOT], env=env, cwd=tmp_path,
                               capture_output=True, text=True, timeout=1800)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    env["PATH"] = f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    assert shutil.which("velk", path=env["PATH"]) == str(venv / "bin" / "velk")
    project = tmp_path / "project"
    project.mkdir()

    def velk(*args):
        return subprocess.run(["velk", *args], env=env, cwd=project, capture_output=True, text=True,
                              timeout=120)

    assert (velk("--version").returncode, velk("--version").stdout) == (0, "velk 0.5.0\n")
    scaffold = velk("init", "--name", "fresh")
    assert scaffold.returncode == 0, scaffold.stderr
    listing = velk("pipelines")
    assert listing.returncode == 0, listing.stderr
    assert "main" in listing.stdout
    # The module came from the environment, not from the build tree.
    where = subprocess.run([str(venv / "bin" / "python"), "-c", "import _velk_core; print(_velk_core.__file__)"],
                           env=env, cwd=project, capture_output=True, text=True, timeout=60)
    assert where.stdout.startswith(str(venv)), where
