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


def free_port():
    """A loopback port nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
