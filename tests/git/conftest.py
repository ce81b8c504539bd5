"""Fixtures shared by the git route tests."""
import importlib

import pytest

from tests.git.sync_helpers import Recorder


@pytest.fixture(scope="session")
def gitmod():
    return importlib.import_module("routes.git")


@pytest.fixture
def recorder(gitmod, monkeypatch):
    return Recorder(gitmod, monkeypatch)


@pytest.fixture
def sweeps(gitmod, monkeypatch):
    """Records the stale-credential sweeps a route asks for instead of running them."""
    calls = []
    monkeypatch.setattr(gitmod, "_setup_git_auth", lambda cwd, token=None: calls.append((cwd, token)) or 0)
    return calls


@pytest.fixture
def command_lines(tmp_path, monkeypatch):
    """Every command line of git and of what git starts, from here on, as
    any user of the machine can read it while it runs (/proc/<pid>/cmdline):
    git's own trace, written to a file. Returns a function giving the trace
    so far."""
    trace = tmp_path / "git-command-lines"
    monkeypatch.setenv("GIT_TRACE", str(trace))
    return lambda: trace.read_text() if trace.exists() else ""
