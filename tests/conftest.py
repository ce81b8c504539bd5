"""Test isolation for every suite: a throw-away HOME, workspace and git
configuration are in place before any test imports the host or a module."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

from tests.support import HOST_DIR

# A run started in the background by a shell without job control (a
# script's `command &`) inherits SIGINT ignored, and so would every server
# child that a test then interrupts with it: the run takes Python's own
# handler back, so its children start with the default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

_TMP = pathlib.Path(tempfile.mkdtemp(prefix="quillon-test-"))
_HOME = _TMP

# Builds the tests run (the wheel's modules) keep the machine's compiler
# cache, which ccache finds through HOME unless told: named before HOME moves.
if "CCACHE_DIR" not in os.environ and shutil.which("ccache"):
    _found = subprocess.run(["ccache", "--get-config", "cache_dir"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    if _found.returncode == 0 and _found.stdout.strip():
        os.environ["CCACHE_DIR"] = _found.stdout.strip()

for _name in list(os.environ):
    if (_name.startswith("GIT_") or _name.startswith("QUILLON_")) and _name != "QUILLON_HOST_DIR":
        del os.environ[_name]
os.environ["HOME"] = str(_HOME)
os.environ["QUILLON_WORKSPACE"] = str(_HOME / "workspace")
os.environ["GIT_CONFIG_GLOBAL"] = str(_HOME / ".gitconfig")
os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
# Writes to the system level (the credential helper removes system helpers) land here.
os.environ["GIT_CONFIG_SYSTEM"] = str(_HOME / "gitconfig-system")
os.environ["GIT_TERMINAL_PROMPT"] = "0"
(_HOME / ".gitconfig").write_text(
    "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
    "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n"
)

# pyproject.toml puts host/ and the repository root on the path; a sanitizer
# run names its own copy of the host tree, which must come first.
if os.environ.get("QUILLON_HOST_DIR"):
    sys.path.insert(0, str(HOST_DIR))


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_TMP, ignore_errors=True)


@pytest.fixture(scope="session")
def app():
    import quillon_server

    application = quillon_server.create_app()
    application.testing = True
    return application


@pytest.fixture
def client(app):
    return app.test_client()


@pytest.fixture
def workspace(tmp_path):
    """A fresh workspace folder, made the configured workspace for one test."""
    import utils

    ws = tmp_path / "ws"
    ws.mkdir()
    utils.save_config({"workspace": str(ws)})
    yield ws
    utils.save_config({})


from tests.repo_helpers import make_repo  # noqa: E402  (needs the environment above)


@pytest.fixture
def repo(workspace):
    return make_repo(workspace / "proj")


@pytest.fixture
def registry_cleanup():
    """Stops the processes a test started through the host's registry (and
    only those: records without a process of the registry's are left)."""
    import utils

    before = set(utils.running_processes)
    yield
    for proc_id in set(utils.running_processes) - before:
        if (utils.running_processes.get(proc_id) or {}).get("running"):
            utils.stop_process(proc_id, grace=0.5)


def pytest_ignore_collect(collection_path, config):
    """tests/venv holds the routes.venv suite: collect it although pytest's
    default norecursedirs skips every folder named "venv"."""
    if collection_path == pathlib.Path(__file__).resolve().parent / "venv":
        return False
    return None
