"""Helpers of the port tests: loopback listeners and clients run as child
processes that the test owns, a fake program folder, registry clean-up."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from tests.support import free_port, wait_for  # noqa: F401  (re-exported to the port tests)

LISTENER = textwrap.dedent("""
    import signal, socket, sys, time
    if sys.argv[2] == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif sys.argv[2] == "close-on-term":  # lets go of the port, keeps running
        signal.signal(signal.SIGTERM, lambda *_: s.close())
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print(s.getsockname()[1], flush=True)
    while True:
        time.sleep(1)
""")

CLIENT = textwrap.dedent("""
    import socket, sys, time
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    print("connected", flush=True)
    while True:
        time.sleep(1)
""")


class Children:
    """Child processes started by one test; each is ended and reaped after it."""

    def __init__(self):
        self.procs = []

    def listener(self, port=0, ignore_term=False, on_term="-"):
        """A loopback listener; on_term "close-on-term" makes it close its
        socket on SIGTERM and run on."""
        mode = "ignore-term" if ignore_term else on_term
        proc = subprocess.Popen(
            [sys.executable, "-c", LISTENER, str(port), mode],
            stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        proc.port = int(proc.stdout.readline())
        return proc

    def client(self, port):
        proc = subprocess.Popen([sys.executable, "-c", CLIENT, str(port)],
                                stdout=subprocess.PIPE, text=True)
        self.procs.append(proc)
        assert proc.stdout.readline().strip() == "connected"
        return proc

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
            proc.stdout.close()


def ended(proc, timeout=10.0):
    """The child's exit status once it has ended (None if it keeps running)."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def logged_call(line):
    """(name, [args], folder) of one line that a fake program logged."""
    name, args, folder = line.split("|")
    return name, args.split("\t")[:-1], folder


def fake_programs(folder, names, log):
    """Executable stand-ins named `names` in `folder`: each appends one line
    "name|arg<TAB>arg<TAB>|folder" to `log` and exits 0."""
    folder.mkdir(exist_ok=True)
    for name in names:
        path = folder / name
        path.write_text(
            "#!/bin/sh\n"
            f"{{ printf '%s|' '{name}'; printf '%s\\t' \"$@\"; printf '|%s\\n' \"$PWD\"; }}"
            f" >> '{log}'\n"
            f"echo 'fake {name} ran'\n")
        path.chmod(0o755)
    return folder


def windows_tools(tmp_path, monkeypatch, table, listed_times=None, polite_status=0):
    """Stand-ins for netstat and taskkill that log their calls. netstat
    prints `table` (only on its first `listed_times` runs when given, as if
    the listener then ended); taskkill without /F exits `polite_status`."""
    log = tmp_path / "calls.log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    runs = tmp_path / "netstat.runs"
    limit = "" if listed_times is None else (
        f"[ $(wc -l < '{runs}') -gt {listed_times} ] && exit 0\n")
    (bin_dir / "netstat").write_text(
        "#!/bin/sh\n"
        f"{{ printf 'netstat|'; printf '%s\\t' \"$@\"; printf '|\\n'; }} >> '{log}'\n"
        f"echo run >> '{runs}'\n{limit}"
        f"cat <<'EOF'\n{table}EOF\n")
    (bin_dir / "taskkill").write_text(
        "#!/bin/sh\n"
        f"{{ printf 'taskkill|'; printf '%s\\t' \"$@\"; printf '|\\n'; }} >> '{log}'\n"
        f"[ \"$1\" = /F ] || exit {polite_status}\n")
    for tool in ("netstat", "taskkill"):
        (bin_dir / tool).chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return lambda: [logged_call(line)[:2] for line in log.read_text().splitlines()]


@pytest.fixture
def children():
    owned = Children()
    yield owned
    owned.close()


@pytest.fixture
def run_module():
    import routes.run as run

    return run
