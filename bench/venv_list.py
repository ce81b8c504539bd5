"""Measures GET /api/venv/list against a plain-Python environment scan of the
same workspace (the usual names probed, then os.walk with the same pruning:
hidden, dependency, build and system folders skipped, links not entered,
nothing examined deeper than three levels), measured in the same run.

The workspace is a wide project tree (folders with files at every level, a
few environments, node_modules and .git folders) that goes deeper than the
scan looks. The route, its scan alone and the Python scan are interleaved
round by round and medians are reported, so a slow moment of the machine
weighs on all alike. Goal: the route at most 1.25 times the Python scan.

    .venv/bin/python bench/venv_list.py [--width 6] [--levels 5] [--rounds 30]
"""
import argparse
import importlib
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import isolate_this_process, scratch_folder  # noqa: E402
_home = scratch_folder()  # removed with all in it when the run ends
isolate_this_process(_home)  # a private HOME and git configuration
os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
sys.path.insert(0, str(ROOT / "host"))

import quillon_server  # noqa: E402
import utils  # noqa: E402

VENV_NAMES = (".venv", "venv", "env", ".env")
SKIP = frozenset((
    "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox", "htmlcov", ".coverage",
    "node_modules", "dist", "build", ".git", ".hg", ".svn", ".vscode", ".idea", "AppData",
    "Application Data", "Program Files", "Program Files (x86)", "Windows", "System32",
    "ProgramData"))


def plain_scan(base):
    """The scan in plain Python, as a straightforward implementation would."""
    found, seen = [], set()

    def add(root):
        key = os.path.realpath(root)
        if key in seen or not os.path.isfile(os.path.join(root, "pyvenv.cfg")):
            return
        seen.add(key)
        found.append({"path": os.path.relpath(root, base), "full_path": root,
                      "name": os.path.basename(root)})

    for name in VENV_NAMES:
        add(os.path.join(base, name))
    for root, dirs, files in os.walk(base):
        dirs[:] = [d for d in dirs if d in VENV_NAMES or (not d.startswith(".") and d not in SKIP)]
        rel = root[len(base):]
        if rel.startswith(os.sep):
            rel = rel[1:]
        if (rel.count(os.sep) if rel else 0) > 2:
            dirs[:] = []
            continue
        if "pyvenv.cfg" in files:
            add(root)
    return found


def make_tree(base, width, levels):
    """`width` folders per level, `levels` deep, with files at each level."""
    def fill(folder, level):
        for i in range(8):
            (folder / f"mod{i}.py").write_text("")
        if level == levels:
            return
        for i in range(width):
            sub = folder / f"pkg{i}"
            sub.mkdir()
            fill(sub, level + 1)
    base.mkdir(parents=True)
    fill(base, 0)
    for env in (base / ".venv", base / "pkg1" / "venv", base / "pkg2" / "pkg0" / "env"):
        (env / "bin").mkdir(parents=True)
        (env / "pyvenv.cfg").write_text("home = /usr/bin\n")
    for skipped in ("node_modules", ".git"):
        for i in range(200):
            (base / skipped / f"entry{i}").mkdir(parents=True)


def interleaved_medians(fns, rounds):
    for fn in fns:
        fn()  # warm up (and the file system's caches)
    samples = [[] for _ in fns]
    for _ in range(rounds):
        for fn, times in zip(fns, samples):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return [statistics.median(times) for times in samples]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--width", type=int, default=6)
    ap.add_argument("--levels", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    workspace = pathlib.Path(os.environ["QUILLON_WORKSPACE"])
    make_tree(workspace / "proj", args.width, args.levels)
    utils.save_config({"workspace": str(workspace), "project": "proj"})
    app = quillon_server.create_app()
    client = app.test_client()
    venv = importlib.import_module("routes.venv")
    base = str(workspace / "proj")

    reply = client.get("/api/venv/list").get_json()
    assert [e["full_path"] for e in reply["venvs"]] == [e["full_path"] for e in plain_scan(base)], reply
    assert venv._scan_venv_dirs(base) == plain_scan(base)

    t_route, t_scan, t_plain = interleaved_medians(
        [lambda: client.get("/api/venv/list"), lambda: venv._scan_venv_dirs(base),
         lambda: plain_scan(base)], args.rounds)
    folders = sum(len(dirs) for _, dirs, _ in os.walk(base))
    print(f"tree: {folders} folders, {args.levels} levels of {args.width}; rounds: {args.rounds}")
    print(f"GET /api/venv/list: {t_route * 1000:.2f} ms")
    print(f"_scan_venv_dirs alone: {t_scan * 1000:.2f} ms")
    print(f"plain-Python scan: {t_plain * 1000:.2f} ms")
    print(f"ratio (route / Python scan): {t_route / t_plain:.2f} (goal: at most 1.25)")
    print(f"ratio (scan / Python scan): {t_scan / t_plain:.2f}")


if __name__ == "__main__":
    main()
