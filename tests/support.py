"""Small helpers shared by the test suites."""
import os
import pathlib
import time


def wait_for(pred, timeout=15.0):
    """Polls `pred` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST_DIR = pathlib.Path(os.environ.get("QUILLON_HOST_DIR") or ROOT / "host")
