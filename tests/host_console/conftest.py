"""Fixtures shared by the server-management route tests."""
import importlib

import pytest


@pytest.fixture(scope="session")
def console(app):
    return importlib.import_module("routes.host_console")


@pytest.fixture
def log_dir(console, tmp_path, monkeypatch):
    """A private configuration folder for the log routes (server.log lives there)."""
    folder = tmp_path / "config"
    folder.mkdir()
    monkeypatch.setattr(console, "CONFIG_DIR", str(folder))
    return folder
