"""A cell that waits for an earlier one, on a real server: dropped with
nothing of it run when its client leaves or the user restarts or stops the
kernel; an abandoned cell's lost end is settled before the next cell goes
in, not blamed on it; an interrupt of an idle kernel leaves nothing for the
next cell to show."""
import http.client
import json
import threading
import time

import pytest

from tests.notebook.notebook_support import parse_frames
from tests.support import reset_on_close

END = [("stderr", ""), ("done", None)]
REPLACED = "Kernel was restarted or stopped while this cell waited; nothing of it was run"


def _send(port, kernel_id, code):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/api/notebook/kernel/execute", body=json.dumps({"kernel_id": kernel_id, "code": code}),
                 headers={"Content-Type": "application/json"})
    return conn


def _abandon(port, kernel_id, code):
    """A cell whose client leaves (its connection reset) once the cell has
    printed its first line (the reply's head goes out with the first frame)."""
    conn = _send(port, kernel_id, "print('started')\n" + code)
    reset_on_close(conn.sock)
    assert conn.getresponse().status == 200
    conn.close()


def _waiting(port, kernel_id, code):
    """A cell whose request waits for the earlier (abandoned) cell: retried
    while the abandoned stream still holds the kernel."""
    deadline = time.monotonic() + 3
    while True:
        conn = _send(port, kernel_id, code)
        conn.sock.settimeout(0.3)
        try:
            resp = conn.getresponse()
        except TimeoutError:
            conn.sock.settimeout(30)
            return conn  # no answer yet: it waits
        body = resp.read()
        conn.close()
        assert resp.status == 409 and b"busy running another cell" in body, body
        assert time.monotonic() < deadline, "the abandoned cell's stream held the kernel"


def _next_cell(client, kernel_id, code):
    """The reply to a cell sent once the abandoned stream has let the kernel
    go (noticed within a quarter second)."""
    deadline = time.monotonic() + 3
    while True:
        resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": kernel_id, "code": code})
        if resp.status_code != 409 or resp.get_json() != {"error": "Kernel is busy running another cell"}:
            return resp
        assert time.monotonic() < deadline, "the abandoned cell's stream held the kernel"
        time.sleep(0.05)


def _restart(client, k):
    assert client.post("/api/notebook/kernel/restart", json={"kernel_id": k}).status_code == 200


def _stop(client, k):
    assert client.post("/api/notebook/kernel/stop", json={"kernel_id": k}).status_code == 200


# What ends the wait, the waiting cell's reply (None: its client is gone),
# whether the kernel takes cells afterwards.
WAIT_ENDS = [
    ("client leaves", None, True),
    ("restart", (409, {"error": REPLACED}), True),
    ("stop", (409, {"error": REPLACED}), False),
]


@pytest.mark.parametrize("ending, reply, usable", WAIT_ENDS, ids=[w[0] for w in WAIT_ENDS])
def test_a_waiting_cell_is_dropped_with_nothing_run(nb, kernels, served, client, workspace, ending, reply, usable):
    k = kernels.start()
    _abandon(served, k, "import time\ntime.sleep(30)")
    waiting = _waiting(served, k, "open('ran.txt', 'w').close()")
    if ending == "client leaves":
        reset_on_close(waiting.sock)
        waiting.close()
        time.sleep(0.3)  # noticed within tens of milliseconds
        # The abandoned cell ends: a cell still waiting would now run.
        assert client.post("/api/notebook/kernel/interrupt", json={"kernel_id": k}).status_code == 200
    else:
        user = threading.Thread(target=(_restart if ending == "restart" else _stop), args=(client, k))
        user.start()
        resp = waiting.getresponse()
        assert (resp.status, json.loads(resp.read())) == reply
        waiting.close()
        user.join(30)
    if usable:
        assert kernels.output(k, "print('next')") == [("stdout", "next\n")]
    else:
        resp = client.post("/api/notebook/kernel/execute", json={"kernel_id": k, "code": "1"})
        assert resp.status_code == 404
    assert not (workspace / "ran.txt").exists()


def test_an_abandoned_cells_lost_end_is_not_blamed_on_the_next(nb, kernels, served):
    k = kernels.start()
    _abandon(served, k, "import builtins, time\ndel builtins.__notebook_mark__\ntime.sleep(0.5)")
    started = time.monotonic()
    resp = _next_cell(kernels.client, k, "print('b')")
    assert resp.status_code == 200 and parse_frames(resp.get_data()) == [("stdout", "b\n")] + END
    assert time.monotonic() - started < 5
    assert kernels.run(k, "print('c')") == [("stdout", "c\n")] + END


def test_an_abandoned_cell_that_took_the_end_descriptor_fails_the_next_with_nothing_run(
        nb, kernels, served, client, workspace):
    k = kernels.start()
    _abandon(served, k, "import os, time\nfor fd in os.listdir('/proc/self/fd'):\n"
                        "    if int(fd) > 100:\n        os.close(int(fd))\ntime.sleep(0.5)")
    resp = _next_cell(client, k, "open('ran.txt', 'w').close()")
    assert (resp.status_code, resp.get_json()) == (500, {
        "error": "Kernel stopped: an earlier cell closed or replaced the descriptor that marks the end of its "
                 "cells; nothing of this cell was run"})
    assert client.get("/api/notebook/kernel/status", query_string={"kernel_id": k}).get_json() == {"alive": False}
    assert not (workspace / "ran.txt").exists()


@pytest.mark.parametrize("before", [None, "x = 1", "print('one')"])
def test_interrupting_an_idle_kernel_puts_nothing_into_the_next_cell(kernels, client, before):
    k = kernels.start()
    if before:
        kernels.run(k, before)
    for _ in range(2):
        resp = client.post("/api/notebook/kernel/interrupt", json={"kernel_id": k})
        assert resp.get_json() == {"status": "interrupted"}
    time.sleep(0.2)  # a KeyboardInterrupt line would be printed by now
    assert kernels.run(k, "print('after')") == [("stdout", "after\n")] + END
    # A running cell is still interrupted.
    ran = {}
    worker = threading.Thread(target=lambda: ran.update(frames=kernels.run(k, "import time\ntime.sleep(10)")))
    worker.start()
    time.sleep(0.3)
    assert client.post("/api/notebook/kernel/interrupt", json={"kernel_id": k}).status_code == 200
    worker.join(10)
    assert "KeyboardInterrupt" in "".join(x or "" for _, x in ran["frames"])
