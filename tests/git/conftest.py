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
