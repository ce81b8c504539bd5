"""Measures the bridge's inline file send (a file at the 10 MiB inline limit,
read, checked, base64-encoded into a data URI and handed to the client) on
the bridge loop through _run_on_ws_loop, against the bare Python work of
reading the file and building the same data URI, and prints the ratio.

    .venv/bin/python bench/mirel_send_file.py [--rounds 10]
"""
import argparse
import base64
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def timed(fn, rounds):
    fn()  # warm-up
    best = float("inf")
    for _ in range(rounds):
        begun = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - begun)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    opts = parser.parse_args()
    sys.path.insert(0, str(ROOT))
    from tests.support import isolate_this_process, scratch_folder  # noqa: E402
    scratch = pathlib.Path(scratch_folder())  # removed with all in it when the run ends
    isolate_this_process(str(scratch))  # a private HOME and git configuration
    sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests" / "fake_mirel")]
    import mirel_bridge
    import mirelSDK
    import utils

    ws = scratch / "ws"
    ws.mkdir()
    utils.save_config({"workspace": str(ws)})
    path = ws / "limit.png"
    path.write_bytes(os.urandom(10485760))

    mirel_bridge._MIREL_AVAILABLE = True
    mirel_bridge._MIRELCore = mirelSDK.MIRELCore
    svc = mirel_bridge.get_service()
    assert svc.start_background("https://bench.invalid")["status"] == "started"

    def bridge_send():
        assert svc._run_on_ws_loop(svc.send_file("friend_1", str(path)), timeout=60) is True
        svc._core.outbox.clear()

    def baseline():
        data = path.read_bytes()
        return "data:image/png;base64," + base64.b64encode(data).decode("ascii")

    t_bridge = timed(bridge_send, opts.rounds)
    t_base = timed(baseline, opts.rounds)
    print(f"send_file (10 MiB inline): {t_bridge * 1000:.1f} ms; read + base64 in Python: {t_base * 1000:.1f} ms; "
          f"ratio {t_bridge / t_base:.2f}")


if __name__ == "__main__":
    main()
