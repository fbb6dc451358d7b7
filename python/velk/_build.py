"""The build backend of `pip install .`: builds the extension module with the project's CMake
and packs it with the launcher into a wheel. It needs nothing beyond the standard library, so
the isolated build environment that pip creates has nothing to download."""
import base64
import hashlib
import os
import subprocess
import sys
import sysconfig
import zipfile

NAME = "velk"
VERSION = "0.5.0"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Event-sourced agent engine with boundary contracts, hash-chain audit, and declarative pipelines
Requires-Python: >=3.11,<3.12
"""

# The `velk` command is shipped as a plain script rather than a console-script entry point: the
# wrapper pip writes for an entry point imports `re` on every start, which alone costs more than
# the rest of `velk --version`. pip replaces the `#!python` line with the environment's python.
SCRIPT = """#!python
import sys

from velk import main

if __name__ == "__main__":
    main(["velk", *sys.argv[1:]])
"""


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _build_module():
    """Configures and builds the _velk_core target; returns the path of the built module."""
    build = os.environ.get("VELK_WHEEL_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
    # The same flags as the plain build (scripts/configure release), so the compiler cache serves
    # the wheel's objects from that build's and the library is compiled once.
    configure = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DVELK_OPT_FLAGS=-O2 -g1 -DNDEBUG", "-DVELK_WERROR=ON", "-DVELK_BUILD_TESTS=OFF",
                 "-DVELK_BUILD_BENCH=OFF", "-DVELK_BUILD_PYTHON=ON",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    subprocess.run(configure, check=True, stdout=sys.stderr)
    jobs = os.environ.get("VELK_BUILD_JOBS", "4")
    subprocess.run(["cmake", "--build", build, "-j", jobs, "-t", "_velk_core"], check=True,
                   stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = os.path.join(build, "_velk_core" + suffix)
    if not os.path.exists(module):
        raise RuntimeError(f"the build produced no {module}")
    return module


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    tag = _tag()
    dist_info = f"{NAME}-{VERSION}.dist-info"
    files = []
    with open(module, "rb") as f:
        files.append((os.path.basename(module), f.read()))
    package = os.path.join(ROOT, "python", "velk")
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py"):
            with open(os.path.join(package, entry), "rb") as f:
                files.append((f"velk/{entry}", f.read()))
    files.append((f"{dist_info}/METADATA", METADATA.encode()))
    files.append((f"{dist_info}/WHEEL",
                  f"Wheel-Version: 1.0\nGenerator: velk\nRoot-Is-Purelib: false\nTag: {tag}\n".encode()))
    files.append((f"{NAME}-{VERSION}.data/scripts/velk", SCRIPT.encode()))
    record = [_record_line(name, data) for name, data in files] + [f"{dist_info}/RECORD,,"]
    wheel_name = f"{NAME}-{VERSION}-{tag}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            # pip gives an installed file the mode its archive entry carries: the script must be
            # executable to be a command on PATH.
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100755 if "/scripts/" in name else 0o100644) << 16
            wheel.writestr(info, data)
        wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
    return wheel_name
