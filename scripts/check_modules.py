"""Names each built extension module the dynamic loader cannot load.

    python scripts/check_modules.py [--remove] HOST_DIR
    python scripts/check_modules.py [--remove] --build BUILD_DIR

A link cut short (a file-size limit, the OOM killer) can leave a file under
a module's name that the build then takes as built. Each module of
HOST_DIR/routes and HOST_DIR (one per bindings/ folder) is loaded with
every symbol resolved and must export PyInit_<name>, each in a child
interpreter; nothing of it runs but its loader's work. Prints one "PATH: why" line per module that
fails and exits 1, else exits 0 silently. --remove also removes each
module that fails, so that the next build links it again. --build reads
the host folder from BUILD_DIR's CMakeCache.txt, and checks nothing (exits
0) when that build makes no modules (QUILLON_FUZZ, QUILLON_BUILD_MODULES
off) or makes them for the sanitizers' runtime (QUILLON_SANITIZE), which
loads only into a process that started with it: the options read as
CMake's if() reads them, so -DQUILLON_SANITIZE=1 is as ON.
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


def cmake_on(value):
    """Whether if(<variable>) holds for a variable of this value."""
    value = value.strip().upper()
    return not (value in ("", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND")
                or value.endswith("-NOTFOUND"))


def host_of_build(build):
    """The host folder BUILD's modules go to, or None when none of them can
    be loaded here (no modules built, or built for the sanitizers)."""
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as fh:
        for line in fh:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep and not line.startswith(("#", "//")):
                cache[name.split(":", 1)[0]] = value
    if cmake_on(cache.get("QUILLON_SANITIZE", "")) or cmake_on(cache.get("QUILLON_FUZZ", "")):
        return None
    if not cmake_on(cache.get("QUILLON_BUILD_MODULES", "ON")):
        return None
    host = cache.get("QUILLON_HOST_DIR", "")
    return host if host and os.path.isdir(host) else None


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
    build = args[:1] == ["--build"]
    if build:
        args = args[1:]
    if len(args) != 1:
        sys.exit("usage: " + __doc__.split("\n\n")[1].strip())
    host = host_of_build(args[0]) if build else args[0]
    if host is None:
        sys.exit(0)
    bad = 0
    for name, path in modules(host):
        why = why_not_loadable(path, name)
        if why:
            print(f"{path}: {why}")
            bad += 1
            if remove:
                os.remove(path)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
