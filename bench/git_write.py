"""Measures the write routes POST /api/git/add and POST /api/git/commit over
HTTP on a repository of a few thousand files, against the bare git command
each runs (`git add` of one path, `git commit -F` of one message, with the
server's git environment), started from this process, and against the HTTP
floor (the static page), all measured in the same run.

Each round changes one file and stages and commits it twice: through the
routes, then with bare git; each timed step is only the request or the
command. Medians are reported, with each route's ratio to bare git beyond
the HTTP floor ((route - floor) / bare): what the route adds to git besides
answering HTTP (the question where the repository lies, the turn, the
reply).

    .venv/bin/python bench/git_write.py [--files 3000] [--rounds 30] [--git-bin DIR]
"""
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from git_status import (ROOT, arguments, base_environment, fetch, free_port, git_version,  # noqa: E402
                        make_repo, start)


def post(url, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as r:
        answer = json.loads(r.read())
    if answer.get("ok") is not True:
        raise RuntimeError(f"{url} answered {answer}")


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    args = arguments(rounds=30)
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        repo = ws / "proj"
        repo.mkdir(parents=True)
        make_repo(repo, args.files)
        port = free_port()
        env = base_environment(args, tmp, port, ws)
        version = git_version(env)
        git_env = dict(env, LC_ALL="C", GIT_OPTIONAL_LOCKS="0", GIT_TERMINAL_PROMPT="0", GIT_EDITOR=":",
                       GIT_CEILING_DIRECTORIES=str(tmp), GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b",
                       GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@b")
        env.update({k: git_env[k] for k in ("GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                                            "GIT_COMMITTER_EMAIL")})
        message = tmp / "message"
        message.write_text("bench\n")
        server = start([sys.executable, str(ROOT / "host" / "run_server.py")], env, "ready on")
        base = f"http://127.0.0.1:{port}"
        target = repo / "pkg0" / "file0.txt"

        def bare(*words):
            subprocess.run(["git", "-C", str(repo), "-c", "safe.bareRepository=explicit", *words],
                           check=True, capture_output=True, env=git_env)

        samples = {name: [] for name in ("floor", "route add", "route commit", "bare add", "bare commit")}
        try:
            fetch(base + "/")  # warm up
            for i in range(args.rounds + 1):
                target.write_text(f"route {i}\n")
                times = {"floor": timed(lambda: fetch(base + "/")),
                         "route add": timed(lambda: post(base + "/api/git/add?path=proj",
                                                         {"paths": ["pkg0/file0.txt"]})),
                         "route commit": timed(lambda: post(base + "/api/git/commit?path=proj",
                                                            {"message": "bench"}))}
                target.write_text(f"bare {i}\n")
                times["bare add"] = timed(lambda: bare("add", "--", "pkg0/file0.txt"))
                times["bare commit"] = timed(lambda: bare("commit", "-q", "-F", str(message)))
                if i:  # the first round warms up
                    for name, t in times.items():
                        samples[name].append(t)
        finally:
            server.terminate()
            server.wait()
    med = {name: statistics.median(values) for name, values in samples.items()}
    print(f"{version}  files: {args.files}  rounds: {args.rounds}")
    for name in ("route add", "bare add", "route commit", "bare commit", "floor"):
        print(f"{name} (median): {med[name] * 1000:.2f} ms")
    for step in ("add", "commit"):
        route, bare_t = med[f"route {step}"], med[f"bare {step}"]
        print(f"{step}: ratio (route / bare): {route / bare_t:.2f}  "
              f"without the HTTP floor: {(route - med['floor']) / bare_t:.2f}")


if __name__ == "__main__":
    main()
