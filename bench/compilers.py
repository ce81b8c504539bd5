"""Measures GET /api/compilers over HTTP against the same fourteen version
probes run one after another (the way a sequential prober would), on this
machine's real PATH, and prints both with their ratio.

Then the memory a flooding toolchain costs: with a fake gcc first on PATH
that prints 300 MB for its version, 40 requests at once; prints how far the
server process grew at its peak and how far above idle it stays after, from
its own figures (/proc/<pid>/status), against the bytes the tools printed.
Goals: at most 200 MB of growth, back within 50 MB of idle.

    .venv/bin/python bench/compilers.py [--rounds 10] [--parallel 40] [--flood-mb 300]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import private_git_environment  # noqa: E402  a private HOME and git set-up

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


def start_server(tmp, path=None):
    """The host server as a child process; (process, url of /api/compilers)."""
    ws = tmp / "ws"
    ws.mkdir(exist_ok=True)
    port = free_port()
    env = dict(private_git_environment(tmp), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(ws))
    if path:
        env["PATH"] = path
    server = subprocess.Popen([sys.executable, str(ROOT / "host" / "run_server.py")], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in server.stdout:
        if "ready on" in line:
            break
    threading.Thread(target=server.stdout.read, daemon=True).start()  # keep its pipe drained
    return server, f"http://127.0.0.1:{port}/api/compilers"


def stop_server(server):
    server.send_signal(signal.SIGINT)  # a normal exit: it ends what it started
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def memory_kb(pid, field):
    with open(f"/proc/{pid}/status") as fh:
        return int(re.search(rf"{field}:\s+(\d+) kB", fh.read()).group(1))


def latency(rounds):
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        server, url = start_server(pathlib.Path(tmp))
        try:
            def route():
                with urllib.request.urlopen(url, timeout=120) as r:
                    r.read()

            t_route = timed(route, rounds)
            t_seq = timed(sequential, rounds)
            name, worst = slowest_probe()
        finally:
            stop_server(server)
    print(f"rounds: {rounds}")
    print(f"GET /api/compilers (probes at once): {t_route * 1000:.1f} ms")
    print(f"fourteen probes one after another: {t_seq * 1000:.1f} ms")
    print(f"slowest single probe ({name}): {worst * 1000:.1f} ms")
    print(f"ratio (route / sequential): {t_route / t_seq:.2f}")


def flood(parallel, flood_mb):
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        fakebin = tmp / "fakebin"
        fakebin.mkdir()
        gcc = fakebin / "gcc"
        gcc.write_text(f"#!/bin/sh\n'{shutil.which('yes')}' 'gcc (Flood) 13.2.0' | "
                       f"'{shutil.which('head')}' -c {flood_mb * 1000 * 1000}\n")
        gcc.chmod(0o755)
        server, url = start_server(tmp, f"{fakebin}{os.pathsep}{os.environ['PATH']}")
        try:
            def route():
                with urllib.request.urlopen(url, timeout=300) as r:
                    return r.read()

            route()  # warm up: the probe threads, the allocator's arenas
            time.sleep(0.5)
            idle = memory_kb(server.pid, "VmRSS")
            with open(f"/proc/{server.pid}/clear_refs", "w") as fh:
                fh.write("5")  # the peak starts from now
            start = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                replies = list(pool.map(lambda _: route(), range(parallel)))
            took = time.perf_counter() - start
            peak = memory_kb(server.pid, "VmHWM")
            time.sleep(1.0)
            after = memory_kb(server.pid, "VmRSS")
        finally:
            stop_server(server)
    assert all(b'"gcc (Flood) 13.2.0"' in r for r in replies), replies[0][:300]
    printed_mb = parallel * flood_mb
    grew_mb = (peak - idle) / 1024
    print(f"{parallel} parallel GET /api/compilers, gcc printing {flood_mb} MB each: {took:.1f} s")
    print(f"server idle: {idle / 1024:.1f} MB")
    print(f"server peak growth: {grew_mb:.1f} MB (goal: at most 200 MB); "
          f"ratio to the {printed_mb} MB printed: {grew_mb / printed_mb:.4f}")
    print(f"server after: {(after - idle) / 1024:+.1f} MB against idle (goal: within 50 MB)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--parallel", type=int, default=40)
    ap.add_argument("--flood-mb", type=int, default=300)
    args = ap.parse_args()
    latency(args.rounds)
    flood(args.parallel, args.flood_mb)


if __name__ == "__main__":
    main()
