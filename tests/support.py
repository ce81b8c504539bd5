"""Small helpers shared by the test suites."""
import http.client
import json
import os
import pathlib
import socket
import struct
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A sanitizer run points this at its own copy of the host tree.
HOST_DIR = pathlib.Path(os.environ.get("QUILLON_HOST_DIR") or ROOT / "host")
# Under the sanitizer run the allocator pads every block and keeps freed
# ones in quarantine: a resident-size bound measures the sanitizer there,
# so such bounds hold only outside it (what they guard is still run).
UNDER_SANITIZER = bool(os.environ.get("SANITIZER_PRELOAD"))
# What a request to a server that is ending (a restart's old process) may
# raise: a refused or reset connection, or a reply its exit cut short.
SERVER_GONE = (OSError, http.client.HTTPException)


def wait_for(pred, timeout=15.0):
    """Polls `pred` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name (the state
    first, then the parent's pid), or None once the process is gone. Read as
    bytes: a command name is any 15 bytes, a character cut in two included."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as fh:
            data = fh.read()
    except OSError:
        return None
    return data[data.rfind(b")") + 2:].decode("ascii").split()


def free_port():
    """A loopback port nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_git_environment(home, base=None):
    """`base` (this process's environment) for a server or git child with
    HOME at `home` and git's global and system configuration in files of
    their own there, none of git's or the server's variables inherited: a
    server's start-up work edits the global and system configuration (as
    root it would remove /etc/gitconfig's credential helpers)."""
    home = pathlib.Path(home)
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if not k.startswith(("QUILLON_", "GIT_"))}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
               GIT_CONFIG_SYSTEM=str(home / "gitconfig-system"), GIT_CONFIG_NOSYSTEM="1")
    return env


def isolate_this_process(home):
    """The same for this process (a bench serving the host in-process), before it imports the host."""
    for name in [k for k in os.environ if k.startswith("GIT_")]:
        del os.environ[name]
    home = pathlib.Path(home)
    os.environ.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                      GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
                      GIT_CONFIG_SYSTEM=str(home / "gitconfig-system"), GIT_CONFIG_NOSYSTEM="1")


def scratch_folder(prefix="quillon-bench-"):
    """A new temporary folder that is removed, with all that was made in it,
    when this process ends: a benchmark's HOME and workspace leave nothing
    behind. What a run left unwritable (a read-only folder) is opened up to
    be removed."""
    import atexit
    import shutil
    import tempfile

    path = tempfile.mkdtemp(prefix=prefix)

    def open_up(func, name, _exc):
        for target in (os.path.dirname(name), name):
            try:
                os.chmod(target, 0o700, follow_symlinks=False)
            except (OSError, NotImplementedError):
                pass
        try:
            func(name)
        except FileNotFoundError:
            pass

    def remove():
        for _ in range(3):  # a child still ending may add a file meanwhile
            try:
                shutil.rmtree(path, onexc=open_up)
                return
            except FileNotFoundError:
                return
            except OSError:
                continue

    atexit.register(remove)
    return path


def _refuse_the_real_set_up(env):
    """A server child never runs on the real HOME or git configuration."""
    import pwd

    real = os.path.realpath(pwd.getpwuid(os.getuid()).pw_dir)
    missing = [name for name in ("HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM") if not env.get(name)]
    if missing or os.path.realpath(env["HOME"]) == real:
        raise AssertionError("a server child needs a private HOME and git configuration "
                             f"(HOME={env.get('HOME')!r}, not set: {', '.join(missing) or 'none'})")


class HostProcess:
    """The real host server (run_server.py of `host_dir`) as a child process
    in its own session on a free loopback port, started once it announces
    itself. `env` is the child's whole environment; QUILLON_PORT and
    QUILLON_HOST are set here. Its output lines collect in `lines`.
    `script` replaces run_server.py (a start that sets a timer first)."""

    def __init__(self, env, home, host_dir=None, timeout=120, show=50, script=None):
        import queue
        import subprocess
        import sys
        import threading

        _refuse_the_real_set_up(env)
        self.port = free_port()
        env = dict(env, QUILLON_PORT=str(self.port), QUILLON_HOST="127.0.0.1")
        self.lines = []
        self.proc = subprocess.Popen(
            [sys.executable, str(script or (host_dir or HOST_DIR) / "run_server.py")], env=env, cwd=str(home),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace", start_new_session=True)
        ready = queue.Queue()

        def pump():
            for line in self.proc.stdout:
                self.lines.append(line)
                if line.startswith("Quillon server ready on "):
                    ready.put(True)
            ready.put(False)

        threading.Thread(target=pump, daemon=True).start()
        try:
            ok = ready.get(timeout=timeout)
        except queue.Empty:
            ok = False
        if not ok:
            self.stop()
            raise AssertionError("server did not start:\n" + "".join(self.lines[-show:]))

    def stop(self):
        import subprocess

        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)


def private_host(tmp_path):
    """The real host server as a child on a HOME and workspace of its own
    below `tmp_path`, with a copy of the tests' git configuration (its
    start-up work changes the global one)."""
    import shutil

    home = tmp_path / "home"
    (home / "ws").mkdir(parents=True)
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    return HostProcess(env, home)


def request_json(server, method, path, body=None):
    """One JSON request to a HostProcess's server: (status, decoded reply)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if body else {})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def server_socket(pid, server_port, client_port):
    """The socket of process `pid` (as its inode) that serves the loopback
    TCP connection from `client_port`, or None while it has none: the
    kernel's table (/proc/net/tcp) names the socket, the process's
    descriptors tell whether it holds it. A server lets its socket go only
    once the request's handling (a stream's whole body) is over."""
    with open("/proc/net/tcp") as fh:
        next(fh)
        for line in fh:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if (int(local.rsplit(":", 1)[1], 16) == server_port
                    and int(remote.rsplit(":", 1)[1], 16) == client_port and inode != "0"):
                return inode if holds_socket(pid, inode) else None
    return None


def holds_socket(pid, inode):
    """Whether process `pid` has the socket `inode` open (it may be closed
    at the other end, or reset, and so gone from the kernel's table)."""
    want = f"socket:[{inode}]"
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for name in names:
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}") == want:
                return True
        except OSError:
            continue  # closed meanwhile
    return False


def status_kb(pid, field):
    """A process's /proc status field in kB (VmRSS, VmHWM, ...)."""
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def reset_on_close(sock):
    """Makes the socket's close a reset (SO_LINGER 0): a client gone for
    good, as the server can tell it from one that only shut down its
    sending side and still reads the answer (a plain close looks like that
    until a write to it fails)."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
