"""Shared bits of the bridge suites."""
import os
import pathlib
import subprocess
import sys

from tests.support import HOST_DIR

FAKE_DIR = pathlib.Path(__file__).resolve().parent.parent / "fake_mirel"


def run_child(code, home, with_sdk=True, timeout=60):
    """Runs `code` in a new interpreter with HOME=`home` and the host tree
    (and the fake SDK when asked) importable; returns the finished process."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    paths = [str(HOST_DIR)] + ([str(FAKE_DIR)] if with_sdk else [])
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def bridge_lines(caplog, level=None):
    """The bridge logger's messages (of one level when given)."""
    return [r.getMessage() for r in caplog.records
            if r.name == "quillon.mirel" and (level is None or r.levelname == level)]


def stop_loop(svc):
    """Stops the bridge loop a test started (its thread then ends)."""
    loop = svc._ws_loop
    if loop is not None and loop.is_running():
        loop.call_soon_threadsafe(loop.stop)
