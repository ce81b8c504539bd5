"""Indexes a large real tree (the standard library of the project's
interpreter, by default) with routes.symbol_atlas's ProjectIndex and runs
universal-ctags over the same tree for the same languages in the same run;
prints files, bytes, seconds and MB/s for both, and the worst lookup time
seen by a thread that queries the index while the walk runs.

    .venv/bin/python bench/symbol_index.py [--root PATH] [--rounds 3]
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

import routes.symbol_atlas as atlas  # noqa: E402


def source_files(root):
    """The files the index reads: what its walk would hand over."""
    files, size = 0, 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in atlas._SKIP_DIRS]
        for name in filenames:
            if os.path.splitext(name)[1].lower() in atlas._SOURCE_EXTENSIONS:
                path = os.path.join(dirpath, name)
                try:
                    size += os.path.getsize(path)
                    files += 1
                except OSError:
                    pass
    return files, size


def run_index(root):
    index = atlas.ProjectIndex()
    worst = [0.0]
    lookups = [0]
    stop = threading.Event()

    def query():
        while not stop.is_set():
            t = time.perf_counter()
            index.find_definition("join")
            worst[0] = max(worst[0], time.perf_counter() - t)
            lookups[0] += 1
            time.sleep(0.0005)

    q = threading.Thread(target=query)
    q.start()
    started = time.perf_counter()
    count = index.index_project(root, 10**9, 10**9)
    elapsed = time.perf_counter() - started
    stop.set()
    q.join()
    return elapsed, count, index.symbol_count, worst[0], lookups[0]


def run_ctags(ctags, root):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "tags")
        cmd = [ctags, "-R", "--languages=Python,JavaScript,TypeScript,Go", "-f", out]
        cmd += [f"--exclude={d}" for d in sorted(atlas._SKIP_DIRS)]
        started = time.perf_counter()
        subprocess.run(cmd + [root], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - started
        with open(out, "rb") as f:
            tags = sum(1 for line in f if not line.startswith(b"!_"))
    return elapsed, tags


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    ctags = shutil.which("ctags") or shutil.which("universal-ctags")
    if not atlas._HAS_TREE_SITTER:
        sys.exit("symbol_index: the grammar packages are not installed")
    files, size = source_files(args.root)
    mb = size / 1e6
    print(f"tree: {args.root}: {files} files, {size} bytes ({mb:.1f} MB)")
    best_index = best_ctags = None
    for _ in range(args.rounds):
        elapsed, count, symbols, worst, lookups = run_index(args.root)
        if best_index is None or elapsed < best_index[0]:
            best_index = (elapsed, count, symbols, worst, lookups)
        if ctags:
            c = run_ctags(ctags, args.root)
            if best_ctags is None or c[0] < best_ctags[0]:
                best_ctags = c
    elapsed, count, symbols, worst, lookups = best_index
    print(f"symbol index: {count} files, {symbols} names, {elapsed:.2f} s, {mb / elapsed:.1f} MB/s "
          f"({os.cpu_count()} cores)")
    print(f"lookups during the walk: {lookups}, worst {worst * 1000:.3f} ms")
    if best_ctags:
        c_elapsed, tags = best_ctags
        print(f"ctags:        {tags} tags, {c_elapsed:.2f} s, {mb / c_elapsed:.1f} MB/s")
        print(f"ratio: index takes {elapsed / c_elapsed:.2f}x ctags' wall time (best of {args.rounds})")
    else:
        print("ctags: not installed (Debian package universal-ctags)")


if __name__ == "__main__":
    main()
