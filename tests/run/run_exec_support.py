"""Shared pieces of the run execution, process, stream and configuration
tests: the module, clean-up of the processes a test starts, stand-ins for
the port functions, and an event-stream reader."""
import importlib
import json
import shutil
import subprocess
import time

import pytest

import utils
from tests.support import wait_for  # noqa: F401


@pytest.fixture(scope="session")
def run():
    return importlib.import_module("routes.run")


@pytest.fixture(autouse=True)
def reap_started(registry_cleanup):
    """Every test of a module that imports this stops the processes it started."""


class PortCalls:
    """What the launch asked of the port functions, and what they answer."""

    def __init__(self):
        self.code_ports = set()
        self.scan_ports = set()
        self.killed = []
        self.extract = []
        self.scan = []
        self.kill = []
        self.retry = []


@pytest.fixture
def ports(run, monkeypatch):
    calls = PortCalls()

    def extract(code_text):
        calls.extract.append(code_text)
        if not isinstance(code_text, str):
            raise TypeError("code_text must be text")
        return set(calls.code_ports)

    def scan(base_dir):
        calls.scan.append(base_dir)
        return set(calls.scan_ports)

    def kill(ports_):
        calls.kill.append(set(ports_))
        return list(calls.killed)

    def retry(proc_id, cmd, cwd, detected_ports):
        calls.retry.append((proc_id, cmd, cwd, set(detected_ports)))

    for name, fn in (("_extract_ports_from_code", extract), ("_scan_project_for_ports", scan),
                     ("_kill_port_occupants", kill), ("_schedule_port_error_retry", retry)):
        monkeypatch.setattr(run, name, fn, raising=False)
    return calls


def wait_ended(proc_id, timeout=60.0):
    assert wait_for(lambda: not utils.running_processes[proc_id]["running"], timeout), \
        f"process {proc_id} still running"
    assert utils._finished[proc_id].wait(5)


def parse_frames(body):
    """(event, data) pairs of an event-stream body; data parsed as JSON."""
    assert body.endswith("\n\n") or body == "", repr(body[-50:])
    frames = []
    for block in body.split("\n\n")[:-1]:
        lines = block.split("\n")
        assert len(lines) == 2 and lines[0].startswith("event: ") and lines[1].startswith("data: "), block
        frames.append((lines[0][len("event: "):], json.loads(lines[1][len("data: "):])))
    return frames


def stream(client, proc_id, since=None):
    """Reads the whole output stream of a process as a browser would."""
    query = {"proc_id": proc_id}
    if since is not None:
        query["since"] = since
    r = client.get("/api/run/output/stream", query_string=query)
    body = b"".join(r.response).decode("utf-8")
    r.close()
    return r, body


def output_text(client, proc_id):
    _, body = stream(client, proc_id)
    return "".join(d["text"] for e, d in parse_frames(body) if e in ("stdout", "stderr"))


_usable = {}


def have(program):
    """True when `program` is installed and answers its version probe here
    (a toolchain manager without a configured default does not)."""
    if program not in _usable:
        probe = [program, "version" if program == "go" else "--version"]
        try:
            ok = shutil.which(program) is not None and subprocess.run(
                probe, capture_output=True, timeout=60).returncode == 0
        except (OSError, subprocess.SubprocessError):
            ok = False
        _usable[program] = ok
    return _usable[program]
