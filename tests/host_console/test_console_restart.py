"""POST /api/server/restart against the real host server as a child process
on a free loopback port, with a private HOME and workspace."""
import http.client
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from tests.support import HOST_DIR, SERVER_GONE, HostProcess, free_port, proc_stat, wait_for

if not sys.platform.startswith("linux"):
    pytest.skip("reads /proc of the server processes", allow_module_level=True)


class HostChild(HostProcess):
    """The host server started from `host_dir` with HOME at `home`."""

    def __init__(self, host_dir, home, workspace, path=None):
        self.home = home
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
        env.update(HOME=str(home), QUILLON_WORKSPACE=str(workspace), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
        if path is not None:
            env["PATH"] = path
        super().__init__(env, home, host_dir=host_dir)

    def request(self, method, path, timeout=30, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()

    def replacement_pid(self, old_pid):
        """The pid of the server that answers on our port once it is not `old_pid`."""
        found = []

        def answers():
            try:
                status, data = self.request("GET", "/api/server/status", timeout=5)
            except SERVER_GONE:
                return False
            found[:] = [data["pid"]]
            return status == 200 and data["pid"] != old_pid
        assert wait_for(answers, timeout=60)
        return found[0]



def _gone(pid):
    fields = proc_stat(pid)
    return fields is None or fields[0] == "Z"


@pytest.fixture
def sandbox(tmp_path):
    home = tmp_path / "home"
    workspace = tmp_path / "ws"
    (home / ".quillon").mkdir(parents=True)
    workspace.mkdir()
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    configured = tmp_path / "configured-ws"
    (home / ".quillon" / "config.json").write_text(json.dumps({"workspace": str(configured)}))
    return home, workspace, configured


# A hand-edited "workspace": null means none is configured: the new server
# gets this one's workspace.
@pytest.mark.parametrize("stored", ["configured", None])
def test_restart_replaces_the_server_on_the_same_port(sandbox, stored):
    home, workspace, configured = sandbox
    if stored is None:
        (home / ".quillon" / "config.json").write_text('{"workspace": null}')
    server = HostChild(HOST_DIR, home, workspace)
    new_pid = None
    try:
        old_pid = server.proc.pid
        old_stdout_inode = os.fstat(server.proc.stdout.fileno()).st_ino
        assert server.request("GET", "/api/server/status")[1]["pid"] == old_pid
        assert server.request("POST", "/api/server/restart") == (
            200, {"ok": True, "message": "Server restarting..."})
        # A second request before this process ends starts no second server.
        assert server.request("POST", "/api/server/restart") == (
            500, {"ok": False, "error": "A restart is already under way"})
        assert server.proc.wait(timeout=15) == 0

        marker_text = (home / ".quillon" / "restart_marker.json").read_text()
        assert re.fullmatch(r'\{"pid": %d, "time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00"\}'
                            % old_pid, marker_text), marker_text

        def new_server_answers():
            nonlocal new_pid
            try:
                status, data = server.request("GET", "/api/server/status", timeout=5)
            except SERVER_GONE:
                return False
            new_pid = data["pid"]
            return status == 200 and new_pid != old_pid
        assert wait_for(new_server_answers, timeout=60)
        status, data = server.request("GET", "/api/server/status")
        assert data["config_dir"] == str(home / ".quillon") and data["uptime_seconds"] < 60

        log_path = home / ".quillon" / "server.log"
        log = log_path.read_text()
        assert "[SERVER] Restart requested, spawning new process..." in log
        assert log.index("Restart requested") < log.rindex("Quillon server ready on")
        # Its output goes to the server log, and it holds nothing of the old
        # server's but the standard input (here /dev/null): not the pipe that
        # was the old server's output.
        for fd in (1, 2):
            assert os.readlink(f"/proc/{new_pid}/fd/{fd}") == str(log_path)
        assert os.readlink(f"/proc/{new_pid}/fd/0") == "/dev/null"
        old_pipe = f"pipe:[{old_stdout_inode}]"
        # The new server may open and close descriptors meanwhile (its
        # start-up work runs git once it has answered): one gone is skipped.
        for fd in os.listdir(f"/proc/{new_pid}/fd"):
            try:
                assert os.readlink(f"/proc/{new_pid}/fd/{fd}") != old_pipe
            except FileNotFoundError:
                continue
        with open(f"/proc/{new_pid}/environ", "rb") as fh:
            env = dict(item.split(b"=", 1) for item in fh.read().split(b"\0") if b"=" in item)
        assert env[b"QUILLON_PORT"] == str(server.port).encode()
        assert env[b"QUILLON_HOST"] == b"127.0.0.1"
        assert env[b"QUILLON_WORKSPACE"] == str(configured if stored else workspace).encode()
        assert env[b"HOME"] == str(home).encode()
    finally:
        server.stop()
        # The replacement was started by our server child for this test; it is
        # identified by its answer on our private port.
        if new_pid is not None and not _gone(new_pid):
            os.kill(new_pid, signal.SIGTERM)
            assert wait_for(lambda: _gone(new_pid), timeout=15)


def test_failed_restarts_leave_the_server_running(sandbox, tmp_path):
    home, workspace, _ = sandbox
    host_copy = tmp_path / "host"
    shutil.copytree(HOST_DIR, host_copy, ignore=shutil.ignore_patterns("__pycache__"), symlinks=True)
    server = HostChild(host_copy, home, workspace)
    script = host_copy / "quillon_server.py"
    log_path = home / ".quillon" / "server.log"
    marker = home / ".quillon" / "restart_marker.json"
    try:
        script_text = script.read_text()
        script.unlink()
        assert server.request("POST", "/api/server/restart") == (
            500, {"ok": False, "error": f"Server script not found: {script}"})
        assert not marker.exists()

        script.write_text(script_text)
        log_path.unlink()
        log_path.mkdir()
        assert server.request("POST", "/api/server/restart") == (
            500, {"ok": False, "error": f"[Errno 21] Is a directory: '{log_path}'"})

        log_path.rmdir()
        script.write_text("import sys\nsys.exit(3)\n")
        assert server.request("POST", "/api/server/restart") == (
            500, {"ok": False,
                  "error": "The new server process ended at once (exit status 3); see server.log"})

        time.sleep(1.5)  # longer than the delayed exit of a successful restart
        assert server.proc.poll() is None
        assert server.request("GET", "/api/health")[0] == 200
        assert server.request("GET", "/api/server/status")[1]["pid"] == server.proc.pid
    finally:
        server.stop()


def test_a_fifo_in_place_of_the_log_holds_up_no_request_and_no_restart(sandbox):
    home, workspace, _ = sandbox
    server = HostChild(HOST_DIR, home, workspace)
    log = home / ".quillon" / "server.log"
    try:
        assert server.request("GET", "/api/health")[0] == 200
        assert wait_for(lambda: log.exists() and "] [host] git " in log.read_text(), timeout=30)
        log.unlink()
        os.mkfifo(log)
        for _ in range(2):  # a refused restart leaves none "under way"
            started = time.monotonic()
            assert server.request("POST", "/api/server/restart", timeout=10) == (
                500, {"ok": False, "error": f"The server log is not a regular file: '{log}'"})
            assert time.monotonic() - started < 5
        status, data = server.request("POST", "/api/server/logs", body={"count": 3}, timeout=10)
        assert status == 200 and data["source"] == "memory"
        assert data["lines"][-1].endswith("[SERVER] Restart requested, spawning new process...")
        assert server.request("GET", "/api/health", timeout=10)[0] == 200
        assert server.proc.poll() is None
    finally:
        server.stop()


def test_the_log_keeps_its_budget_over_many_requests_and_two_restarts(sandbox, tmp_path):
    # A restarted server's output is the log: every request's access line
    # lands there. A host copy with a small budget shows it kept.
    home, workspace, _ = sandbox
    host_copy = tmp_path / "host"
    shutil.copytree(HOST_DIR, host_copy, ignore=shutil.ignore_patterns("__pycache__"), symlinks=True)
    utils_py = host_copy / "utils.py"
    text = utils_py.read_text()
    assert "\nSERVER_LOG_BYTES_LIMIT = 1 << 20\n" in text
    utils_py.write_text(text.replace("\nSERVER_LOG_BYTES_LIMIT = 1 << 20\n", "\nSERVER_LOG_BYTES_LIMIT = 16384\n"))
    log = home / ".quillon" / "server.log"
    previous = home / ".quillon" / "server.log.1"
    server = HostChild(host_copy, home, workspace)
    pids = []
    try:
        pid = server.proc.pid
        for round_ in range(2):
            assert server.request("POST", "/api/server/restart")[0] == 200
            pid = server.replacement_pid(pid)
            pids.append(pid)
            for i in range(400):  # about 80 bytes an access line: twice the budget
                assert server.request("GET", f"/api/health?round={round_}&n={i}")[0] == 200
            newest = f"GET /api/health?round={round_}&n=399 "
            assert wait_for(lambda: newest in log.read_text(), timeout=10), log.read_text()[-500:]
            assert log.stat().st_size <= 16384 and previous.stat().st_size <= 16384
            for fd in (1, 2):  # its output follows the log to the new file
                assert os.readlink(f"/proc/{pid}/fd/{fd}") == str(log)
    finally:
        server.stop()
        for pid in pids:
            _end_replacement(pid)


# In-process failures: the interpreter path is made one that cannot start,
# so even a fault here could never replace (or end) the test process.

@pytest.fixture
def no_interpreter(console, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-python"))
    config = tmp_path / "config"
    config.mkdir()
    monkeypatch.setattr(console, "CONFIG_DIR", str(config))
    notices = []
    monkeypatch.setattr(console, "log_write", notices.append)
    return config, notices


def test_unwritable_marker_is_the_hosts_error_and_nothing_else_happens(client, console, monkeypatch,
                                                                         no_interpreter, tmp_path):
    _, notices = no_interpreter
    missing = tmp_path / "missing"
    monkeypatch.setattr(console, "CONFIG_DIR", str(missing))
    reply = client.post("/api/server/restart")
    assert reply.status_code == 500
    assert reply.get_json() == {
        "error": f"[Errno 2] No such file or directory: '{missing}/restart_marker.json'"}
    assert notices == []


@pytest.mark.parametrize("config, error", [
    ({}, "[Errno 2] No such file or directory: '{python}'"),
    # Not a path: this server's workspace is handed on, and the start goes on.
    ({"workspace": 5}, "[Errno 2] No such file or directory: '{python}'"),
    ({"workspace": None}, "[Errno 2] No such file or directory: '{python}'"),
])
def test_failed_start_answers_500_and_a_later_restart_may_try_again(client, console, monkeypatch,
                                                                     no_interpreter, config, error):
    config_dir, notices = no_interpreter
    import utils
    monkeypatch.setattr(utils, "load_config", lambda: config)
    for _ in range(2):  # the first failure does not leave a restart "under way"
        reply = client.post("/api/server/restart")
        assert reply.status_code == 500
        assert list(reply.get_json().items()) == [("ok", False),
                                                  ("error", error.format(python=sys.executable))]
    assert notices == ["[SERVER] Restart requested, spawning new process..."] * 2
    marker = json.loads((config_dir / "restart_marker.json").read_text())
    assert marker["pid"] == os.getpid()


def _end_replacement(pid):
    # Started by our server child for this test; identified by its answer on
    # our private port.
    if pid is not None and not _gone(pid):
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: _gone(pid), timeout=15)


def _children(pid):
    """The running processes whose parent is `pid`."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = proc_stat(entry)
        if fields and fields[0] != "Z" and int(fields[1]) == pid:
            found.add(int(entry))
    return found


def _is_interactive_python(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            args = fh.read().split(b"\0")
    except OSError:
        return False
    return b"-i" in args and b"python" in os.path.basename(args[0])


@pytest.fixture
def busy_server(sandbox, tmp_path):
    """A server child with a probe that hangs far past the test (gcc's
    version) under way, a user program and a notebook kernel running; the
    second value names their pids."""
    home, workspace, configured = sandbox
    configured.mkdir()
    fakebin = tmp_path / "fakebin"
    fakebin.mkdir()
    pids = tmp_path / "pids"
    pids.mkdir()
    gcc = fakebin / "gcc"
    gcc.write_text(f"#!/bin/sh\necho $$ > '{pids}/probe'\nexec sleep 300\n")
    gcc.chmod(0o755)
    # Another probe of the same request that takes a moment (as a real one
    # may on a loaded machine): it is no kernel.
    lua = fakebin / "lua"
    lua.write_text("#!/bin/sh\nsleep 0.5\necho 'Lua 5.4.6'\n")
    lua.chmod(0o755)
    server = HostChild(HOST_DIR, home, workspace, path=f"{fakebin}{os.pathsep}{os.environ['PATH']}")

    def ask_compilers():
        try:
            server.request("GET", "/api/compilers", timeout=30)
        except SERVER_GONE:
            pass  # the server went away under the request

    threading.Thread(target=ask_compilers, daemon=True).start()
    status, reply = server.request("POST", "/api/run/shell",
                                   body={"command": f"echo $$ > '{pids}/program'; exec sleep 300"})
    assert status == 200 and reply["ok"] is True, reply
    assert wait_for(lambda: (pids / "probe").exists() and (pids / "program").exists()
                    and (pids / "probe").read_text().strip() and (pids / "program").read_text().strip())
    started = {name: int((pids / name).read_text()) for name in ("probe", "program")}
    # The program runs under a keeper of its own, the server's child.
    keeper = int(proc_stat(started["program"])[1])
    if keeper != server.proc.pid:
        started["keeper"] = keeper
    # The request's other probes end within their time limit; then the
    # kernel is the one new child.
    assert wait_for(lambda: _children(server.proc.pid) <= set(started.values()), timeout=30)
    status, reply = server.request("POST", "/api/notebook/kernel/start", body={})
    assert status == 200, reply
    # Other children may be running meanwhile (the other probes, the
    # start-up's git work): the kernel is the interactive interpreter.
    kernels = {pid for pid in _children(server.proc.pid) - set(started.values())
               if _is_interactive_python(pid)}
    assert len(kernels) == 1, kernels
    started["kernel"] = kernels.pop()
    try:
        yield server, started
    finally:
        server.stop()
        for pid in started.values():  # started for this test by our server child
            if not _gone(pid):
                os.kill(pid, signal.SIGKILL)


def test_restart_ends_every_child_the_old_server_started(busy_server):
    server, started = busy_server
    old_pid = server.proc.pid
    new_pid = None
    try:
        assert all(not _gone(pid) for pid in started.values())
        assert server.request("POST", "/api/server/restart")[0] == 200
        assert server.proc.wait(timeout=15) == 0
        # Nothing is left to end them once the old server is gone: they are
        # gone already (the probe's own 5 s limit has not passed).
        assert wait_for(lambda: all(_gone(pid) for pid in started.values()), timeout=2), (
            {name: _gone(pid) for name, pid in started.items()})
        new_pid = server.replacement_pid(old_pid)
        assert not _gone(new_pid)  # the new server is not among them
    finally:
        _end_replacement(new_pid)


# Ctrl-C, a service manager's or `kill`'s SIGTERM, a closed terminal's SIGHUP.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_exit_ends_every_child_the_server_started(busy_server, sig):
    server, started = busy_server
    server.proc.send_signal(sig)
    assert server.proc.wait(timeout=15) == 0
    assert wait_for(lambda: all(_gone(pid) for pid in started.values()), timeout=2), (
        {name: _gone(pid) for name, pid in started.items()}, "".join(server.lines[-20:]))


def test_a_server_killed_outright_takes_every_child_along(busy_server):
    """SIGKILL (or the OOM killer) leaves the server no time to stop
    anything: its children get the kernel's parent-death signal."""
    server, started = busy_server
    server.proc.kill()
    assert server.proc.wait(timeout=15) == -signal.SIGKILL
    assert wait_for(lambda: all(_gone(pid) for pid in started.values()), timeout=5), (
        {name: _gone(pid) for name, pid in started.items()})


def test_restart_stopping_programs_while_the_server_exits_ends_cleanly(tmp_path):
    """The restart's exit thread is stopping the user's programs through the
    host when the server begins to exit by itself: the exit waits for that
    step instead of finalizing under it, and the process ends cleanly."""
    import textwrap

    replacement = tmp_path / "server"
    replacement.mkdir()
    (replacement / "quillon_server.py").write_text("import time\ntime.sleep(1)\n")
    code = textwrap.dedent(f"""
        import os, sys, time
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        import quillon_server
        import routes.host_console as console
        app = quillon_server.create_app()
        console.SERVER_DIR = {str(replacement)!r}
        console.CONFIG_DIR = {str(tmp_path)!r}
        console._RESTART_SETTLE = 0.05
        console._RESTART_EXIT_DELAY = 0.1
        utils.running_processes["p1"] = {{"running": True, "cmd": "x"}}

        def stop_processes(proc_ids, drain=None, sleep=time.sleep, write=os.write):
            for proc_id in proc_ids:
                utils.running_processes[proc_id]["running"] = False
            write(1, b"stopping\\n")
            sleep(0.5)  # the server begins to exit meanwhile

        utils.stop_processes = stop_processes
        assert app.test_client().post("/api/server/restart").status_code == 200
        time.sleep(0.3)

        class SlowToGo:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)

        utils.slow_to_go = SlowToGo()
    """)
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path), env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "stopping\n"
