"""Names each built extension module the dynamic loader cannot load.

    python scripts/check_modules.py [--remove] HOST_DIR

A link cut short (a file-size limit, the OOM killer) can leave a file under
a module's name that the build then takes as built. Each module of
HOST_DIR/routes and HOST_DIR (one per bindings/ folder) is loaded with
every symbol resolved and must export PyInit_<name>, each in a child
interpreter; nothing of it runs but its loader's work. Prints one "PATH: why" line per module that
fails and exits 1, else exits 0 silently. --remove also removes each
module that fails, so that the next build links it again.
"""
import glob
import os
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def modules(host_dir):
    for name in sorted(os.listdir(os.path.join(ROOT, "bindings"))):
        if name == "common" or not os.path.isdir(os.path.join(ROOT, "bindings", name)):
            continue
        for folder in (os.path.join(host_dir, "routes"), host_dir):
            for path in glob.glob(os.path.join(glob.escape(folder), name + ".*.so")):
                yield name, path


# In a child each: the loader maps a file cut short past its end, and
# touching that mapping ends the process with SIGBUS.
LOAD = """
import ctypes, os, sys
try:
    getattr(ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW | os.RTLD_LOCAL), "PyInit_" + sys.argv[2])
except (OSError, AttributeError) as e:
    sys.exit(str(e))
"""


def why_not_loadable(path, name):
    done = subprocess.run([sys.executable, "-c", LOAD, path, name], capture_output=True,
                          text=True, errors="replace", stdin=subprocess.DEVNULL)
    if done.returncode == 0:
        return ""
    if done.returncode < 0:
        return f"the loader was killed by {signal.Signals(-done.returncode).name}"
    if not done.stderr.strip():
        return f"exit status {done.returncode}"
    why = done.stderr.strip().splitlines()[-1]
    return why[len(path) + 2:] if why.startswith(path + ": ") else why  # the loader names the file too


def main():
    args = sys.argv[1:]
    remove = args[:1] == ["--remove"]
    if remove:
        args = args[1:]
    if len(args) != 1:
        sys.exit("usage: " + __doc__.split("\n\n")[1].strip())
    bad = 0
    for name, path in modules(args[0]):
        why = why_not_loadable(path, name)
        if why:
            print(f"{path}: {why}")
            bad += 1
            if remove:
                os.remove(path)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
