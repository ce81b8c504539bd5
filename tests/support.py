"""Small helpers shared by the test suites."""
import os
import pathlib
import socket
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A sanitizer run points this at its own copy of the host tree.
HOST_DIR = pathlib.Path(os.environ.get("QUILLON_HOST_DIR") or ROOT / "host")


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


class HostProcess:
    """The real host server (run_server.py of `host_dir`) as a child process
    in its own session on a free loopback port, started once it announces
    itself. `env` is the child's whole environment; QUILLON_PORT and
    QUILLON_HOST are set here. Its output lines collect in `lines`."""

    def __init__(self, env, home, host_dir=None, timeout=120, show=50):
        import queue
        import subprocess
        import sys
        import threading

        self.port = free_port()
        env = dict(env, QUILLON_PORT=str(self.port), QUILLON_HOST="127.0.0.1")
        self.lines = []
        self.proc = subprocess.Popen(
            [sys.executable, str((host_dir or HOST_DIR) / "run_server.py")], env=env, cwd=str(home),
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
