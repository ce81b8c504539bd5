"""A cell that keeps printing while nobody reads its stream: the server's
memory stays within the output budgets (checked through the server
process's own resident size), the kernel is held back instead of its output
dropped, and several flooding kernels together stay within the shared
budget."""
import http.client
import json
import os
import time

import pytest

from tests.notebook.notebook_support import REAL_PYTHON, UNDER_SANITIZER, parse_frames
from tests.support import HostProcess, wait_for

MIB = 1 << 20
# Blank lines cost the server the most per byte the kernel writes; the
# first line gives the stream a frame to send before its client goes.
FLOOD = "import sys\nprint('flooding')\nwhile True:\n    sys.stdout.write('\\n' * 65536)"


def _rss():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


def _abandon(client, kernel_id, code):
    """Runs a cell whose browser goes away after its first chunk of frames;
    returns the frames of that chunk."""
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": kernel_id, "code": code})
    assert resp.status_code == 200, resp.get_json()
    first = next(iter(resp.response))
    resp.close()
    return parse_frames(first)


def _assert_growth_stays_under(base, bound, seconds, rss=None):
    """Samples the resident size for `seconds`; fails at the first sample past `bound`."""
    rss = rss or _rss
    end = time.monotonic() + seconds
    peak = 0
    while time.monotonic() < end:
        peak = max(peak, rss() - base)
        assert UNDER_SANITIZER or peak < bound, f"the server grew by {peak / MIB:.0f} MiB (bound {bound / MIB:.0f} MiB)"
        time.sleep(0.02)
    return peak


@pytest.fixture
def small_budgets(nb, monkeypatch):
    monkeypatch.setattr(nb, "OUTPUT_QUEUE_BYTES", 4 * MIB, raising=False)
    monkeypatch.setattr(nb, "OUTPUT_TOTAL_BYTES", 6 * MIB, raising=False)
    return nb


def test_an_abandoned_flooding_cell_holds_the_kernel_back(small_budgets, kernels, client):
    nb = small_budgets
    k = kernels.start()
    base = _rss()
    _abandon(client, k, FLOOD)
    _assert_growth_stays_under(base, 24 * MIB, 1.5)
    # The kernel is blocked in its own write: the queue stays at its budget.
    queued = nb._kernel_queued_bytes(k)
    assert 0 < queued <= 4 * MIB + MIB
    time.sleep(0.2)
    assert nb._kernel_queued_bytes(k) == queued


def test_several_flooding_kernels_share_one_budget(small_budgets, kernels, client):
    nb = small_budgets
    ids = [kernels.start() for _ in range(3)]
    base = _rss()
    for k in ids:
        _abandon(client, k, FLOOD)
    _assert_growth_stays_under(base, 30 * MIB, 1.5)
    # Each queue may keep a small reserve beyond the shared budget, no more.
    assert sum(nb._kernel_queued_bytes(k) for k in ids) <= 6 * MIB + 3 * 2 * MIB


def test_held_back_output_of_an_abandoned_cell_reaches_no_later_cell(small_budgets, kernels, client, monkeypatch):
    nb = small_budgets
    monkeypatch.setattr(nb, "OUTPUT_QUEUE_BYTES", 256 * 1024)
    k = kernels.start()
    count = 30000  # about four times what the queue may hold
    _abandon(client, k, f"for i in range({count}):\n    print('line', i)\nlast = i")
    assert wait_for(lambda: nb._kernel_queued_bytes(k) > 200 * 1024)
    time.sleep(0.2)
    assert nb._kernel_queued_bytes(k) <= 256 * 1024 + 64 * 1024
    # The kernel was held back, not cut short: it runs the cell to its end.
    assert kernels.output(k, "print('next', last)") == [("stdout", f"next {count - 1}\n")]


def _abandon_after(client, kernel_id, code, size):
    """Runs a cell whose browser goes away once `size` bytes of its stream
    have come (a phone switching apps, a page reload)."""
    resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": kernel_id, "code": code})
    assert resp.status_code == 200, resp.get_json()
    got = 0
    for chunk in resp.response:
        got += len(chunk)
        if got >= size:
            break
    resp.close()
    assert got >= size


NEXT = "print('next-cell-own-line')"
NEXT_FRAMES = [("stdout", "next-cell-own-line\n"), ("stderr", ""), ("done", None)]


def _flood(lines, stream="stdout"):
    # Lines of 100 characters with their ends.
    return f"import sys\nfor i in range({lines}):\n    print('%099d' % i, file=sys.{stream})"


def test_the_cell_after_an_abandoned_flood_gets_exactly_its_own_line(kernels, client):
    k = kernels.start()
    _abandon_after(client, k, _flood(300000), 200 * 1000)
    assert kernels.run(k, NEXT) == NEXT_FRAMES
    # The next cell is asked for while the flood still runs: its first line
    # and the flood's end come close together. Every time, not most times.
    for rep in range(40):
        stream = ("stdout", "stderr")[rep % 2]
        _abandon_after(client, k, _flood(3000 + 500 * rep, stream), 1000)
        assert kernels.run(k, NEXT) == NEXT_FRAMES, (rep, stream)


def test_a_capped_flood_says_its_output_was_cut(kernels):
    k = kernels.start()
    frames = kernels.run(k, _flood(20000))
    # 524288 characters: the line that crosses the cap is the 5243rd.
    assert frames == [("stdout", "%099d\n" % i) for i in range(5243)] + [
        ("error", "Output cut: the cell printed more than 524288 characters; the rest of its output is not shown"),
        ("stderr", ""), ("done", None)]
    assert kernels.run(k, NEXT) == NEXT_FRAMES


def _rss_of(pid):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_a_browser_leaving_a_flooding_cell_leaves_a_real_server_bounded(tmp_path):
    # The default budgets, end to end: a real server notices a browser has
    # gone only when a frame fails to go out (the cell prints a visible line
    # now and then among the blanks); from then on the kernel's queue fills
    # to its budget and holds the kernel there.
    home = tmp_path / "home"
    (home / "ws").mkdir(parents=True)
    env = dict(os.environ, HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"),
               PATH=os.path.dirname(REAL_PYTHON) + os.pathsep + os.environ.get("PATH", ""))
    server = HostProcess(env, home)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        headers = {"Content-Type": "application/json"}
        conn.request("POST", "/api/notebook/kernel/start", body="{}", headers=headers)
        kernel_id = json.loads(conn.getresponse().read())["kernel_id"]
        base = _rss_of(server.proc.pid)
        code = "import sys\nwhile True:\n    sys.stdout.write('x\\n' + '\\n' * 65536)"
        stream = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        stream.request("POST", "/api/notebook/kernel/execute",
                       body=json.dumps({"kernel_id": kernel_id, "code": code}), headers=headers)
        resp = stream.getresponse()
        assert resp.status == 200
        resp.read1(100)
        stream.close()  # the tab went away
        # One kernel's queue may cost 64 MiB; the server stays near that.
        _assert_growth_stays_under(base, 100 * MIB, 3, rss=lambda: _rss_of(server.proc.pid))
        conn.request("POST", "/api/notebook/kernel/stop", body=json.dumps({"kernel_id": kernel_id}),
                     headers=headers)
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        server.stop()
