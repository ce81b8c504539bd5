"""The one automatic restart after a port conflict (_schedule_port_error_retry)."""
import signal
import sys
import textwrap
import time

import pytest

import utils
from tests.run.ports_helpers import children, ended, run_module, wait_for  # noqa: F401

pytestmark = pytest.mark.skipif(utils.IS_WINDOWS, reason="POSIX processes")

SERVER = textwrap.dedent("""
    import socket, sys, time
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print("listening", flush=True)
    time.sleep(30)
""")


@pytest.fixture(autouse=True)
def quick_look(run_module, monkeypatch):
    """The check looks 0.1 s after the launch instead of 3 s."""
    monkeypatch.setattr(run_module, "_PORT_RETRY_FIRST_LOOK", 0.1)
    monkeypatch.setattr(run_module, "_PORT_FREE_WAIT", 0.05)


def server_cmd(tmp_path, port):
    script = tmp_path / "server.py"
    script.write_text(SERVER)
    return f"{utils.shlex_quote(sys.executable)} server.py {port}"


def entries_with(cmd):
    return [pid for pid, info in list(utils.running_processes.items()) if info.get("cmd") == cmd]


def output_of(proc_id):
    return "".join(item["text"] for item in utils.process_outputs.get(proc_id, []))


def test_conflict_restarts_once_after_freeing(run_module, children, tmp_path, capfd,
                                             registry_cleanup):
    occupant = children.listener()
    cmd = server_cmd(tmp_path, occupant.port)
    first = utils.run_process(cmd, cwd=str(tmp_path))
    assert wait_for(lambda: not utils.running_processes[first]["running"])
    assert "address already in use" in output_of(first).lower()

    run_module._schedule_port_error_retry(first, cmd, str(tmp_path), {occupant.port})
    assert wait_for(lambda: len(entries_with(cmd)) == 2, timeout=15)
    assert ended(occupant) == -signal.SIGTERM
    second = [p for p in entries_with(cmd) if p != first][0]
    assert utils.running_processes[second]["cwd"] == str(tmp_path)
    assert wait_for(lambda: "listening" in output_of(second))
    assert f"{first}:{occupant.port}" in run_module._port_retry_tried
    assert wait_for(lambda: (f"[run] Auto-restarted proc {second} after port {occupant.port} "
                             f"conflict (original: {first})") in capfd.readouterr().out)

    # The same key again: no second restart.
    run_module._schedule_port_error_retry(first, cmd, str(tmp_path), {occupant.port})
    time.sleep(1)  # ten times the first look
    assert len(entries_with(cmd)) == 2


def test_no_restart_without_conflict(run_module, tmp_path, monkeypatch, registry_cleanup):
    """Still running, ended for another reason, or unknown: nothing is started."""
    started = []
    real = utils.run_process
    monkeypatch.setattr(run_module, "run_process",
                        lambda cmd, cwd=None: started.append(cmd) or real(cmd, cwd=cwd))
    busy = utils.run_process("echo EADDRINUSE; sleep 30", cwd=str(tmp_path))
    other = utils.run_process("echo 'NameError: x'; exit 1", cwd=str(tmp_path))
    assert wait_for(lambda: not utils.running_processes[other]["running"])
    scheduled = time.monotonic()
    for proc_id in (busy, other, "no-such-id"):
        run_module._schedule_port_error_retry(proc_id, "echo again", str(tmp_path), {3999})
    assert time.monotonic() - scheduled < 0.1  # the look happens later, on its own thread
    time.sleep(1)  # ten times the first look
    assert started == []


# The failed start of cmd-c is reported as an unraisable error of its thread.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_letter_case_and_first_port_when_none_named(run_module, tmp_path, monkeypatch,
                                                    registry_cleanup):
    freed, started = [], []

    def fake_run(cmd, cwd=None):
        started.append((cmd, cwd))
        if cmd == "cmd-c":
            raise OSError("cannot start")
        return ""

    monkeypatch.setattr(run_module, "_kill_port_occupants", lambda ports: freed.append(ports) or [])
    monkeypatch.setattr(run_module, "run_process", fake_run)
    dead = utils.run_process("echo 'Error: listen EADDRINUSE somewhere'; exit 1")
    named = utils.run_process("echo 'Address Already In Use: 127.0.0.1:8080'; exit 1")
    failing = utils.run_process("echo 'OSError: [Errno 98]'; exit 1")
    for proc_id in (dead, named, failing):
        assert wait_for(lambda: not utils.running_processes[proc_id]["running"])
    run_module._schedule_port_error_retry(dead, "cmd-a", "/tmp", {4001})
    run_module._schedule_port_error_retry(named, "cmd-b", "/tmp", {80, 8080})
    run_module._schedule_port_error_retry(failing, "cmd-c", "/tmp", set())
    assert wait_for(lambda: len(started) == 3, timeout=10)
    assert sorted(started) == [("cmd-a", "/tmp"), ("cmd-b", "/tmp"), ("cmd-c", "/tmp")]
    # A conflict on 8080 frees 8080, not 80 whose digits it contains; no
    # ports, nothing to free.
    assert sorted(map(list, freed)) == [[4001], [8080]]
    # A false id or a failed start: the key stays, so no second try.
    assert f"{named}:80,8080" in run_module._port_retry_tried
    assert f"{failing}:" in run_module._port_retry_tried
    # A failing check ends its own thread only.
    assert run_module._extract_ports_from_code("port=4000") == {4000}


def test_conflict_after_long_output_is_found(run_module, tmp_path, monkeypatch,
                                           registry_cleanup):
    """The check reads the end of what the program printed, where a runtime
    reports the taken port, however much came before."""
    freed, started = [], []
    monkeypatch.setattr(run_module, "_kill_port_occupants", lambda ports: freed.append(ports) or [])
    monkeypatch.setattr(run_module, "run_process", lambda cmd, cwd=None: started.append(cmd) or "x")
    dead = utils.run_process("seq 1 500000; echo 'listen tcp :4100: bind: address already in use'; "
                             "exit 1", cwd=str(tmp_path))
    assert wait_for(lambda: not utils.running_processes[dead]["running"], timeout=30)
    run_module._schedule_port_error_retry(dead, "again", str(tmp_path), {4099, 4100})
    assert wait_for(lambda: started == ["again"], timeout=10)
    assert list(map(list, freed)) == [[4100]]


@pytest.mark.parametrize("value", ["0.1", -1])
def test_unusable_timer_falls_back_to_its_default(run_module, monkeypatch, tmp_path, value,
                                                  registry_cleanup):
    """A timer set to something that is no number of seconds keeps the
    default (3 s): the check has not looked after 1 s."""
    started = []
    monkeypatch.setattr(run_module, "_PORT_RETRY_FIRST_LOOK", value)
    monkeypatch.setattr(run_module, "run_process", lambda cmd, cwd=None: started.append(cmd) or "x")
    dead = utils.run_process("echo EADDRINUSE; exit 1", cwd=str(tmp_path))
    assert wait_for(lambda: not utils.running_processes[dead]["running"])
    run_module._schedule_port_error_retry(dead, "again", str(tmp_path), set())
    time.sleep(1)
    assert started == []
    assert wait_for(lambda: started == ["again"], timeout=10)


def test_pending_check_does_not_hold_up_or_break_exit(tmp_path):
    """A server that exits while a check still sleeps exits cleanly."""
    import subprocess

    from tests.support import HOST_DIR

    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(HOST_DIR)!r})
        import routes.run as run
        run._schedule_port_error_retry("p1", "true", {str(tmp_path)!r}, {{3000}})
        print("scheduled", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "scheduled\n"


def test_check_waiting_while_the_server_exits_ends_quietly(tmp_path):
    """A check that frees a port and waits while the interpreter finalizes
    (here an object whose clean-up outlasts the wait) is ended by the
    interpreter without taking the server down with an abort."""
    import subprocess

    from tests.support import HOST_DIR

    code = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        import routes.run as run
        utils.running_processes["p1"] = {{"running": False, "cmd": "x"}}
        utils.process_outputs["p1"] = [{{"type": "stderr", "text": "EADDRINUSE :::3000"}}]
        run._PORT_RETRY_FIRST_LOOK = 0
        run._PORT_FREE_WAIT = 0.3
        run._kill_port_occupants = lambda ports: []
        run._schedule_port_error_retry("p1", "true", {str(tmp_path)!r}, {{3000}})
        time.sleep(0.1)

        class SlowToGo:
            def __del__(self, write=os.write, sleep=time.sleep):
                sleep(0.6)  # the interpreter finalizes meanwhile, the wait ends
                write(1, b"cleaned up\\n")

        keep = SlowToGo()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr
    assert done.stdout == "cleaned up\n"
