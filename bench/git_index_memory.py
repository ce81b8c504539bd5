"""Peak memory of the host server while many clients poll GET /api/git/status
on copied folders whose index is stuffed (a large optional extension after
its entries, and a split index's stale sharedindex.* files beside it): the
read guard reads each index through one fixed buffer, so the server's
resident size stays near its idle size whatever the indexes hold. Prints the
idle size (the anchor, measured in this run), the peak under load and their
difference.

    .venv/bin/python bench/git_index_memory.py [--folders 64] [--index-mib 30]
        [--clients 128] [--seconds 20]
"""
import argparse
import hashlib
import http.client
import os
import pathlib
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


def stuff_index(index, mib):
    """Adds an optional extension of `mib` MiB after the entries, with the
    file's own id recomputed (git reads it as valid)."""
    data = index.read_bytes()[:-20]
    payload = b"\0" * (mib << 20)
    data += b"Xjnk" + len(payload).to_bytes(4, "big") + payload
    index.write_bytes(data + hashlib.sha1(data).digest())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folders", type=int, default=64)
    ap.add_argument("--index-mib", type=int, default=30)
    ap.add_argument("--clients", type=int, default=128)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        home = pathlib.Path(tmp) / "home"
        ws = home / "workspace"
        ws.mkdir(parents=True)
        env = dict(private_git_environment(home), QUILLON_WORKSPACE=str(ws))
        first = ws / "f0"
        subprocess.run(["git", "init", "-q", str(first)], env=env, check=True)
        (first / "a.txt").write_text("a\n")
        subprocess.run(["git", "-C", str(first), "add", "."], env=env, check=True)
        subprocess.run(["git", "-C", str(first), "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-qm", "a"], env=env, check=True)
        stuff_index(first / ".git" / "index", args.index_mib)
        for i in range(8):
            os.link(first / ".git" / "index", first / ".git" / f"sharedindex.{i:040x}")
        # Hard links: the same bytes on disk, a folder of their own each.
        for n in range(1, args.folders):
            subprocess.run(["cp", "-al", str(first), str(ws / f"f{n}")], check=True)
        server = HostProcess(env, home)
        try:
            pid, port = server.proc.pid, server.port
            time.sleep(3)
            idle = rss_mib(pid)
            peak = idle
            stop = time.monotonic() + args.seconds
            answered = [0, 0]
            errors = []

            def client(k):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                while time.monotonic() < stop:
                    conn.request("GET", f"/api/git/status?path=f{k % args.folders}")
                    r = conn.getresponse()
                    body = r.read()
                    answered[0 if r.status == 200 else 1] += 1
                    if r.status != 200 and not errors:
                        errors.append(f"{r.status} {body[:300]!r}")

            threads = [threading.Thread(target=client, args=(k,), daemon=True) for k in range(args.clients)]
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                peak = max(peak, rss_mib(pid))
                time.sleep(0.05)
            print(f"folders: {args.folders}  index: {args.index_mib} MiB + 8 sharedindex files  clients: {args.clients}")
            print(f"idle RSS: {idle:.1f} MiB  peak RSS: {peak:.1f} MiB  growth: {peak - idle:.1f} MiB")
            print(f"answered 200: {answered[0]}  other: {answered[1]} {errors[:1]}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
