import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELK_BUILD_DIR", os.path.join(ROOT, "build", "release"))
for path in (BUILD, os.path.join(ROOT, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)
