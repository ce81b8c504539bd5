"""Fixtures shared by the git route tests."""
import importlib
import os
import pathlib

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


@pytest.fixture
def home_git_state():
    """Snapshots the global git configuration and ~/.git-credentials and puts
    them back afterwards, whatever the test or the code under test did."""
    files = [pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"]), pathlib.Path.home() / ".git-credentials"]
    saved = {f: f.read_bytes() if f.exists() else None for f in files}
    yield
    for f, data in saved.items():
        if data is None:
            f.unlink(missing_ok=True)
        else:
            f.write_bytes(data)


@pytest.fixture
def kept_file():
    """The file the removed settings are kept in, empty for the test and
    put back as it was afterwards."""
    import utils
    kept = pathlib.Path(utils.CONFIG_DIR) / "git-credential-helper.previous"
    saved = kept.read_bytes() if kept.exists() else None
    kept.unlink(missing_ok=True)
    yield kept
    if kept.is_dir() and not kept.is_symlink():
        kept.rmdir()
    kept.unlink(missing_ok=True)
    if saved is not None:
        kept.write_bytes(saved)
        kept.chmod(0o600)
