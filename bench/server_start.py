"""Measures start to ready of the host server (process start until
GET /api/health answers) against a bare Flask app with one route served the
same way (werkzeug's threaded server), both started as child processes in
this run, and prints the ratio. The server starts on a workspace of a few
git repositories, with a private HOME and global git configuration, as on a
user's machine.

    .venv/bin/python bench/server_start.py [--rounds 10] [--repos 5]
"""
import argparse
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import private_git_environment  # noqa: E402  a private HOME and git set-up

BARE_FLASK = """
import os
from flask import Flask, jsonify
from werkzeug.serving import make_server

app = Flask(__name__)


@app.get("/api/health")
def health():
    return jsonify({"status": "ok"})


server = make_server("127.0.0.1", int(os.environ["QUILLON_PORT"]), app, threaded=True)
print("ready", flush=True)
server.serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def start_to_ready(argv, env):
    """Seconds from starting `argv` until its /api/health answers."""
    port = free_port()
    env = dict(env, QUILLON_PORT=str(port))
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = start + 120
        while not answers(port):
            if proc.poll() is not None or time.perf_counter() > deadline:
                raise SystemExit(f"{argv[-1]} did not start")
            time.sleep(0.002)
        return time.perf_counter() - start
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_workspace(home, repos):
    workspace = home / "workspace"
    for i in range(repos):
        repo = workspace / f"project{i}"
        repo.mkdir(parents=True)
        subprocess.run(["git", "init", "-q", str(repo)], check=True)
        (repo / "README.md").write_text("hello\n")
    return workspace


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--repos", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        home = tmp / "home"
        home.mkdir()
        (home / ".gitconfig").write_text("[user]\n\tname = Bench\n\temail = bench@example.invalid\n")
        env = private_git_environment(home)
        env.update(QUILLON_WORKSPACE=str(make_workspace(home, args.repos)), QUILLON_HOST="127.0.0.1")
        bare = tmp / "bare_flask.py"
        bare.write_text(BARE_FLASK)
        server = [sys.executable, str(ROOT / "host" / "run_server.py")]
        baseline = [sys.executable, str(bare)]
        # Warm the page cache for both before timing.
        start_to_ready(server, env)
        start_to_ready(baseline, env)
        t_server, t_base = [], []
        for _ in range(args.rounds):  # interleaved, so load on the machine hits both alike
            t_server.append(start_to_ready(server, env))
            t_base.append(start_to_ready(baseline, env))
            shutil.rmtree(home / ".quillon", ignore_errors=True)  # every start is a first start
        server_s, base_s = statistics.median(t_server), statistics.median(t_base)
        print(f"start to ready, median of {args.rounds} ({args.repos} repositories in the workspace):")
        print(f"  quillon server {server_s * 1000:.0f} ms, bare Flask app {base_s * 1000:.0f} ms")
        print(f"  ratio {server_s / base_s:.2f}x (goal: at most 1.3x)")


if __name__ == "__main__":
    main()
