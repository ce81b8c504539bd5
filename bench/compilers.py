"""Measures GET /api/compilers over HTTP against the same fourteen version
probes run one after another (the way a sequential prober would), on this
machine's real PATH, and prints both with their ratio.

    .venv/bin/python bench/compilers.py [--rounds 10]
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent

PROBES = [
    ["python3", "--version"], ["python", "--version"], ["node", "--version"], ["go", "version"],
    ["go", "version"], ["rustc", "--version"], ["cargo", "--version"], ["gcc", "--version"],
    ["g++", "--version"], ["clang", "--version"], ["clang++", "--version"], ["ruby", "--version"],
    ["lua", "-v"], ["bash", "--version"],
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(fn, rounds):
    fn()  # warm up
    start = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - start) / rounds


def sequential():
    """Each probe after the other, each through a shell, as one loop would run them."""
    for argv in PROBES:
        try:
            subprocess.run(" ".join(argv), shell=True, capture_output=True, timeout=5)
        except subprocess.TimeoutExpired:
            pass


def slowest_probe():
    worst = ("", 0.0)
    for argv in PROBES:
        start = time.perf_counter()
        try:
            subprocess.run(argv, capture_output=True, timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            pass
        took = time.perf_counter() - start
        if took > worst[1]:
            worst = (argv[0], took)
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        ws.mkdir()
        port = free_port()
        env = dict(os.environ, HOME=str(tmp), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(ws))
        server = subprocess.Popen([sys.executable, str(ROOT / "host" / "run_server.py")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in server.stdout:
                if "ready on" in line:
                    break
            url = f"http://127.0.0.1:{port}/api/compilers"

            def route():
                with urllib.request.urlopen(url, timeout=120) as r:
                    r.read()

            t_route = timed(route, args.rounds)
            t_seq = timed(sequential, args.rounds)
            name, worst = slowest_probe()
        finally:
            server.terminate()
            server.wait()
    print(f"rounds: {args.rounds}")
    print(f"GET /api/compilers (probes at once): {t_route * 1000:.1f} ms")
    print(f"fourteen probes one after another: {t_seq * 1000:.1f} ms")
    print(f"slowest single probe ({name}): {worst * 1000:.1f} ms")
    print(f"ratio (route / sequential): {t_route / t_seq:.2f}")


if __name__ == "__main__":
    main()
