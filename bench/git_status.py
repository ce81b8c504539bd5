"""Measures GET /api/git/status over HTTP on a repository of a few thousand
files, against two anchors measured in the same run:

- bare git: the git command the route runs (`git status --porcelain -b`
  with the server's git environment), started from this process;
- a plain Python route: the same reply built by a Flask route written
  directly in Python (the folder test and the status command each through
  a shell, as a straightforward implementation runs them), served by the
  same threaded werkzeug server the host uses.

One client: route, bare and floor (the static page) runs are interleaved
round by round and medians reported. Under load: 16 clients (threads) each
send their requests one after another, to the route and then to the plain
Python route, round by round; the median wall time of a round is reported.
Interleaving lets a slow moment of the shared machine weigh on both sides.

    .venv/bin/python bench/git_status.py [--files 3000] [--rounds 30]
        [--clients 16] [--requests 8] [--load-rounds 5] [--git-bin DIR]

--git-bin puts DIR first on PATH for the server and the bare runs, so the
same figures are taken on another git (build/old-git/bin after
scripts/old-git.sh has fetched git 2.30). --baseline TREE also starts the
server of another built tree (an earlier build, such as the main
branch's worktree) on the same workspace, timed under load in the same
rounds: the ratio says how this build's route compares with that one's.
"""
import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import private_git_environment  # noqa: E402  a private HOME and git set-up

# The plain Python route: what the status route does, written directly.
PLAIN_ROUTE = r'''
import os, shlex, subprocess, sys
from flask import Flask, jsonify, request
from werkzeug.serving import make_server

WORKSPACE = os.environ["QUILLON_WORKSPACE"]
app = Flask("plain")
app.json.sort_keys = False


def git(args, cwd):
    try:
        done = subprocess.run(f"git -C {shlex.quote(cwd)} {args}", shell=True, capture_output=True,
                              timeout=60)
    except subprocess.TimeoutExpired:
        return {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1}
    out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    err = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
    return {"ok": done.returncode == 0, "stdout": out, "stderr": err, "code": done.returncode}


@app.get("/api/git/status")
def status():
    base = WORKSPACE
    rel = request.args.get("path") or request.args.get("cwd") or ""
    folder = base
    if rel.strip():
        target = os.path.realpath(os.path.join(base, rel.strip()))
        if target.startswith(os.path.realpath(base)):
            folder = target
    if not git("rev-parse --is-inside-work-tree", folder)["ok"]:
        return jsonify({"branch": "", "changed": [], "staged": [], "untracked": [], "not_a_repo": True,
                        "error": "Not a git repository"})
    run = git("-c core.quotePath=false status --porcelain -b", folder)
    if not run["ok"]:
        return jsonify({"error": run["stderr"]}), 500
    branch, changed, staged, untracked = "", [], [], []
    text = run["stdout"].strip()
    for line in text.split("\n") if text else []:
        if line.startswith("##"):
            branch = line[2:].strip().split("...")[0]
        elif len(line) >= 2:
            code, path = line[:2], line[3:]
            if code == "??":
                untracked.append({"path": path, "status": "untracked"})
            elif code[0] != " ":
                staged.append({"path": path, "status": "staged", "change": code[0]})
            else:
                changed.append({"path": path, "status": "modified", "change": code[1]})
    return jsonify({"branch": branch, "changed": changed, "staged": staged, "untracked": untracked})


server = make_server("127.0.0.1", int(sys.argv[1]), app, threaded=True)
print("ready", flush=True)
server.serve_forever()
'''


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


def fetch(url):
    with urllib.request.urlopen(url, timeout=120) as r:
        return r.read()


def under_load(url, clients, requests):
    """A function that sends `requests` requests from each of `clients`
    threads at once and returns when all are answered."""
    def round_():
        failures = []

        def client():
            try:
                for _ in range(requests):
                    fetch(url)
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise RuntimeError(f"{len(failures)} clients failed: {failures[0]!r}")
    return round_


def start(cmd, env, ready):
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if ready in line:
            return proc
    proc.wait()
    raise RuntimeError(f"{cmd[1]} exited before it was ready")


def arguments(rounds):
    """The options of the status benches (see the docstring)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--rounds", type=int, default=rounds)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--requests", type=int, default=8, help="requests per client in one loaded round")
    ap.add_argument("--load-rounds", type=int, default=5)
    ap.add_argument("--git-bin", help="a folder whose git the server and the bare runs use")
    ap.add_argument("--baseline", help="a built tree whose server is timed beside this one")
    return ap.parse_args()


def base_environment(args, tmp, port, ws):
    """The server's environment (and the bare runs'): a private HOME and git
    configuration, and the git --git-bin names first on PATH."""
    env = dict(private_git_environment(tmp), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(ws),
               GIT_CONFIG_GLOBAL=str(tmp / "gitconfig"))
    if args.git_bin:
        env["PATH"] = str(pathlib.Path(args.git_bin).resolve()) + os.pathsep + env.get("PATH", "")
    return env


def git_version(env):
    return subprocess.run(["git", "--version"], capture_output=True, text=True, env=env).stdout.strip()


def main():
    args = arguments(rounds=30)
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        repo = ws / "proj"
        repo.mkdir(parents=True)
        make_repo(repo, args.files)
        port, plain_port = free_port(), free_port()
        env = base_environment(args, tmp, port, ws)
        version = git_version(env)
        # The bare command and the plain route get what the server gives
        # every git child.
        git_env = dict(env, LC_ALL="C", GIT_OPTIONAL_LOCKS="0", GIT_TERMINAL_PROMPT="0",
                       GIT_CEILING_DIRECTORIES=str(tmp), GIT_CONFIG_COUNT="1",
                       GIT_CONFIG_KEY_0="safe.bareRepository", GIT_CONFIG_VALUE_0="explicit")
        (tmp / "plain_route.py").write_text(PLAIN_ROUTE)
        server = start([sys.executable, str(ROOT / "host" / "run_server.py")], env, "ready on")
        plain = start([sys.executable, str(tmp / "plain_route.py"), str(plain_port)], git_env, "ready")
        baseline = None
        if args.baseline:
            base_port = free_port()
            baseline = start([sys.executable, str(pathlib.Path(args.baseline) / "host" / "run_server.py")],
                             dict(env, QUILLON_PORT=str(base_port)), "ready on")
        try:
            url = f"http://127.0.0.1:{port}/api/git/status?path=proj"
            plain_url = f"http://127.0.0.1:{plain_port}/api/git/status?path=proj"
            assert fetch(url) == fetch(plain_url), "the plain route answers differently"

            def bare():
                subprocess.run(["git", "-C", str(repo), "-c", "core.quotePath=false", "status", "--porcelain",
                                "-b"], capture_output=True, env=git_env)

            t_floor, t_http, t_plain, t_bare = interleaved_medians(
                [lambda: fetch(f"http://127.0.0.1:{port}/"), lambda: fetch(url), lambda: fetch(plain_url), bare],
                args.rounds)
            loads = [under_load(url, args.clients, args.requests), under_load(plain_url, args.clients, args.requests)]
            if baseline:
                base_url = f"http://127.0.0.1:{base_port}/api/git/status?path=proj"
                assert fetch(url) == fetch(base_url), "the baseline answers differently"
                loads.append(under_load(base_url, args.clients, args.requests))
            timed = interleaved_medians(loads, args.load_rounds)
            t_load, t_plain_load = timed[:2]
        finally:
            for proc in (server, plain, baseline):
                if proc:
                    proc.terminate()
                    proc.wait()
    print(f"{version}  files: {args.files}  rounds: {args.rounds}")
    print(f"GET /api/git/status (median): {t_http * 1000:.2f} ms")
    print(f"plain Python route (median): {t_plain * 1000:.2f} ms")
    print(f"bare git status (median): {t_bare * 1000:.2f} ms")
    print(f"HTTP floor, GET / static page (median): {t_floor * 1000:.2f} ms")
    print(f"ratio (route / bare): {t_http / t_bare:.2f}")
    print(f"ratio without the HTTP floor: {(t_http - t_floor) / t_bare:.2f}")
    print(f"ratio (route / plain Python route): {t_http / t_plain:.2f}")
    total = args.clients * args.requests
    print(f"under load, {args.clients} clients x {args.requests} requests, median of {args.load_rounds} rounds:")
    print(f"  route: {t_load:.3f} s ({total / t_load:.0f} requests/s)")
    print(f"  plain Python route: {t_plain_load:.3f} s ({total / t_plain_load:.0f} requests/s)")
    print(f"ratio under load (route / plain Python route): {t_load / t_plain_load:.2f}"
          f"  (plain / route: {t_plain_load / t_load:.2f}x)")
    if args.baseline:
        print(f"  baseline {args.baseline}: {timed[2]:.3f} s ({total / timed[2]:.0f} requests/s)")
        print(f"ratio under load (baseline / route): {timed[2] / t_load:.2f}x")


if __name__ == "__main__":
    main()
