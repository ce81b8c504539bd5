"""How the real server child ends: SIGTERM, Ctrl-C (SIGINT) and a second
signal while it ends stop every Run program at once (TERM to all, one
shared grace, KILL to what is left), so nothing is left running and the
exit comes within the stated time."""
import http.client
import json
import os
import shutil
import signal
import sys
import textwrap
import time

import pytest

from tests.support import HOST_DIR, HostProcess, proc_stat, wait_for

if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc of the server's programs", allow_module_level=True)

# The grace the server child is started with (utils.PROGRAM_STOP_GRACE),
# and what its exit may take beyond it (the README: within 3 seconds for
# the 2 s grace).
GRACE = 1.0
EXIT_BEYOND_GRACE = 1.0


def gone(pid):
    fields = proc_stat(pid)
    return fields is None or fields[0] == "Z"


def post(server, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def start_server(tmp_path, **timers):
    """The real server child, started by a script that sets `timers` (names
    of utils) first."""
    home = tmp_path / "home"
    (home / "ws").mkdir(parents=True)
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    script = tmp_path / "start.py"
    script.write_text(textwrap.dedent(f"""
        import runpy, sys
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        for name, value in {timers!r}.items():
            setattr(utils, name, value)
        runpy.run_path({str(HOST_DIR / "run_server.py")!r}, run_name="__main__")
    """))
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    return HostProcess(env, home, script=script)


@pytest.fixture
def busy(tmp_path):
    """A server child running 6 programs that ignore SIGTERM and 4 that do
    not; the second value lists the pids of all of them."""
    server = start_server(tmp_path, PROGRAM_STOP_GRACE=GRACE)
    pids = tmp_path / "pids"
    pids.mkdir()
    commands = [f"trap '' TERM; echo $$ > {pids}/deaf{n}; exec sleep 888" for n in range(6)]
    commands += [f"echo $$ > {pids}/plain{n}; exec sleep 888" for n in range(4)]
    for command in commands:
        status, reply = post(server, "/api/run/shell", {"command": command})
        assert status == 200 and reply["ok"] is True, reply
    assert wait_for(lambda: len([p for p in pids.iterdir() if p.read_text().strip()]) == 10)
    started = [int(p.read_text()) for p in pids.iterdir()]
    try:
        yield server, started
    finally:
        server.stop()
        for pid in started:  # started for this test by our server child
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("signals", [
    (signal.SIGTERM,),
    (signal.SIGINT,),
    (signal.SIGINT, signal.SIGINT),  # Ctrl-C pressed twice
    (signal.SIGINT, signal.SIGTERM),
    (signal.SIGTERM, signal.SIGHUP),
])
def test_exit_stops_every_program_at_once_whatever_comes_second(busy, signals):
    server, started = busy
    began = time.monotonic()
    server.proc.send_signal(signals[0])
    for sig in signals[1:]:
        time.sleep(0.5)  # within the grace: the server is stopping the programs
        assert server.proc.poll() is None
        server.proc.send_signal(sig)
    assert server.proc.wait(timeout=30) == 0, "".join(server.lines[-20:])
    took = time.monotonic() - began
    assert all(gone(pid) for pid in started), "".join(server.lines[-20:])
    # One shared grace, not one per program, and a second signal cut nothing short.
    assert GRACE <= took < GRACE + EXIT_BEYOND_GRACE, took
    assert not any("Traceback" in line or "KeyboardInterrupt" in line for line in server.lines), server.lines


def test_exit_keeps_its_time_when_programs_left_daemons_holding_their_output(tmp_path):
    # Each program starts a child in a session of its own from a subshell
    # that ends at once: handed to init, not found, it runs on (the README
    # says so) holding the program's output pipe. Nobody reads that output
    # once the server ends, so the exit does not wait for it to close.
    server = start_server(tmp_path, PROGRAM_STOP_GRACE=GRACE)
    pids = tmp_path / "pids"
    pids.mkdir()
    for n in range(3):
        command = f"(setsid sleep 888 & echo $! > {pids}/daemon{n}); trap '' TERM; sleep 888"
        status, reply = post(server, "/api/run/shell", {"command": command})
        assert status == 200 and reply["ok"] is True, reply
    assert wait_for(lambda: len([p for p in pids.iterdir() if p.read_text().strip()]) == 3)
    daemons = [int(p.read_text()) for p in pids.iterdir()]
    try:
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=30) == 0, "".join(server.lines[-20:])
        took = time.monotonic() - began
        assert GRACE <= took < GRACE + EXIT_BEYOND_GRACE, took
    finally:
        server.stop()
        for pid in daemons:  # started for this test by our server child
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


def test_exit_ends_what_ended_programs_left_running(tmp_path):
    # Each program ends at once, leaving a child in its group (a server
    # started with `&`) or in a group of its own in its session: the panel
    # shows the program ended, and the exit still ends what it left.
    server = start_server(tmp_path, PROGRAM_STOP_GRACE=GRACE, OUTPUT_DRAIN_LIMIT=0.1)
    pids = tmp_path / "pids"
    pids.mkdir()
    for name, command in [
        ("in-group", "sleep 888 & echo $! > {pids}/in-group"),
        ("own-group", "python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(888)' & "
                      "echo $! > {pids}/own-group"),
    ]:
        status, reply = post(server, "/api/run/shell", {"command": command.format(pids=pids)})
        assert status == 200 and reply["ok"] is True, reply
    assert wait_for(lambda: len([p for p in pids.iterdir() if p.read_text().strip()]) == 2)
    left = {p.name: int(p.read_text()) for p in pids.iterdir()}
    try:
        def ended():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            conn.request("GET", "/api/run/processes")
            listed = json.loads(conn.getresponse().read())
            conn.close()
            return len(listed["processes"]) == 2 and not any(p["running"] for p in listed["processes"])
        assert wait_for(ended)
        assert not any(gone(pid) for pid in left.values())
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=30) == 0, "".join(server.lines[-20:])
        assert {name: gone(pid) for name, pid in left.items()} == {"in-group": True, "own-group": True}
    finally:
        server.stop()
        for pid in left.values():  # started for this test by our server child
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
