"""Benchmark of notebook cells over HTTP (POST /api/notebook/kernel/execute).

Serves the host application on 127.0.0.1 in this process (a throw-away HOME
and workspace), starts one kernel with the real interpreter binary (not a
version manager's shim) and reads cell streams as a browser would. Prints:

  - round trip of a print(1) cell on a warm kernel, from sending the request
    to the arrival of its "done" frame: median and p95 over --cells cells,
    with the round trip of the bare status route in the same run as the
    baseline;
  - a cell printing --lines lines: lines received, lines lost, seconds, and
    lines per second against the same program writing into a plain pipe.

Usage: python bench/notebook_cells.py [--cells 300] [--lines 100000]
"""
import argparse
import http.client
import json
import logging
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
_home = tempfile.mkdtemp(prefix="quillon-bench-")
os.environ["HOME"] = _home
os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
# The kernel runs the first python3 on PATH: the real binary.
REAL_PYTHON = os.path.realpath(sys.executable)
os.environ["PATH"] = os.path.dirname(REAL_PYTHON) + os.pathsep + os.environ.get("PATH", "")
sys.path.insert(0, str(ROOT / "host"))

import quillon_server  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402


def serve():
    logging.getLogger("werkzeug").setLevel(logging.WARNING)
    app = quillon_server.create_app()
    server = make_server("127.0.0.1", 0, app, threaded=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def post(conn, route, body):
    conn.request("POST", route, body=json.dumps(body), headers={"Content-Type": "application/json"})
    return conn.getresponse()


def run_cell(conn, kernel_id, code, on_frame=None):
    """Sends one cell and reads its stream to the done frame."""
    resp = post(conn, "/api/notebook/kernel/execute", {"kernel_id": kernel_id, "code": code})
    assert resp.status == 200, resp.read()
    pending = b""
    while True:
        data = resp.read1(1 << 16)
        if not data:
            raise RuntimeError("stream ended without its done frame")
        pending += data
        *frames, pending = pending.split(b"\n\n")
        for frame in frames:
            obj = json.loads(frame[len(b"data: "):])
            if obj["type"] == "done":
                resp.read()
                return
            if on_frame:
                on_frame(obj)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=300)
    parser.add_argument("--lines", type=int, default=100_000)
    args = parser.parse_args()

    server = serve()
    import routes.notebook as nb

    nb.MAX_OUTPUT = 1 << 40  # the throughput run must see every line
    conn = http.client.HTTPConnection("127.0.0.1", server.server_port, timeout=120)
    resp = post(conn, "/api/notebook/kernel/start", {})
    kernel_id = json.loads(resp.read())["kernel_id"]
    try:
        for _ in range(20):
            run_cell(conn, kernel_id, "print(1)")

        base = []
        for _ in range(args.cells):
            t = time.perf_counter()
            conn.request("GET", f"/api/notebook/kernel/status?kernel_id={kernel_id}")
            conn.getresponse().read()
            base.append(time.perf_counter() - t)
        trips = []
        for _ in range(args.cells):
            t = time.perf_counter()
            run_cell(conn, kernel_id, "print(1)")
            trips.append(time.perf_counter() - t)
        med, p95, base_med = statistics.median(trips), percentile(trips, 95), statistics.median(base)
        print(f"print(1) round trip over {args.cells} cells: median {med * 1000:.2f} ms, "
              f"p95 {p95 * 1000:.2f} ms (status route median {base_med * 1000:.2f} ms, "
              f"ratio {med / base_med:.1f}x)")

        program = f"for i in range({args.lines}):\n    print('line', i)"
        seen = set()

        def on_frame(obj):
            if obj["type"] == "stdout":
                seen.add(obj["text"])

        t = time.perf_counter()
        run_cell(conn, kernel_id, program, on_frame)
        cell_s = time.perf_counter() - t
        lost = sum(1 for i in range(args.lines) if f"line {i}\n" not in seen)
        t = time.perf_counter()
        out = subprocess.run([REAL_PYTHON, "-u", "-c", program], capture_output=True, check=True).stdout
        pipe_s = time.perf_counter() - t
        assert out.count(b"\n") == args.lines
        print(f"{args.lines} lines: received {len(seen)}, lost {lost}, {cell_s:.2f} s "
              f"({args.lines / cell_s:,.0f} lines/s; a fresh interpreter into a pipe, start included, {args.lines / pipe_s:,.0f} lines/s, "
              f"ratio {cell_s / pipe_s:.1f}x)")
    finally:
        post(conn, "/api/notebook/kernel/stop", {"kernel_id": kernel_id}).read()
        conn.close()
        server.shutdown()


if __name__ == "__main__":
    main()
