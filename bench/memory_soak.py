"""Memory soak of the host server: a server child on a private HOME and
workspace takes a mixed load (git, runs of a program printing 5,000 lines
with their output read, notebook cells, configuration, logs, environments)
from several clients for a while; its resident size (RSS, /proc) is
sampled throughout. Prints the idle size (the anchor, measured in this run
before the load), the peak, the size once the load has ended and the
server has rested, and their ratios; the goal is the size after the load
within 10 MiB of idle.

    .venv/bin/python bench/memory_soak.py [--seconds 3600] [--clients 8] [--rest 30]
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.support import HostProcess, private_git_environment  # noqa: E402


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def call(port, method, path, body=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        resp = conn.getresponse()
        raw = resp.read()
        return resp.status, json.loads(raw) if raw.startswith((b"{", b"[")) else raw
    finally:
        conn.close()


def one_round(port, n):
    """One client's round of the mixed load."""
    call(port, "GET", "/api/health")
    call(port, "GET", "/api/config")
    call(port, "POST", "/api/config", {"project": f"demo{n % 3}"})
    call(port, "GET", "/api/git/status?path=demo")
    call(port, "GET", "/api/git/log?path=demo")
    status, started = call(port, "POST", "/api/run/shell", {"command": "seq 1 5000"})
    if status == 200 and isinstance(started, dict) and started.get("proc_id"):
        # Its output read through the stream, which ends with the program.
        call(port, "GET", f"/api/run/output/stream?proc_id={started['proc_id']}", timeout=60)
    call(port, "POST", "/api/notebook/kernel/execute", {"code": "sum(range(10000))"})
    call(port, "POST", "/api/server/logs", {"lines": 100})
    call(port, "GET", "/api/venv/list")
    call(port, "GET", "/api/run/processes")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3600, help="length of the load (an hour)")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--rest", type=float, default=30, help="seconds of rest after the load")
    args = parser.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="quillon-soak-"))
    home, ws = tmp / "home", tmp / "home" / "ws"
    ws.mkdir(parents=True)
    (home / ".gitconfig").write_text("[user]\n\tname = Soak\n\temail = soak@example.invalid\n"
                                     "[init]\n\tdefaultBranch = main\n")
    env = dict(private_git_environment(home), QUILLON_WORKSPACE=str(ws))
    subprocess.run(["git", "init", "-q", str(ws / "demo")], env=env, check=True)
    (ws / "demo" / "a.txt").write_text("a\n" * 1000)
    subprocess.run(["git", "-C", str(ws / "demo"), "add", "."], env=env, check=True)
    subprocess.run(["git", "-C", str(ws / "demo"), "commit", "-qm", "a"], env=env, check=True)

    server = HostProcess(env, home)
    samples = []
    try:
        pid, port = server.proc.pid, server.port
        call(port, "POST", "/api/notebook/kernel/start", {})
        time.sleep(5)  # the start-up work (git credential set-up) ends
        idle = rss_mib(pid)
        stop = time.monotonic() + args.seconds
        done = [0]

        def client(k):
            n = 0
            while time.monotonic() < stop:
                try:
                    one_round(port, k * 1000 + n)
                    done[0] += 1
                except OSError:
                    pass
                n += 1

        threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(args.clients)]
        for t in threads:
            t.start()
        started = time.monotonic()
        while any(t.is_alive() for t in threads):
            samples.append((time.monotonic() - started, rss_mib(pid)))
            time.sleep(min(10.0, max(1.0, args.seconds / 60)))
        time.sleep(args.rest)
        after = rss_mib(pid)
        peak = max(s for _, s in samples) if samples else idle
        quarter = [s for t, s in samples if t >= args.seconds * 0.75] or [peak]
        print(f"load: {args.seconds:g} s, {args.clients} clients, {done[0]} rounds of 11 requests")
        print(f"RSS idle (anchor) {idle:.1f} MiB; peak {peak:.1f} MiB ({peak / idle:.2f}); "
              f"last quarter of the load up to {max(quarter):.1f} MiB; "
              f"{args.rest:g} s after the load {after:.1f} MiB ({after / idle:.2f}, "
              f"{after - idle:+.1f} MiB; goal within 10 MiB)")
    finally:
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
