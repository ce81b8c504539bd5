"""Helpers of the symbol index tests."""
import os
import subprocess
import sys

from tests.support import HOST_DIR


def run_child(code, extra_path=None, timeout=60, args=()):
    """Runs `code` in a fresh interpreter with the host folder importable
    (and `extra_path` ahead of everything else), `args` as its arguments;
    returns the finished process."""
    path = [str(HOST_DIR)]
    if extra_path:
        path.insert(0, str(extra_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path + [os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout, stdin=subprocess.DEVNULL)
