"""Isolate the host tests from the real user: a throw-away HOME (so ~/.quillon,
the workspace and git's global configuration live in a temp folder), set up
before `utils` is first imported. Does nothing when a suite-wide conftest has
already done it."""
import atexit
import os
import shutil
import sys
import tempfile

HOST_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "host"))

if not os.path.basename(os.environ.get("HOME", "")).startswith("quillon-test-"):
    _home = tempfile.mkdtemp(prefix="quillon-test-")
    atexit.register(shutil.rmtree, _home, ignore_errors=True)
    os.environ["HOME"] = _home
    os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
    os.environ["GIT_CONFIG_GLOBAL"] = os.path.join(_home, ".gitconfig")
    os.environ["GIT_CONFIG_NOSYSTEM"] = "1"

if sys.path[:1] != [HOST_DIR]:
    sys.path.insert(0, HOST_DIR)
