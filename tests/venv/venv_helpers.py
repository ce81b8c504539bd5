"""Helpers of the environment route tests."""
import glob
import subprocess

import utils


def stored():
    """The host configuration as it is on disk now."""
    return utils.load_config()


def pythons():
    """Every interpreter of a supported version on this machine, by version."""
    found = {}
    candidates = sorted(glob.glob("/root/.pyenv/versions/3.*/bin/python3")) + sorted(
        glob.glob("/usr/bin/python3.*[0-9]"))
    for path in candidates:
        try:
            done = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"],
                                  capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        minor = done.stdout.strip()
        if done.returncode == 0 and minor.isdigit() and 6 <= int(minor) <= 13:
            found.setdefault(f"3.{minor}", path)
    return found
