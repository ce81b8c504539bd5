"""Benchmark of the run output path (GET /api/run/output/stream and the
host's output store).

Serves the host application on 127.0.0.1 in this process (a throw-away HOME
and workspace), starts programs through the host's process registry and
reads their event stream over HTTP as a browser would. Prints:

  - fixed cost: a `true` run from its start to its exit event, started as
    the host starts programs (the core's spawner) and, as a baseline in the
    same run, by subprocess without a preexec_fn (the earlier build's
    start), rounds taken in turns, medians compared (target: at most 1.1);
    then again with 2,000 idle processes the bench starts (`--idle`) and
    ends, against the first figure (target: at most 1.1: a Run's cost does
    not grow with the processes on the machine);
  - latency: delay from a program's print (its own time stamp) to the
    arrival of that line's event at the client;
  - throughput: a Python program printing 100k lines, from its start to
    the exit event (no line may be lost), against the same program writing
    to /dev/null, best of three runs each, as a ratio (target: at most 2.5);
  - a million lines: `seq 1 1000000` followed by a reading client, from its
    start to the exit event, against `seq` writing to /dev/null (target: all
    lines, 0 dropped);
  - memory: the server's resident size after twenty finished million-line
    runs against its idle size measured first (target: under idle + 300 MB);
  - a 150 MB line without a line end: the time until the host has stored
    it, against the same pipeline writing to /dev/null (linear: a small
    ratio, where a quadratic reader takes minutes).

Usage: python bench/run_stream.py [--lines 100000] [--ticks 40] [--runs 20] [--line-mb 150]
                                  [--rounds 60] [--fixed-only] [--idle 2000]
"""
import argparse
import gc
import http.client
import json
import logging
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tests.support import isolate_this_process, scratch_folder  # noqa: E402
_home = scratch_folder()  # removed with all in it when the run ends
isolate_this_process(_home)  # a private HOME and git configuration
os.environ["QUILLON_WORKSPACE"] = os.path.join(_home, "workspace")
sys.path.insert(0, str(ROOT / "host"))

import quillon_server  # noqa: E402
import utils  # noqa: E402
from werkzeug.serving import make_server  # noqa: E402


def serve():
    logging.getLogger("werkzeug").setLevel(logging.WARNING)
    app = quillon_server.create_app()
    server = make_server("127.0.0.1", 0, app, threaded=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def events(port, proc_id):
    """Yields (event, data, arrival time) for each frame of the stream."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", f"/api/run/output/stream?proc_id={proc_id}")
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    pending = b""
    while True:
        data = resp.read1(1 << 16)
        if not data:
            break
        arrived = time.time()
        pending += data
        *frames, pending = pending.split(b"\n\n")
        for frame in frames:
            head, _, body = frame.decode("utf-8").partition("\ndata: ")
            event = head[len("event: "):]
            yield event, json.loads(body), arrived
            if event in ("exit", "done"):
                conn.close()
                return
    conn.close()


def one_true_run(port):
    start = time.perf_counter()
    proc_id = utils.run_process("true", cwd=utils.WORKSPACE)
    for event, _, _ in events(port, proc_id):
        if event in ("exit", "done"):
            break
    return time.perf_counter() - start


def fixed_cost(port, rounds):
    """Median seconds of a `true` run to its exit event, started as the host
    starts programs and started by plain subprocess: a pair, rounds taken
    in turns."""
    ours, plain = [], []
    for _ in range(rounds):
        ours.append(one_true_run(port))
        kept, utils._native_starter = utils._native_starter, False  # subprocess, no preexec_fn
        try:
            plain.append(one_true_run(port))
        finally:
            utils._native_starter = kept
    return statistics.median(ours), statistics.median(plain)


# Started by the bench for the fixed cost's second figure, each a `sleep`;
# the helper ends and reaps them all once its input closes.
_IDLE_HELPER = """
import os, signal, sys
pids = [os.posix_spawn("/bin/sleep", ["sleep", "3600"], os.environ) for _ in range(int(sys.argv[1]))]
print(len(pids), flush=True)
sys.stdin.read()
for pid in pids:
    os.kill(pid, signal.SIGKILL)
for pid in pids:
    os.waitpid(pid, 0)
"""


class idle_processes:
    """`count` idle processes on the machine while the block runs."""

    def __init__(self, count):
        self.count = count

    def __enter__(self):
        import subprocess

        self.helper = subprocess.Popen([sys.executable, "-c", _IDLE_HELPER, str(self.count)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert int(self.helper.stdout.readline()) == self.count
        return self

    def __exit__(self, *exc):
        self.helper.stdin.close()
        self.helper.wait()


def latency(port, ticks):
    code = ("import time\n"
            f"for _ in range({ticks}):\n"
            "    print(repr(time.time()), flush=True)\n"
            "    time.sleep(0.05)\n")
    proc_id = utils.run_process(f"{sys.executable} -c '{code}'", cwd=utils.WORKSPACE)
    delays = []
    for event, data, arrived in events(port, proc_id):
        if event == "stdout":
            delays.append(arrived - float(data["text"]))
    delays = delays[1:]  # the first line also pays for the interpreter's start
    return delays


def printer(lines):
    return f"{sys.executable} -c 'for i in range(1, {lines} + 1): print(i)'"


def baseline(lines):
    """The printer's own time with its output going to /dev/null."""
    import subprocess

    start = time.time()
    subprocess.run(printer(lines), shell=True, stdout=subprocess.DEVNULL, check=True)
    return time.time() - start


def stdout_frames(port, proc_id):
    """(count of stdout frames, text of the last one) up to the exit event.
    Frames are counted with byte operations, so the figure measures the
    server, not a Python client decoding 100,000 JSON texts."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", f"/api/run/output/stream?proc_id={proc_id}")
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    got, last, pending = 0, None, b""
    while True:
        data = resp.read1(1 << 16)
        if not data:
            break
        *frames, pending = (pending + data).split(b"\n\n")
        got += sum(1 for frame in frames if frame.startswith(b"event: stdout\n"))
        stdout = [frame for frame in frames[-2:] if frame.startswith(b"event: stdout\n")]
        if stdout:
            last = json.loads(stdout[-1].partition(b"\ndata: ")[2])["text"]
        if frames and frames[-1].startswith(b"event: exit\n"):
            break
    conn.close()
    return got, last


def throughput(port, lines):
    start = time.time()
    proc_id = utils.run_process(printer(lines), cwd=utils.WORKSPACE)
    got, last = stdout_frames(port, proc_id)
    elapsed = time.time() - start
    assert got == lines and last == f"{lines}\n", (got, last)
    return elapsed


def rss_mb():
    """This process's resident size now (the server runs in it), in MB."""
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def shell_alone(cmd):
    """The command's own time with its output going to /dev/null."""
    import subprocess

    start = time.time()
    subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, check=True)
    return time.time() - start


def million(port):
    """(stdout frames, dropped items, seconds) of `seq 1 1000000` read whole."""
    start = time.time()
    proc_id = utils.run_process("seq 1 1000000", cwd=utils.WORKSPACE)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("GET", f"/api/run/output/stream?proc_id={proc_id}")
    resp = conn.getresponse()
    got, dropped, pending = 0, 0, b""
    while True:
        data = resp.read1(1 << 20)
        if not data:
            break
        *frames, pending = (pending + data).split(b"\n\n")
        got += sum(1 for frame in frames if frame.startswith(b"event: stdout\n"))
        dropped += sum(json.loads(frame.partition(b"\ndata: ")[2])["dropped"]
                       for frame in frames if frame.startswith(b"event: dropped\n"))
        if frames and frames[-1].startswith(b"event: exit\n"):
            break
    conn.close()
    return got, dropped, time.time() - start


def finished_runs(runs):
    """Resident size before and after `runs` finished million-line runs."""
    gc.collect()
    idle = rss_mb()
    for _ in range(runs):
        proc_id = utils.run_process("seq 1 1000000", cwd=utils.WORKSPACE)
        assert utils._finished[proc_id].wait(300)
    gc.collect()
    return idle, rss_mb()


def long_line(mb):
    """Seconds until the host stored an `mb` MB line without a line end."""
    cmd = f"head -c {mb * 1_000_000} /dev/zero | tr '\\0' x"
    start = time.time()
    proc_id = utils.run_process(cmd, cwd=utils.WORKSPACE)
    assert utils._finished[proc_id].wait(600)
    elapsed = time.time() - start
    out = utils.process_outputs[proc_id]
    return elapsed, shell_alone(cmd), len(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=100_000)
    parser.add_argument("--ticks", type=int, default=40)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--line-mb", type=int, default=150)
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--fixed-only", action="store_true", help="only the fixed cost")
    parser.add_argument("--idle", type=int, default=2000,
                        help="idle processes started for the fixed cost's second figure (0: none)")
    opts = parser.parse_args()
    server = serve()
    port = server.server_port
    utils._starter()  # the run module loaded before the first timed round
    one_true_run(port)
    ours, plain = fixed_cost(port, opts.rounds)
    print(f"fixed cost of a `true` run to its exit event (median of {opts.rounds}): "
          f"core spawner {ours * 1000:.2f} ms, subprocess without preexec_fn {plain * 1000:.2f} ms, "
          f"ratio {ours / plain:.2f} (target: at most 1.1)")
    if opts.idle > 0:
        with idle_processes(opts.idle):
            crowded, _ = fixed_cost(port, opts.rounds)
        print(f"fixed cost with {opts.idle} more idle processes on the machine: {crowded * 1000:.2f} ms, "
              f"{crowded / ours:.2f}x the figure without them (target: at most 1.1)")
    if opts.fixed_only:
        server.shutdown()
        return
    modes = [("host wake-up condition", getattr(utils, "output_changed", None)), ("polling", None)]
    for wake, cond in modes:
        if wake != "polling" and cond is None:
            continue
        utils.output_changed = cond
        ms = sorted(d * 1000 for d in latency(port, opts.ticks))
        print(f"print-to-event latency ({wake}, {len(ms)} lines): "
              f"median {statistics.median(ms):.2f} ms, p95 {ms[int(len(ms) * 0.95) - 1]:.2f} ms, "
              f"max {ms[-1]:.2f} ms (the poll period is 100 ms)")
    utils.output_changed = modes[0][1]
    alone = min(baseline(opts.lines) for _ in range(3))
    elapsed = min(throughput(port, opts.lines) for _ in range(3))
    print(f"throughput: {opts.lines} lines streamed in {elapsed:.2f} s "
          f"= {opts.lines / elapsed:,.0f} lines/s, none lost, all before the exit event")
    print(f"stream / /dev/null: {elapsed:.3f} s / {alone:.3f} s = {elapsed / alone:.2f}x "
          f"(best of three each; target at most 2.5x)")

    got, dropped, took = million(port)
    seq_alone = shell_alone("seq 1 1000000")
    print(f"seq 1 1000000 with a reading client: {got:,} lines received, {dropped} dropped "
          f"(target: 1,000,000 and 0), {took:.2f} s to the exit event; "
          f"stream / /dev/null {took:.2f} s / {seq_alone:.3f} s = {took / seq_alone:.0f}x")

    idle, after = finished_runs(opts.runs)
    kept = sum(getattr(o, "kept_bytes", 0) for o in utils.process_outputs.values()) / 1e6
    print(f"server memory after {opts.runs} finished million-line runs: idle {idle:.0f} MB, "
          f"now {after:.0f} MB = idle + {after - idle:.0f} MB (target: under idle + 300 MB); "
          f"kept output {kept:.0f} MB")

    stored, piped, pieces = long_line(opts.line_mb)
    print(f"{opts.line_mb} MB line without a line end: stored in {stored:.2f} s "
          f"as {pieces:,} pieces; the pipeline alone {piped:.2f} s; ratio {stored / piped:.1f}x "
          f"(linear; a quadratic reader took over 120 s)")
    server.shutdown()


if __name__ == "__main__":
    main()
