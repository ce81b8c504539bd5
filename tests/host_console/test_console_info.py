"""Health, server status, system and platform information."""
import os
import re
import socket
import sys
import time

import pytest

import utils


def test_health_reports_the_port_bound_at_load(client, console, monkeypatch):
    monkeypatch.setattr(utils, "PORT", 9999)  # changed after load: not seen
    assert client.get("/api/health").get_json() == {"status": "ok", "version": "1.0.0",
                                                    "port": console.PORT}


def test_status_reply(client, console, workspace):
    reply = client.get("/api/server/status")
    assert reply.status_code == 200
    data = reply.get_json()
    assert list(data) == ["status", "version", "uptime_seconds", "uptime", "pid", "port", "host",
                          "listen_addresses", "python", "platform", "workspace", "memory",
                          "connected_processes", "config_dir", "server_dir"]
    assert data["status"] == "running" and data["version"] == "2.0.0"
    # One version: the package's (`quillon --version`) is the server's.
    import quillon_server
    assert quillon_server._version() == data["version"]
    assert data["pid"] == os.getpid()
    assert data["python"] == sys.version.split()[0] and data["platform"] == sys.platform
    assert data["workspace"] == str(workspace)
    assert data["config_dir"] == console.CONFIG_DIR and data["server_dir"] == console.SERVER_DIR
    assert data["listen_addresses"] == [{"address": "127.0.0.1", "family": "IPv4", "type": "local"}]


def test_status_memory_is_the_current_resident_size(client):
    with open("/proc/self/status") as fh:
        fields = dict(line.split(":", 1) for line in fh if ":" in line)
    rss_kb = int(fields["VmRSS"].split()[0])
    peak_kb = int(fields["VmHWM"].split()[0])
    rss_mb = client.get("/api/server/status").get_json()["memory"]["rss_mb"]
    assert isinstance(rss_mb, float)
    # Within a few megabytes of what /proc says now; the peak may be far above.
    assert abs(rss_mb - rss_kb / 1024) < 8
    assert rss_mb <= peak_kb / 1024 + 8


@pytest.mark.parametrize("elapsed, seconds, text", [
    (0.2, 0, "0h 0m 0s"),
    (25 * 3600 + 61.9, 90061, "25h 1m 1s"),
    (-5.5, -5, "-1h 59m 55s"),
])
def test_uptime(client, console, monkeypatch, elapsed, seconds, text):
    monkeypatch.setattr(console, "SERVER_START_TIME", time.time() - elapsed)
    data = client.get("/api/server/status").get_json()
    assert (data["uptime_seconds"], data["uptime"]) == (seconds, text)


def test_connected_processes_counts_running_entries(client, console, monkeypatch):
    registry = {"a": {"running": True}, "b": {"running": 1}, "c": {"running": False}, "d": {},
                "e": None, "f": ["running", True]}
    monkeypatch.setattr(console, "running_processes", registry)
    assert client.get("/api/server/status").get_json()["connected_processes"] == 2
    monkeypatch.setattr(console, "running_processes", {})
    assert client.get("/api/server/status").get_json()["connected_processes"] == 0


@pytest.mark.parametrize("items, host, expected", [
    ([("::1", socket.AF_INET6, "local"), ("10.0.0.2", socket.AF_INET, "lan"), ("x", "text", 7)], "h",
     [{"address": "::1", "family": "IPv6", "type": "local"},
      {"address": "10.0.0.2", "family": "IPv4", "type": "lan"},
      {"address": "x", "family": "IPv4", "type": 7}]),
    ([], "h", []),
    ([("1.2.3.4", socket.AF_INET, "lan"), ("only", "two")], "h",
     [{"address": "h", "family": "IPv4", "type": "unknown"}]),
    (None, "", [{"address": "", "family": "IPv4", "type": "unknown"}]),  # the call fails
])
def test_listen_addresses(client, console, monkeypatch, items, host, expected):
    def addresses():
        if items is None:
            raise OSError("no network")
        return iter(items)

    monkeypatch.setattr(utils, "get_display_addresses", addresses)
    monkeypatch.setattr(console, "HOST", host)
    data = client.get("/api/server/status").get_json()
    assert data["listen_addresses"] == expected
    assert data["host"] == (host or "auto")


def test_status_failure_is_the_hosts_error_reply(client, monkeypatch):
    def broken():
        raise ValueError("config.json does not hold a JSON object")

    monkeypatch.setattr(utils, "load_config", broken)
    reply = client.get("/api/server/status")
    assert reply.status_code == 500
    assert reply.get_json() == {"error": "config.json does not hold a JSON object"}


def test_system_info(client, console, workspace):
    data = client.get("/api/system/info").get_json()
    assert list(data) == ["platform", "platform_detail", "is_windows", "is_termux", "workspace",
                          "pid", "server_version", "uname"]
    assert data["workspace"] == str(workspace) and data["pid"] == os.getpid()
    assert data["server_version"] == "2.0.0"
    assert data["uname"] == os.popen("uname -a").read().strip()
    assert data["platform"] == utils.PLATFORM_NAME


def test_system_info_workspace_default_and_empty(client, console, monkeypatch):
    monkeypatch.setattr(utils, "load_config", lambda: {})
    assert client.get("/api/system/info").get_json()["workspace"] == console.WORKSPACE
    monkeypatch.setattr(utils, "load_config", lambda: {"workspace": ""})
    assert client.get("/api/system/info").get_json()["workspace"] == ""


def test_system_info_without_a_working_uname(client, monkeypatch, tmp_path):
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "uname").write_text("#!/bin/sh\necho broken\nexit 1\n")
    (fake / "uname").chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake}:{os.environ['PATH']}")
    assert "uname" not in client.get("/api/system/info").get_json()
    monkeypatch.setenv("PATH", str(tmp_path / "nothing"))
    assert "uname" not in client.get("/api/system/info").get_json()


def test_system_info_on_windows_runs_no_probe(client, monkeypatch, tmp_path):
    marker = tmp_path / "ran"
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "uname").write_text(f"#!/bin/sh\ntouch {marker}\necho x\n")
    (fake / "uname").chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake}:{os.environ['PATH']}")
    monkeypatch.setattr(utils, "IS_WINDOWS", True)
    data = client.get("/api/system/info").get_json()
    assert "uname" not in data and data["is_windows"] is True
    assert not marker.exists()


def test_system_info_failure_is_not_wrapped(client, monkeypatch):
    monkeypatch.setattr(utils, "load_config", lambda: 1 / 0)
    # No handle_error around it: the error reaches the web framework (which
    # the testing app lets through) instead of becoming the host's JSON reply.
    with pytest.raises(ZeroDivisionError):
        client.get("/api/system/info")


@pytest.mark.parametrize("windows, macos, termux, linux, prompt", [
    (True, False, False, False, ">"),
    (False, True, False, False, "$"),
    (False, False, True, True, "$"),
    (False, False, False, True, "$"),
])
def test_platform_info(client, monkeypatch, windows, macos, termux, linux, prompt):
    monkeypatch.setattr(utils, "IS_WINDOWS", windows)
    monkeypatch.setattr(utils, "IS_MACOS", macos)
    monkeypatch.setattr(utils, "IS_TERMUX", termux)
    monkeypatch.setattr(utils, "get_default_shell", lambda: "zsh")
    monkeypatch.setattr(utils, "get_default_compiler", lambda: "cc")
    data = client.get("/api/platform/info").get_json()
    assert data == {"is_windows": windows, "is_macos": macos, "is_linux": linux, "is_termux": termux,
                    "platform": utils.PLATFORM_NAME, "default_shell": "zsh",
                    "default_compiler": "cc", "shell_prompt": prompt}
    assert list(data)[-1] == "shell_prompt"


def test_platform_info_failure_is_the_hosts_error_reply(client, monkeypatch):
    def broken():
        raise RuntimeError("no shell")

    monkeypatch.setattr(utils, "get_default_shell", broken)
    reply = client.get("/api/platform/info")
    assert (reply.status_code, reply.get_json()) == (500, {"error": "no shell"})
