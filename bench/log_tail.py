"""Measures POST /api/server/logs (the last 100 lines) in process, against a
plain Python tail of the same file (read, split, slice) as the baseline, on a
server log of many lines, and prints the ratio.

    .venv/bin/python bench/log_tail.py [--lines 200000] [--rounds 20]
"""
import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def timed(fn, rounds):
    fn()  # warm up
    start = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - start) / rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=20)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="quillon-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        sys.path.insert(0, str(ROOT))
        from tests.support import isolate_this_process  # noqa: E402
        isolate_this_process(str(tmp))  # a private HOME and git configuration
        os.environ["QUILLON_WORKSPACE"] = str(tmp / "ws")
        sys.path.insert(0, str(ROOT / "host"))
        import quillon_server
        import routes.host_console as console

        config = tmp / ".quillon"
        config.mkdir(exist_ok=True)
        log = config / "server.log"
        with open(log, "w", encoding="utf-8") as fh:
            for i in range(args.lines):
                fh.write(f"[2026-01-01 10:00:00] request {i} GET /api/git/status 200 café\n")
        console.CONFIG_DIR = str(config)
        client = quillon_server.create_app().test_client()

        def route():
            reply = client.post("/api/server/logs", json={"count": 100})
            assert reply.status_code == 200 and len(reply.get_json()["lines"]) == 100

        def baseline():
            with open(log, encoding="utf-8", errors="ignore") as fh:
                lines = fh.readlines()
            assert len([line.rstrip("\n") for line in lines[-100:]]) == 100

        t_route = timed(route, args.rounds)
        t_base = timed(baseline, args.rounds)
        size_mb = log.stat().st_size / 1e6
        print(f"log of {args.lines} lines ({size_mb:.1f} MB), last 100 lines:")
        print(f"  route {t_route * 1000:.1f} ms, python readlines {t_base * 1000:.1f} ms, "
              f"ratio {t_route / t_base:.2f}")


if __name__ == "__main__":
    main()
