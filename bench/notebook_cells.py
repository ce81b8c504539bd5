"""Benchmark of notebook kernels over HTTP (the /api/notebook/kernel/* routes).

Serves the host application on 127.0.0.1 from a child process (a throw-away
HOME and workspace; the client is a process apart, as a browser is), starts
kernels with the real interpreter binary (not a version manager's shim) and
reads cell streams as a browser would. Every figure is printed with its
anchors, measured in the same run:

  - kernel start (request to reply), median over --starts starts;
  - round trip of a print(1) cell on a warm kernel, to the arrival of its
    "done" frame: median and p95 over --cells cells; anchor: the bare
    status route;
  - one line of --big-line characters, to the "done" frame, median of
    --repeats runs;
  - --lines lines, to the "done" frame, median of --repeats runs (lines
    received and lost are checked).

Anchors for the last two: the same cell in a warm `python3 -u -i -q` driven
straight through its pipes ("bare pipe": what any kernel must at least
cost). With --ipykernel PYTHON (an interpreter that has ipykernel and
jupyter_client installed, e.g. a throw-away venv outside the repository),
every figure is also set against ipykernel driven by jupyter_client in the
same run: its kernel start to ready, its execute round trip to idle with
the stream output received.

With --flood SECONDS: the resident size the server grows by while one, then
eight, abandoned kernels print blank lines as fast as they can.

Usage: python bench/notebook_cells.py [--ipykernel /tmp/ipyk/bin/python]
       [--cells 300] [--starts 20] [--big-line 1000000] [--lines 100000]
       [--repeats 7] [--flood 10]
"""
import argparse
import base64
import http.client
import json
import logging
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import isolate_this_process, scratch_folder  # noqa: E402
_home = scratch_folder()  # removed with all in it when the run ends
isolate_this_process(_home)  # a private HOME and git configuration
os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
# The kernel runs the first python3 on PATH: the real binary.
REAL_PYTHON = os.path.realpath(sys.executable)
os.environ["PATH"] = os.path.dirname(REAL_PYTHON) + os.pathsep + os.environ.get("PATH", "")
sys.path.insert(0, str(ROOT / "host"))

import quillon_server  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402

# Run by the ipykernel interpreter: the same measurements through
# jupyter_client, printed as one JSON object.
IPYKERNEL_DRIVER = r'''
import json, statistics, sys, time
from jupyter_client import KernelManager

args = json.loads(sys.argv[1])
out = {"start": [], "print1": [], "big_line": [], "lines": []}

def run(kc, code):
    received = []
    def hook(msg):
        if msg["msg_type"] == "stream":
            received.append(msg["content"]["text"])
    kc.execute_interactive(code, output_hook=hook, timeout=300)
    return "".join(received)

for _ in range(args["starts"]):
    t = time.perf_counter()
    km = KernelManager(kernel_name="python3")
    km.start_kernel()
    kc = km.client()
    kc.start_channels()
    kc.wait_for_ready(timeout=60)
    out["start"].append(time.perf_counter() - t)
    kc.stop_channels()
    km.shutdown_kernel(now=True)

km = KernelManager(kernel_name="python3")
km.start_kernel()
kc = km.client()
kc.start_channels()
kc.wait_for_ready(timeout=60)
for _ in range(20):
    run(kc, "print(1)")
for _ in range(args["cells"]):
    t = time.perf_counter()
    run(kc, "print(1)")
    out["print1"].append(time.perf_counter() - t)
for _ in range(args["repeats"]):
    t = time.perf_counter()
    text = run(kc, args["big_line_code"])
    out["big_line"].append(time.perf_counter() - t)
    assert len(text) == args["big_line"] + 1, len(text)
for _ in range(args["repeats"]):
    t = time.perf_counter()
    text = run(kc, args["lines_code"])
    out["lines"].append(time.perf_counter() - t)
    assert text.count("\n") == args["lines"], text.count("\n")
kc.stop_channels()
km.shutdown_kernel(now=True)
print(json.dumps(out))
'''


def serve():
    """The server child's body: serves until its input closes."""
    logging.getLogger("werkzeug").setLevel(logging.WARNING)
    app = quillon_server.create_app()
    import routes.notebook as nb

    nb.MAX_OUTPUT = 1 << 40  # the throughput runs must see every line
    server = make_server("127.0.0.1", 0, app, threaded=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_port, flush=True)
    sys.stdout = open(os.devnull, "w")  # the kernels' start lines: nobody reads them
    sys.stdin.read()
    server.shutdown()


class ServerChild:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def post(conn, route, body):
    conn.request("POST", route, body=json.dumps(body), headers={"Content-Type": "application/json"})
    return conn.getresponse()


def run_cell(conn, kernel_id, code, on_frame=None):
    """Sends one cell and reads its stream to the done frame. Each byte is
    looked at once (a frame may span many reads), so the figures measure
    the server rather than this client."""
    resp = post(conn, "/api/notebook/kernel/execute", {"kernel_id": kernel_id, "code": code})
    assert resp.status == 200, resp.read()
    pending = bytearray()
    looked = 0  # bytes of `pending` already looked at
    while True:
        data = resp.read1(1 << 20)
        if not data:
            raise RuntimeError("stream ended without its done frame")
        pending += data
        start = 0
        while True:
            # A frame ends with a blank line. Line ends are found one byte
            # at a time (bytes.find of one byte is memchr, as a browser's
            # scan is native code; a two-byte search is a Python-speed loop
            # that would be most of what a large frame costs here).
            end = pending.find(b"\n", looked)
            if end < 0 or end + 1 == len(pending):
                looked = len(pending) if end < 0 else end
                break
            looked = end + 1
            if pending[end + 1] != 0x0A:
                continue
            obj = json.loads(pending[start + len(b"data: "):end].decode())
            start = looked = end + 2
            if obj["type"] == "done":
                resp.read()
                return
            if on_frame:
                on_frame(obj)
        del pending[:start]
        looked -= start


class BarePipe:
    """A warm interactive interpreter driven straight through its pipes, the
    way the server drives a kernel, with nothing in between."""

    def __init__(self):
        self.proc = subprocess.Popen([REAL_PYTHON, "-u", "-i", "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.count = 0

    def run(self, code):
        self.count += 1
        marker = f"__BENCH_{self.count}__\n".encode()
        line = "exec(__import__('base64').b64decode('%s').decode())\n\n" % base64.b64encode(code.encode()).decode()
        line += f"_ = __import__('sys').__stdout__.write({marker.decode()!r})\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        fd = self.proc.stdout.fileno()
        received = bytearray()
        while not received.endswith(marker):
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise RuntimeError("bare kernel ended")
            received += chunk
        return bytes(received[:-len(marker)])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def timed(repeats, fn):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def timed_in_turn(repeats, fn, anchor):
    """Medians of `fn` and `anchor`, run one after the other `repeats` times."""
    ours, theirs = [], []
    for _ in range(repeats):
        for f, times in ((anchor, theirs), (fn, ours)):
            t = time.perf_counter()
            f()
            times.append(time.perf_counter() - t)
    return statistics.median(ours), statistics.median(theirs)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def ratios(ours, anchors):
    return ", ".join(f"{ours / value:.2f}x {name}" for name, value in anchors if value)


def flood(server, conn, seconds, count):
    """Growth of this process while `count` abandoned kernels print blank lines."""
    code = "import sys\nprint('flooding')\nwhile True:\n    sys.stdout.write('\\n' * 65536)"
    ids = [json.loads(post(conn, "/api/notebook/kernel/start", {}).read())["kernel_id"] for _ in range(count)]
    base = server.rss()
    socks = []
    for kernel_id in ids:
        c = http.client.HTTPConnection(conn.host, conn.port, timeout=30)
        resp = post(c, "/api/notebook/kernel/execute", {"kernel_id": kernel_id, "code": code})
        resp.read1(1 << 10)  # the first frame, then the browser goes away
        socks.append(c)
    for c in socks:
        c.close()
    peak = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, server.rss() - base)
        time.sleep(0.05)
    for kernel_id in ids:
        post(conn, "/api/notebook/kernel/stop", {"kernel_id": kernel_id}).read()
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ipykernel", help="an interpreter with ipykernel and jupyter_client installed")
    parser.add_argument("--cells", type=int, default=300)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--big-line", type=int, default=1_000_000)
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--flood", type=float, default=0, help="seconds of each flood run (0: skip)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    big_line_code = f"print('x' * {args.big_line})"
    lines_code = f"for i in range({args.lines}):\n    print('line', i)"

    ipy = None
    if args.ipykernel:
        driver_args = dict(starts=args.starts, cells=args.cells, repeats=args.repeats, big_line=args.big_line,
                           lines=args.lines, big_line_code=big_line_code, lines_code=lines_code)
        env = dict(os.environ, JUPYTER_RUNTIME_DIR=os.path.join(_home, "jupyter-runtime"))
        done = subprocess.run([args.ipykernel, "-c", IPYKERNEL_DRIVER, json.dumps(driver_args)],
                              capture_output=True, text=True, env=env, timeout=1800)
        if done.returncode != 0:
            sys.exit("ipykernel driver failed:\n" + done.stderr)
        ipy = {k: statistics.median(v) for k, v in json.loads(done.stdout.splitlines()[-1]).items()}

    # The bare pipe runs take turns with the server's, so both see the
    # machine in the same state.
    bare = BarePipe()
    bare.run("print(1)")

    server = ServerChild()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)

    def start_stop():
        kernel_id = json.loads(post(conn, "/api/notebook/kernel/start", {}).read())["kernel_id"]
        return kernel_id

    starts = []
    for _ in range(args.starts):
        t = time.perf_counter()
        kernel_id = start_stop()
        starts.append(time.perf_counter() - t)
        post(conn, "/api/notebook/kernel/stop", {"kernel_id": kernel_id}).read()
    start_med = statistics.median(starts)
    print(f"kernel start over {args.starts} starts: median {ms(start_med)}"
          + (f" (ipykernel {ms(ipy['start'])}; {ratios(start_med, [('ipykernel', ipy['start'])])})" if ipy else ""))

    kernel_id = start_stop()
    try:
        for _ in range(20):
            run_cell(conn, kernel_id, "print(1)")
        base = []
        for _ in range(args.cells):
            t = time.perf_counter()
            conn.request("GET", f"/api/notebook/kernel/status?kernel_id={kernel_id}")
            conn.getresponse().read()
            base.append(time.perf_counter() - t)
        trips, bare_trips = [], []
        for _ in range(args.cells):
            t = time.perf_counter()
            bare.run("print(1)")
            bare_trips.append(time.perf_counter() - t)
            t = time.perf_counter()
            run_cell(conn, kernel_id, "print(1)")
            trips.append(time.perf_counter() - t)
        med, p95, base_med = statistics.median(trips), percentile(trips, 95), statistics.median(base)
        bare_print1 = statistics.median(bare_trips)
        anchors = [("the status route", base_med)] + ([("ipykernel", ipy["print1"])] if ipy else [])
        print(f"print(1) round trip over {args.cells} cells: median {ms(med)}, p95 {ms(p95)} "
              f"(status route {ms(base_med)}" + (f", ipykernel {ms(ipy['print1'])}" if ipy else "")
              + f"; {ratios(med, anchors)})")

        got = []

        def on_big(obj):
            got.append(len(obj["text"]))

        def big():
            got.clear()
            run_cell(conn, kernel_id, big_line_code, on_big)
            assert sum(got) == args.big_line + 1, sum(got)

        big_med, bare_big = timed_in_turn(args.repeats, big, lambda: bare.run(big_line_code))
        anchors = [("bare pipe", bare_big)] + ([("ipykernel", ipy["big_line"])] if ipy else [])
        print(f"one line of {args.big_line:,} characters: median {ms(big_med)} (bare pipe {ms(bare_big)}"
              + (f", ipykernel {ms(ipy['big_line'])}" if ipy else "") + f"; {ratios(big_med, anchors)})")
        # What the line itself costs, each side's print(1) round trip (for
        # the server: an HTTP request) taken off.
        extra, bare_extra = big_med - med, bare_big - bare_print1
        print(f"  the line beyond a print(1) cell: {ms(extra)} (bare pipe {ms(bare_extra)}; "
              f"{ratios(extra, [('bare pipe', bare_extra)])})")

        seen = set()

        def on_line(obj):
            if obj["type"] == "stdout":
                seen.add(obj["text"])

        def lines():
            seen.clear()
            run_cell(conn, kernel_id, lines_code, on_line)

        lines_med, bare_lines = timed_in_turn(args.repeats, lines, lambda: bare.run(lines_code))
        lost = sum(1 for i in range(args.lines) if f"line {i}\n" not in seen)
        anchors = [("bare pipe", bare_lines)] + ([("ipykernel", ipy["lines"])] if ipy else [])
        print(f"{args.lines:,} lines: received {len(seen):,}, lost {lost}, median {ms(lines_med)} "
              f"({args.lines / lines_med:,.0f} lines/s; bare pipe {ms(bare_lines)}"
              + (f", ipykernel {ms(ipy['lines'])}" if ipy else "") + f"; {ratios(lines_med, anchors)})")
    finally:
        post(conn, "/api/notebook/kernel/stop", {"kernel_id": kernel_id}).read()
        bare.close()

    if args.flood:
        for count, goal in ((1, 100), (8, 400)):
            grown = flood(server, conn, args.flood, count)
            print(f"{count} abandoned kernel(s) printing blank lines for {args.flood:g} s: the server grew by "
                  f"{grown / (1 << 20):.0f} MiB (goal at most {goal} MB; {grown / (goal * 1e6):.2f}x the goal)")
    conn.close()
    server.close()


if __name__ == "__main__":
    main()
