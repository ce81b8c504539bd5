"""Measures GET /api/venv/packages on a Python environment (its metadata
files read) beside the environment's own `pip list --format=json` (the run
the listing replaces), measured in the same run on the same environment.

The environment is a real one made by `python -m venv` with pip, then
given `--packages` distributions installed as pip installs them (a
dist-info folder each, plus one editable install). The route and the pip
run are interleaved round by round and medians are reported, so a slow
moment of the machine weighs on both alike. The two answers are checked to
be equal first. Goal: the route at least 10 times faster than pip.

    .venv/bin/python bench/venv_packages.py [--packages 200] [--rounds 15]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
_home = tempfile.mkdtemp(prefix="quillon-bench-")
sys.path.insert(0, str(ROOT))
from tests.support import isolate_this_process  # noqa: E402
isolate_this_process(_home)  # a private HOME and git configuration
os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
sys.path.insert(0, str(ROOT / "host"))

import quillon_server  # noqa: E402
import utils  # noqa: E402


def make_environment(env, count):
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True, capture_output=True)
    site = next((env / "lib").glob("python3.*/site-packages"))
    for i in range(count):
        info = site / f"bench_pkg_{i:04d}-1.{i}.0.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(
            f"Metadata-Version: 2.1\nName: Bench_Pkg.{i:04d}\nVersion: 1.{i}.0\n"
            f"Summary: a package\n\n" + "Long description.\n" * 200)
        (info / "RECORD").write_text("")
        (info / "INSTALLER").write_text("pip\n")
    project = env.parent / "editable project"
    project.mkdir()
    info = site / "editable_one-0.1.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: editable-one\nVersion: 0.1\n\n")
    (info / "direct_url.json").write_text(json.dumps(
        {"url": project.as_uri(), "dir_info": {"editable": True}}))
    (site / "__editable__.editable_one-0.1.pth").write_text(f"{project}\n")


def pip_list(env):
    done = subprocess.run([str(env / "bin" / "pip"), "list", "--format=json"], capture_output=True,
                          text=True, check=True, cwd=env,
                          env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    workspace = pathlib.Path(os.environ["QUILLON_WORKSPACE"])
    env = workspace / "proj" / ".venv"
    env.parent.mkdir(parents=True)
    make_environment(env, args.packages)
    utils.save_config({"workspace": str(workspace), "project": "proj", "venv_path": str(env)})
    client = quillon_server.create_app().test_client()

    expected = pip_list(env)
    answer = client.get("/api/venv/packages").get_json()
    if answer.get("packages") != expected:
        sys.exit("the route's answer differs from pip's")

    route, pip = [], []
    for _ in range(args.rounds):
        start = time.perf_counter()
        client.get("/api/venv/packages")
        route.append(time.perf_counter() - start)
        start = time.perf_counter()
        pip_list(env)
        pip.append(time.perf_counter() - start)
    r, p = statistics.median(route), statistics.median(pip)
    print(f"{len(expected)} packages, {args.rounds} rounds, medians:")
    print(f"  GET /api/venv/packages (metadata read)  {r * 1000:8.2f} ms")
    print(f"  pip list --format=json (baseline)       {p * 1000:8.2f} ms")
    print(f"  ratio pip / route: {p / r:.1f}x (goal: at least 10x)")


if __name__ == "__main__":
    main()
