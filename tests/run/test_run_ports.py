"""Port discovery (_extract_ports_from_code, _scan_project_for_ports) and port
freeing (_kill_port_occupants) against real loopback listeners."""
import json
import os
import sys
import signal
import socket
import threading

import pytest

import utils
from tests.run.ports_helpers import (  # noqa: F401
    children, ended, free_port, run_module, wait_for, windows_tools)

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX processes")


# The pattern table itself lives in the core's tests; here one row per way
# the binding answers: a port, none, several from one text.
@pytest.mark.parametrize("text, ports", [
    ("port=5000", {5000}),
    ("vite --port 5000", set()),
    ("port=1\nport=\n2000 localhost:3000 .listen(4000)", {2000, 3000, 4000}),
])
def test_extract_ports_table(run_module, text, ports):
    found = run_module._extract_ports_from_code(text)
    assert isinstance(found, set)
    assert found == ports


@pytest.mark.parametrize("value", [None, b"port=80", 80])
def test_extract_ports_wants_text(run_module, value):
    with pytest.raises(TypeError):
        run_module._extract_ports_from_code(value)


def test_extract_ports_by_keyword(run_module):
    assert run_module._extract_ports_from_code(code_text="port=4000") == {4000}


def write(folder, name, text, mode="w"):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    return path


def test_scan_config_files_and_scripts(run_module, tmp_path):
    write(tmp_path, ".env", "PORT=3000\nDB_PORT=9000\n")
    write(tmp_path, "vite.config.ts", "export default { server: { port: 8080 } }\n")
    write(tmp_path, "sub/.env", "PORT=1111\n")        # subfolders are not searched
    write(tmp_path, "notes.md", "port=2222\n")       # not a listed file
    write(tmp_path, "package.json", json.dumps(
        {"scripts": {"dev": "vite --port 5173", "api": "serve -p 80", "x": "-p 5"}}))
    assert run_module._scan_project_for_ports(str(tmp_path)) == {3000, 9000, 8080, 5173, 80}
    assert run_module._scan_project_for_ports(base_dir=tmp_path) == {3000, 9000, 8080, 5173, 80}


@pytest.mark.parametrize("package_json, ports", [
    (b"{not json", {3000}),
    ("{\"scripts\": {\"a\": \"port=4000\"}}".encode("utf-16"), {3000}),
    (b"\xef\xbb\xbf{\"scripts\": {\"a\": \"port=4000\"}}", {3000}),
    (b"[1, 2]", {3000}),
    (b"{\"scripts\": null}", {3000}),
    (b"{\"scripts\": {\"a\": \"--port 4000\", \"b\": 5, \"c\": \"-p 8000\"}}", {3000, 4000}),
])
def test_scan_package_json_failures_keep_what_was_found(run_module, tmp_path, package_json, ports):
    write(tmp_path, ".env", "PORT=3000\n")
    write(tmp_path, "package.json", package_json)
    assert run_module._scan_project_for_ports(str(tmp_path)) == ports


def test_scan_undecodable_config_bytes_are_dropped(run_module, tmp_path):
    write(tmp_path, "config.py", b"PORT = 50\xff00\n")
    assert run_module._scan_project_for_ports(str(tmp_path)) == {5000}


def test_scan_ignores_folders_and_missing_base(run_module, tmp_path):
    (tmp_path / ".env").mkdir()
    (tmp_path / "package.json").mkdir()
    assert run_module._scan_project_for_ports(str(tmp_path)) == set()
    assert run_module._scan_project_for_ports(str(tmp_path / "missing")) == set()


# ---------------------------------------------------------------- freeing

def test_free_empty_and_unused(run_module):
    assert run_module._kill_port_occupants([]) == []
    assert run_module._kill_port_occupants({free_port()}) == []


def test_free_kills_only_the_listener(run_module, children):
    listener = children.listener()
    client = children.client(listener.port)
    killed = run_module._kill_port_occupants({listener.port})
    assert killed == [{"port": listener.port, "pid": str(listener.pid)}]
    # Asked to end first, so it ended by SIGTERM, not SIGKILL.
    assert ended(listener) == -signal.SIGTERM
    assert client.poll() is None
    assert list(killed[0]) == ["port", "pid"]


def test_free_forces_a_listener_that_ignores_term(run_module, children):
    listener = children.listener(ignore_term=True)
    killed = run_module._kill_port_occupants([listener.port])
    assert killed == [{"port": listener.port, "pid": str(listener.pid)}]
    assert ended(listener) == -signal.SIGKILL


def test_free_spares_a_listener_that_let_go_of_the_port(run_module, children):
    listener = children.listener(on_term="close-on-term")
    killed = run_module._kill_port_occupants([listener.port])
    assert killed == [{"port": listener.port, "pid": str(listener.pid)}]
    # Asked to end, it closed the socket: the port is free, so it is not forced.
    assert listener.poll() is None
    assert run_module._kill_port_occupants([listener.port]) == []


def test_free_never_signals_the_server_itself(run_module):
    received, result = [], []
    own = socket.socket()
    own.bind(("127.0.0.1", 0))
    own.listen()

    def on_term(*_):  # were it signalled: note it and let go, so it is not forced
        received.append(True)
        own.close()

    previous = signal.signal(signal.SIGTERM, on_term)
    try:
        # Freed from another thread, so this one can run the handler meanwhile.
        worker = threading.Thread(
            target=lambda: result.append(run_module._kill_port_occupants([own.getsockname()[1]])))
        worker.start()
        worker.join(30)
    finally:
        signal.signal(signal.SIGTERM, previous)
        own.close()
    assert received == [] and result == [[]]


def test_free_ports_found_in_a_project(run_module, children, tmp_path):
    listener = children.listener()
    write(tmp_path, ".env", f"PORT={listener.port}\n")
    ports = run_module._scan_project_for_ports(str(tmp_path))
    assert ports == {listener.port}
    assert run_module._kill_port_occupants(ports) == [
        {"port": listener.port, "pid": str(listener.pid)}]
    assert ended(listener) is not None


def test_free_spares_the_ide_port(run_module, children, monkeypatch, registry_cleanup):
    listener = children.listener()
    managed = utils.run_process(f"sleep 30 # {listener.port}")
    monkeypatch.setattr(run_module, "_IDE_PORT", listener.port)
    assert run_module._kill_port_occupants([listener.port]) == []
    assert listener.poll() is None
    assert utils.running_processes[managed]["running"]


def test_free_managed_processes_by_whole_number(run_module, children, registry_cleanup):
    port = free_port()
    port_text = str(port)
    named = utils.run_process(f"sleep 30 # --port {port}")
    longer = utils.run_process(f"sleep 30 # {port_text}1")
    finished = utils.run_process(f"true # {port}")
    assert wait_for(lambda: not utils.running_processes[finished]["running"])
    killed = run_module._kill_port_occupants([port])
    assert killed == [{"port": port, "managed_proc": named}]
    assert not utils.running_processes[named]["running"]
    assert utils.running_processes[longer]["running"]


def test_free_records_come_port_by_port(run_module, children, registry_cleanup):
    first = children.listener()
    second = children.listener()
    managed = utils.run_process(f"sleep 30 # {first.port}")
    killed = run_module._kill_port_occupants([first.port, second.port])
    assert killed == [
        {"port": first.port, "pid": str(first.pid)},
        {"port": first.port, "managed_proc": managed},
        {"port": second.port, "pid": str(second.pid)},
    ]


NETSTAT_TABLE = """
Active Connections

  Proto  Local Address          Foreign Address        State           PID
  TCP    0.0.0.0:{port}           0.0.0.0:0              LISTENING       4101
  TCP    [::]:{port}              [::]:0                 LISTENING       4101
  TCP    0.0.0.0:{port}0          0.0.0.0:0              LISTENING       4102
  TCP    127.0.0.1:50000        127.0.0.1:{port}         ESTABLISHED     4103
  TCP    127.0.0.1:{port}         0.0.0.0:0              LISTENING       {self}
"""


@pytest.fixture
def on_windows(run_module, monkeypatch):
    monkeypatch.setattr(run_module, "IS_WINDOWS", True)


NETSTAT = ("  TCP    0.0.0.0:{port}           0.0.0.0:0              LISTENING       4101\n"
           "  TCP    [::]:{port}              [::]:0                 LISTENING       4101\n")


def test_free_on_windows_uses_netstat_and_taskkill(run_module, monkeypatch, tmp_path, on_windows):
    port = 8123
    calls = windows_tools(tmp_path, monkeypatch, NETSTAT_TABLE.format(port=port, self=os.getpid()))
    assert run_module._kill_port_occupants([port]) == [{"port": port, "pid": "4101"}]
    calls = calls()
    # Asked first; it still listens after the grace, so it is forced.
    assert calls[:2] == [("netstat", ["-ano"]), ("taskkill", ["/PID", "4101"])]
    assert calls[-1] == ("taskkill", ["/F", "/PID", "4101"])
    assert calls[2:-1] and all(call == ("netstat", ["-ano"]) for call in calls[2:-1])


def test_free_on_windows_spares_a_listener_that_ended(run_module, monkeypatch, tmp_path,
                                                      on_windows):
    calls = windows_tools(tmp_path, monkeypatch, NETSTAT.format(port=8123), listed_times=1)
    assert run_module._kill_port_occupants([8123]) == [{"port": 8123, "pid": "4101"}]
    assert calls() == [("netstat", ["-ano"]), ("taskkill", ["/PID", "4101"]),
                       ("netstat", ["-ano"])]


def test_free_on_windows_forces_a_program_that_cannot_be_asked(run_module, monkeypatch,
                                                               tmp_path, on_windows):
    calls = windows_tools(tmp_path, monkeypatch, NETSTAT.format(port=8123), polite_status=128)
    assert run_module._kill_port_occupants([8123]) == [{"port": 8123, "pid": "4101"}]
    assert calls() == [("netstat", ["-ano"]), ("taskkill", ["/PID", "4101"]),
                       ("taskkill", ["/F", "/PID", "4101"])]


def _daemon_listener(cwd):
    """A loopback listener that is not the server's descendant (its parent
    shell exits at once), working in `cwd`; (pid, port)."""
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import socket, sys, time
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
        print(s.getsockname()[1], flush=True)
        while True:
            time.sleep(1)
    """)
    shell = subprocess.Popen(
        ["sh", "-c", 'exec 3>&1; "$0" -c "$1" & echo "pid $!"', sys.executable, script],
        cwd=str(cwd), stdout=subprocess.PIPE, text=True, start_new_session=True)
    pid = int(shell.stdout.readline().split()[1])
    port = int(shell.stdout.readline())
    shell.wait(timeout=10)
    shell.stdout.close()
    return pid, port


def test_launch_spares_listeners_of_others(client, workspace, tmp_path, registry_cleanup):
    """Freeing before a launch ends a stale run of the user's project (a
    listener working in the workspace) but leaves a server of someone else's
    alone and names it in the reply."""
    (workspace / "proj").mkdir()
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    foreign_pid, foreign_port = _daemon_listener(outside)
    stale_pid, stale_port = _daemon_listener(workspace / "proj")
    try:
        r = client.post("/api/run/shell", json={
            "command": f"curl localhost:{foreign_port} localhost:{stale_port}; true"})
        body = r.get_json()
        assert r.status_code == 200, body
        assert body["killed_ports"] == [{"port": stale_port, "pid": str(stale_pid)}]
        with open(f"/proc/{foreign_pid}/comm") as fh:
            program = fh.read().strip()
        assert body["spared_ports"] == [{"port": foreign_port, "pid": str(foreign_pid),
                                         "program": program}]
        assert list(body)[-3:] == ["detected_ports", "killed_ports", "spared_ports"]
        os.kill(foreign_pid, 0)  # still running
        assert wait_for(lambda: not os.path.exists(f"/proc/{stale_pid}"), timeout=10)
    finally:
        for pid in (foreign_pid, stale_pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
