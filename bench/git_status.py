"""Measures GET /api/git/status over HTTP against the two bare git commands it
runs, on a repository of a few thousand files, and prints the ratio. Route,
bare and floor runs are interleaved round by round and medians are reported,
so a slow moment of the machine weighs on all three alike and the ratio is
steady from run to run.

    .venv/bin/python bench/git_status.py [--files 3000] [--rounds 30]
"""
import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_repo(path, files):
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@b")
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True, env=env)
    for i in range(files):
        d = path / f"pkg{i % 50}"
        d.mkdir(exist_ok=True)
        (d / f"file{i}.txt").write_text(f"line {i}\n")
    subprocess.run(["git", "add", "-A"], cwd=path, check=True, env=env)
    subprocess.run(["git", "commit", "-q", "-m", "init"], cwd=path, check=True, env=env)
    for i in range(0, files, 100):  # some changes so status has entries
        (path / f"pkg{i % 50}" / f"file{i}.txt").write_text("changed\n")
        (path / f"new{i}.txt").write_text("new\n")


def interleaved_medians(fns, rounds):
    """The median time of each function, calling them in turn each round."""
    for fn in fns:
        fn()  # warm up
    samples = [[] for _ in fns]
    for _ in range(rounds):
        for fn, times in zip(fns, samples):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return [statistics.median(times) for times in samples]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=30)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        repo = ws / "proj"
        repo.mkdir(parents=True)
        make_repo(repo, args.files)
        port = free_port()
        env = dict(os.environ, HOME=str(tmp), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(ws),
                   GIT_CONFIG_GLOBAL=str(tmp / "gitconfig"), GIT_CONFIG_NOSYSTEM="1")
        # The bare commands get what the server gives every git child.
        bare_env = dict(env, LC_ALL="C", GIT_OPTIONAL_LOCKS="0", GIT_TERMINAL_PROMPT="0",
                        GIT_CEILING_DIRECTORIES=str(tmp))
        server = subprocess.Popen([sys.executable, str(ROOT / "host" / "run_server.py")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            for line in server.stdout:
                if "ready on" in line:
                    break
            url = f"http://127.0.0.1:{port}/api/git/status?path=proj"

            def http():
                with urllib.request.urlopen(url) as r:
                    r.read()

            def bare():
                for cmd in (["rev-parse", "--is-inside-work-tree"],
                            ["-c", "core.quotePath=false", "status", "--porcelain", "-b"]):
                    subprocess.run(["git", "-C", str(repo), *cmd], capture_output=True, env=bare_env)

            def floor():
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/") as r:
                    r.read()

            t_floor, t_http, t_bare = interleaved_medians([floor, http, bare], args.rounds)
        finally:
            server.terminate()
            server.wait()
    print(f"files: {args.files}  rounds: {args.rounds}")
    print(f"GET /api/git/status (median): {t_http * 1000:.2f} ms")
    print(f"two bare git commands (median): {t_bare * 1000:.2f} ms")
    print(f"HTTP floor, GET / static page (median): {t_floor * 1000:.2f} ms")
    print(f"ratio (route / bare): {t_http / t_bare:.2f}")
    print(f"ratio without the HTTP floor: {(t_http - t_floor) / t_bare:.2f}")


if __name__ == "__main__":
    main()
