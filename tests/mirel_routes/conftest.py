"""Fixtures of the panel's route suites: the loopback fake network and a
real server child on it (one per module), and for in-process tests a real
bridge service on its own loop with the test SDK, handed to the routes."""
import sys

import pytest

from tests.fake_mirel.fake_network import FakeNetwork
from tests.mirel_routes.mirel_helpers import FAKE_DIR, ServerChild, wait_friend_list_asked

if str(FAKE_DIR) not in sys.path:
    sys.path.append(str(FAKE_DIR))

import mirelSDK  # noqa: E402  (the stand-in, from FAKE_DIR)


@pytest.fixture(scope="module")
def network():
    with FakeNetwork() as net:
        yield net


@pytest.fixture(scope="module")
def server(tmp_path_factory, network):
    root = tmp_path_factory.mktemp("mirel-server")
    home = root / "home"
    workspace = home / "ws"
    workspace.mkdir(parents=True)
    child = ServerChild(home, workspace, network.url)
    child.workspace = workspace
    child.root = root
    try:
        child.wait_running()
        wait_friend_list_asked(network)
        yield child
    finally:
        child.stop()


@pytest.fixture
def bridge():
    import mirel_bridge

    return mirel_bridge


@pytest.fixture
def routes_mirel():
    import routes.mirel

    return routes.mirel


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def service(bridge, routes_mirel, home, monkeypatch):
    """A new bridge service (not the process singleton) with the test SDK,
    not started, served to the routes; its loop, when a test starts one, is
    stopped afterwards."""
    monkeypatch.setattr(bridge, "_MIREL_AVAILABLE", True)
    monkeypatch.setattr(bridge, "_MIRELCore", mirelSDK.MIRELCore)
    monkeypatch.setattr(mirelSDK.MIRELCore, "instances", [])
    monkeypatch.setattr(mirelSDK.MIRELCore, "preset", {})
    monkeypatch.setattr(bridge, "_START_WAIT_SEC", 10)
    svc = bridge.MIRELService()
    monkeypatch.setattr(routes_mirel, "_get_service", lambda: svc)
    yield svc
    loop = svc._ws_loop
    if loop is not None and loop.is_running():
        loop.call_soon_threadsafe(loop.stop)


@pytest.fixture
def started(service):
    record = service.start_background("https://network.invalid")
    assert record["status"] == "started", record
    return service


@pytest.fixture
def ws(tmp_path):
    """The configured workspace of the in-process host for one test."""
    import utils

    folder = tmp_path / "ws"
    folder.mkdir()
    utils.save_config({"workspace": str(folder)})
    yield folder
    utils.save_config({})
