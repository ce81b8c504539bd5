"""Fixtures of the environment route tests: a workspace with an open
project and fake tools on PATH."""
import importlib
import os
import stat

import pytest

import utils


@pytest.fixture
def venv_mod(app):
    # Through sys.modules: another suite may leave a stand-in bound as the
    # package attribute routes.venv.
    return importlib.import_module("routes.venv")


@pytest.fixture
def project(workspace):
    """workspace/proj, open as the project."""
    proj = workspace / "proj"
    proj.mkdir()
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    return proj


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """A folder put first on PATH; `add(name, script)` writes an executable
    shell script there. Each fake logs its arguments to calls.log."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def add(name, body):
        path = bin_dir / name
        path.write_text(f"#!/bin/sh\necho \"{name} $*\" >> '{log}'\n{body}\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    add.dir = bin_dir
    add.log = log
    add.calls = lambda: log.read_text().splitlines() if log.exists() else []
    return add
