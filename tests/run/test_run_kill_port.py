"""POST /api/run/kill-port against real loopback listeners."""
import signal

import pytest

import utils
from tests.run.ports_helpers import (  # noqa: F401
    children, ended, free_port, run_module, wait_for, windows_tools)

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX processes")

BLOCKED = ("BLOCKED: Port {} is the Quillon server port \u2014 killing it would shut down the "
           "IDE. Operation refused.")


def kill_port(client, body):
    r = client.post("/api/run/kill-port", json=body)
    return r.status_code, r.get_json()


@pytest.mark.parametrize("body", [{}, {"port": None}, {"port": 0}, {"port": False},
                                  {"port": ""}, None, []])
def test_port_required(client, body):
    assert kill_port(client, body) == (400, {"error": "Port number required"})


@pytest.mark.parametrize("port", ["abc", "80.5", [80], {"a": 1}])
def test_invalid_port(client, port):
    assert kill_port(client, {"port": port}) == (400, {"error": "Invalid port number"})


@pytest.mark.parametrize("port", [12345, "12345", " 12345 ", 12345.7])
def test_ide_port_refused(client, monkeypatch, port):
    monkeypatch.delenv("QUILLON_PORT", raising=False)
    assert kill_port(client, {"port": port}) == (403, {"error": BLOCKED.format(12345)})


def test_ide_port_read_at_each_request(client, monkeypatch, children):
    listener = children.listener()
    monkeypatch.setenv("QUILLON_PORT", f" {listener.port} ")
    assert kill_port(client, {"port": listener.port}) == (
        403, {"error": BLOCKED.format(listener.port)})
    assert listener.poll() is None


@pytest.mark.parametrize("setting, listening", [("-1", 12345), ("70000", 12345), ("8_080", 8080)])
def test_guard_protects_the_port_the_host_listens_on(client, monkeypatch, setting, listening):
    """The guard reads QUILLON_PORT as the host does, so it protects the
    port the server really listens on."""
    monkeypatch.setenv("QUILLON_PORT", setting)
    assert utils._env_port(setting) == listening
    assert kill_port(client, {"port": listening}) == (403, {"error": BLOCKED.format(listening)})


def test_non_integer_server_port_setting_falls_back(client, monkeypatch):
    monkeypatch.setenv("QUILLON_PORT", "not-a-port")
    assert kill_port(client, {"port": 12345})[0] == 403
    port = free_port()
    assert kill_port(client, {"port": port}) == (
        200, {"ok": True, "killed": [], "message": f"No process found on port {port}"})


@pytest.mark.parametrize("port", [70000, -5])
def test_nothing_found(client, port):
    code, body = kill_port(client, {"port": port})
    assert (code, body) == (200, {"ok": True, "killed": [],
                                  "message": f"No process found on port {port}"})
    assert list(body) == ["ok", "killed", "message"]


def test_fraction_and_text_are_cut_to_integers(client):
    port = free_port()
    for given in (port + 0.9, str(port)):
        assert kill_port(client, {"port": given})[1]["message"] == \
            f"No process found on port {port}"


def test_kills_listener_and_managed_process(client, children, registry_cleanup):
    listener = children.listener()
    connected = children.client(listener.port)
    managed = utils.run_process(f"sleep 30 # port {listener.port}")
    bystander = utils.run_process(f"sleep 30 # port {listener.port}0")
    code, body = kill_port(client, {"port": str(listener.port)})
    killed = [str(listener.pid), f"managed:{managed}"]
    assert code == 200
    assert body == {"ok": True, "killed": killed,
                    "message": f"Killed processes on port {listener.port}: {killed!r}"}
    assert ended(listener) == -signal.SIGTERM
    assert connected.poll() is None
    assert not utils.running_processes[managed]["running"]
    assert utils.running_processes[bystander]["running"]


def test_body_that_is_not_an_object_is_refused(client):
    assert kill_port(client, [80]) == (400, {"error": "Request body must be a JSON object"})


def test_windows_listing_through_netstat(client, monkeypatch, tmp_path):
    calls = windows_tools(
        tmp_path, monkeypatch,
        "  TCP    0.0.0.0:8123           0.0.0.0:0              LISTENING       4101\n"
        "  TCP    0.0.0.0:81234          0.0.0.0:0              LISTENING       4102\n",
        polite_status=128)
    import routes.run as run

    monkeypatch.setattr(run, "IS_WINDOWS", True)
    code, body = kill_port(client, {"port": 8123})
    assert (code, body["killed"]) == (200, ["4101"])
    assert calls() == [("netstat", ["-ano"]), ("taskkill", ["/PID", "4101"]),
                       ("taskkill", ["/F", "/PID", "4101"])]
