"""Test isolation for every suite: a throw-away HOME, workspace and git
configuration are in place before any test imports the host or a module."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST_DIR = ROOT / "host"

_TMP = pathlib.Path(tempfile.mkdtemp(prefix="quillon-test-"))
_HOME = _TMP

for _name in list(os.environ):
    if _name.startswith("GIT_") or _name.startswith("QUILLON_"):
        del os.environ[_name]
os.environ["HOME"] = str(_HOME)
os.environ["QUILLON_WORKSPACE"] = str(_HOME / "workspace")
os.environ["GIT_CONFIG_GLOBAL"] = str(_HOME / ".gitconfig")
os.environ["GIT_CONFIG_NOSYSTEM"] = "1"
os.environ["GIT_TERMINAL_PROMPT"] = "0"
(_HOME / ".gitconfig").write_text(
    "[user]\n\tname = Test User\n\temail = test@example.invalid\n"
    "[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n"
)

for _p in (str(HOST_DIR), str(ROOT / "tests")):
    if _p not in sys.path:
        sys.path.insert(0, _p)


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


# The tests' own git calls carry an identity, so they work whatever a test
# (or the code under test) does to the global configuration.
_GIT_ENV = dict(
    os.environ,
    GIT_AUTHOR_NAME="Test User",
    GIT_AUTHOR_EMAIL="test@example.invalid",
    GIT_COMMITTER_NAME="Test User",
    GIT_COMMITTER_EMAIL="test@example.invalid",
)


def git(cwd, *args, check=True):
    """Runs real git in `cwd` and returns its stdout."""
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, env=_GIT_ENV)
    if check and done.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {done.stderr}")
    return done.stdout


def make_repo(path, files=None, message="initial"):
    """A repository at `path` on branch main with `files` committed."""
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    for name, text in (files or {"README.md": "hello\n"}).items():
        target = path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", message)
    return path


@pytest.fixture
def repo(workspace):
    return make_repo(workspace / "proj")
