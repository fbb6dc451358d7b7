import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
for path in (BUILD, os.path.join(ROOT, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)

import pytest

# Loopback servers only: keep any proxy of the environment away from them.
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
if FIXTURES not in sys.path:
    sys.path.insert(0, FIXTURES)
from fake_model_server import FakeModelServer  # noqa: E402


@pytest.fixture
def fake_model_server():
    """A scripted model server on 127.0.0.1 (tests/fixtures/fake_model_server.py): `.url`,
    `.script(reply, ...)`, `.requests()`, `.connections()`, `.reset()`."""
    with FakeModelServer() as server:
        yield server
