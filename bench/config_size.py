"""Measures GET /api/git/status with a configuration at its size limit
against the same request with a small configuration, measured in the same
run: every git child the route starts reads the configuration, so its size
must not show in the route's time (goal: within 10%).

Three servers on one workspace, each with a HOME of its own: one with a
small configuration (the workspace and a token), one whose configuration
holds members of long texts up to the limit (64 KiB as stored), one whose
members are long lists of numbers up to the limit (the most objects a
configuration of that size can hold). One client: the three are asked in
turn, round by round, and the medians reported. Under load: 16 clients
(threads) each send their requests one after another, to each server in
turn, round by round; the median wall time of a round is reported.

    .venv/bin/python bench/config_size.py [--files 3000] [--rounds 40]
        [--clients 16] [--requests 8] [--load-rounds 5]
"""
import json
import os
import pathlib
import sys
import tempfile

from git_status import arguments, fetch, free_port, interleaved_medians, make_repo, start, under_load

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import private_git_environment  # noqa: E402  a private HOME and git set-up
sys.path.insert(0, str(ROOT / "host"))

import utils  # noqa: E402  the budget the configuration is held to

LIMIT = utils.CONFIG_BYTES_LIMIT
MEMBER_LIMIT = utils.CONFIG_MEMBER_BYTES_LIMIT


def stored_size(config):
    return len(json.dumps(config, indent=2, ensure_ascii=False).encode("utf-8"))


def member_size(name, value):
    return len(json.dumps({name: value}, separators=(",", ":")).encode("utf-8")) - 2


def full_configuration(base, make_value):
    """`base` and members setting0, setting1, ... of values `make_value(n)`,
    each as large as the member limit and the configuration's limit allow,
    until the configuration is full."""
    config, i = dict(base), 0
    while True:
        name = f"setting{i}"
        low, high = 0, MEMBER_LIMIT  # the largest n that fits lies in [low, high]

        def fits(n):
            trial = dict(config, **{name: make_value(n)})
            return member_size(name, trial[name]) <= MEMBER_LIMIT and stored_size(trial) <= LIMIT

        if not fits(1):
            return config
        while low < high:
            mid = (low + high + 1) // 2
            low, high = (mid, high) if fits(mid) else (low, mid - 1)
        config[name] = make_value(low)
        i += 1


def main():
    args = arguments(rounds=40)
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        ws = tmp / "ws"
        (ws / "proj").mkdir(parents=True)
        make_repo(ws / "proj", args.files)
        base = {"workspace": str(ws), "github_token": "ghp_" + "b" * 36}
        configs = {
            "small": base,
            "texts": full_configuration(base, lambda n: "v" * n),
            "lists": full_configuration(base, lambda n: [0] * n),
        }
        servers, urls = [], {}
        try:
            for name, config in configs.items():
                home = tmp / name
                (home / ".quillon").mkdir(parents=True)
                (home / ".quillon" / "config.json").write_text(json.dumps(config, indent=2))
                assert name == "small" or LIMIT - 200 < stored_size(config) <= LIMIT, name
                port = free_port()
                env = dict(private_git_environment(home), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(ws),
                           GIT_CONFIG_GLOBAL=str(tmp / "gitconfig"))
                servers.append(start([sys.executable, str(ROOT / "host" / "run_server.py")], env, "ready on"))
                urls[name] = f"http://127.0.0.1:{port}/api/git/status?path=proj"
            answers = {fetch(url) for url in urls.values()}
            assert len(answers) == 1, "the servers answer differently"
            one = interleaved_medians([lambda u=u: fetch(u) for u in urls.values()], args.rounds)
            loaded = interleaved_medians(
                [under_load(u, args.clients, args.requests) for u in urls.values()], args.load_rounds)
        finally:
            for proc in servers:
                proc.terminate()
                proc.wait()
    sizes = {name: stored_size(config) for name, config in configs.items()}
    print(f"files: {args.files}  rounds: {args.rounds}  configuration limit: {LIMIT} bytes")
    for (name, t), t_load in zip(zip(urls, one), loaded):
        print(f"{name:6} configuration ({sizes[name]} bytes): {t * 1000:.2f} ms one client, "
              f"{t_load:.3f} s a loaded round ({args.clients} clients x {args.requests} requests)")
    for i, name in enumerate(urls):
        if name != "small":
            print(f"ratio {name} / small: {one[i] / one[0]:.2f} one client, "
                  f"{loaded[i] / loaded[0]:.2f} under load (goal at most 1.10)")


if __name__ == "__main__":
    main()
