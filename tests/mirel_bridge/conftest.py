"""Fixtures of the bridge suites: the fake SDK as the service's client class,
a private HOME per test, fresh service objects and a started bridge loop
(stopped again afterwards: tests only stop loops they started)."""
import logging
import os
import sys

import pytest

from tests.mirel_bridge.bridge_helpers import FAKE_DIR, stop_loop

if str(FAKE_DIR) not in sys.path:
    sys.path.append(str(FAKE_DIR))

import mirelSDK  # noqa: E402  (the fake, from FAKE_DIR)


@pytest.fixture
def bridge():
    import mirel_bridge

    return mirel_bridge


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def fake_sdk(bridge, monkeypatch):
    """The fake SDK class as the loaded client class; its registry and presets
    reset for the test."""
    monkeypatch.setattr(bridge, "_MIREL_AVAILABLE", True)
    monkeypatch.setattr(bridge, "_MIRELCore", mirelSDK.MIRELCore)
    monkeypatch.setattr(mirelSDK.MIRELCore, "instances", [])
    monkeypatch.setattr(mirelSDK.MIRELCore, "preset", {})
    return mirelSDK


@pytest.fixture
def no_sdk(bridge, monkeypatch):
    """No SDK importable under any of the three names."""
    monkeypatch.setattr(bridge, "_MIREL_AVAILABLE", False)
    monkeypatch.setattr(bridge, "_MIRELCore", None)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != str(FAKE_DIR)])
    for name in ("mirel", "mirelSDK", "mirel_sdk"):
        monkeypatch.delitem(sys.modules, name, raising=False)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="quillon.mirel")
    return caplog


@pytest.fixture
def service(bridge, home, fake_sdk, monkeypatch):
    """A new service (not the process singleton) whose loop, when a test
    starts one, is stopped afterwards."""
    monkeypatch.setattr(bridge, "_START_WAIT_SEC", 10)
    svc = bridge.MIRELService()
    yield svc
    stop_loop(svc)


@pytest.fixture
def started(service):
    """A service started on its own bridge loop against the fake SDK."""
    record = service.start_background("https://network.invalid")
    assert record["status"] == "started", record
    return service


@pytest.fixture
def workspace_dir(tmp_path, monkeypatch):
    """The configured workspace of the host stand-in for one test."""
    import utils

    ws = tmp_path / "ws"
    ws.mkdir()
    utils.save_config({"workspace": str(ws)})
    yield ws
    utils.save_config({})
