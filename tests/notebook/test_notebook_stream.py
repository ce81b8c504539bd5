"""The cell stream over real HTTP: each line reaches the client as it is
printed, not when the cell ends, and a client that leaves is noticed even
while nothing is sent."""
import http.client
import json
import threading
import time

import pytest

from tests.notebook.notebook_support import parse_frames
from tests.support import reset_on_close


def test_lines_arrive_while_the_cell_runs(kernels, served):
    k = kernels.start()
    conn = http.client.HTTPConnection("127.0.0.1", served, timeout=30)
    code = "import time\nprint('first')\ntime.sleep(1.0)\nprint('second')"
    sent = time.monotonic()
    conn.request("POST", "/api/notebook/kernel/execute", body=json.dumps({"kernel_id": k, "code": code}),
                 headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200
    assert resp.getheader("Content-Type").startswith("text/event-stream")
    assert resp.getheader("Cache-Control") == "no-cache" and resp.getheader("X-Accel-Buffering") == "no"
    arrivals = []
    pending = b""
    while True:
        data = resp.read1(65536)
        if not data:
            break
        pending += data
        *frames, pending = pending.split(b"\n\n")
        for frame in frames:
            obj = json.loads(frame[len(b"data: "):])
            arrivals.append((obj, time.monotonic() - sent))
        if arrivals and arrivals[-1][0] == {"type": "done"}:
            break
    conn.close()
    texts = [(obj.get("text"), t) for obj, t in arrivals if obj["type"] == "stdout"]
    assert [x for x, _ in texts] == ["first\n", "second\n"]
    assert texts[0][1] < 0.5, "the first line waited for the end of the cell"
    assert texts[1][1] >= 1.0


# A cell stream read on a thread of its own while the interpreter exits and
# spends a while finalizing (an object whose clean-up outlasts several of the
# stream's waits): the interpreter ends the waiting thread without a crash.
STREAM_AT_EXIT = """
import os, sys, threading, time
sys.path.insert(0, {host!r})
import quillon_server
import routes.notebook as nb
app = quillon_server.create_app()
client = app.test_client()
kernel_id = client.post("/api/notebook/kernel/start", json={{}}).get_json()["kernel_id"]
with app.test_request_context("/api/notebook/kernel/execute", method="POST",
                              json={{"kernel_id": kernel_id, "code": {code!r}}}):
    response = nb.kernel_execute()
body = iter(response.response)
first = threading.Event()

def read():
    for chunk in body:
        first.set()

threading.Thread(target=read, daemon=True).start()
assert first.wait(10)
time.sleep(0.2)

class SlowToGo:
    def __del__(self, write=os.write, sleep=time.sleep):
        sleep(0.4)  # the interpreter finalizes meanwhile, the stream's waits end
        write(1, b"cleaned up\\n")

nb.slow_to_go = SlowToGo()
"""


@pytest.mark.parametrize("code", [
    "print('started', flush=True)\nimport time\ntime.sleep(30)",
    "import time\nfor i in range(3000):\n    print(i, flush=True)\n    time.sleep(0.01)",
], ids=["quiet", "chatty"])
def test_a_cell_stream_waiting_while_the_server_exits_ends_quietly(tmp_path, code):
    import os
    import subprocess
    import sys

    from tests.support import HOST_DIR

    env = dict(os.environ, HOME=str(tmp_path), QUILLON_WORKSPACE=str(tmp_path / "ws"))
    (tmp_path / "ws").mkdir()
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", STREAM_AT_EXIT.format(host=str(HOST_DIR), code=code)],
                              env=env, capture_output=True, text=True, timeout=60)
        assert "terminate called" not in done.stderr and done.returncode == 0, (done.returncode, done.stderr)
        assert done.stdout.endswith("\ncleaned up\n")


@pytest.mark.parametrize("code, settings", [
    ("import time\ntime.sleep(5)\nprint('late')", {}),
    ("import time\nfor i in range(500):\n    print('x' * 20)\n    time.sleep(0.01)", {"MAX_OUTPUT": 10}),
], ids=["silent", "capped"])
def test_a_client_that_leaves_a_quiet_stream_frees_the_kernel_within_a_second(nb, kernels, served, client,
                                                                           monkeypatch, code, settings):
    # Nothing is written to the leaving client (the cell is silent, or past
    # its cap), so no failed write tells the server: it looks.
    for name, value in settings.items():
        monkeypatch.setattr(nb, name, value)
    k = kernels.start()
    conn = http.client.HTTPConnection("127.0.0.1", served, timeout=30)
    conn.request("POST", "/api/notebook/kernel/execute", body=json.dumps({"kernel_id": k, "code": code}),
                 headers={"Content-Type": "application/json"})
    time.sleep(0.3)  # the cell runs
    reset_on_close(conn.sock)
    conn.close()
    left = time.monotonic()
    monkeypatch.setattr(nb, "MAX_OUTPUT", 1 << 20)  # the next cell shows the rest
    while True:
        # A cell the kernel takes waits behind the abandoned one (its stream
        # has no frame yet); one it refuses is answered at once.
        reply = {}
        worker = threading.Thread(target=lambda: reply.update(resp=client.post(
            "/api/notebook/kernel/execute", json={"kernel_id": k, "code": "print('next')"})))
        worker.start()
        worker.join(0.3)
        if worker.is_alive() or reply["resp"].status_code != 409:
            break
        assert time.monotonic() - left < 1.2, "the kernel stayed busy for a client that had gone"
    # Taken: the abandoned cell need not run to its end.
    client.post("/api/notebook/kernel/interrupt", json={"kernel_id": k})
    worker.join(10)
    assert reply["resp"].status_code == 200
    frames = parse_frames(reply["resp"].get_data())
    assert ("stdout", "next\n") in frames and frames[-1] == ("done", None)


def _half_closed_execute(port, kernel_id, code):
    """A client that sends its request and shuts down its sending side (as
    some clients do once the request is out), then reads the whole answer."""
    import socket

    body = json.dumps({"kernel_id": kernel_id, "code": code}).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(b"POST /api/notebook/kernel/execute HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nConnection: close\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    sock.shutdown(socket.SHUT_WR)
    return sock


def _read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


def test_a_client_that_half_closes_after_its_request_gets_the_whole_stream(nb, kernels, served):
    k = kernels.start()
    sock = _half_closed_execute(served, k, "import time\nprint('first')\ntime.sleep(0.8)\nprint('second')")
    head, _, body = _read_all(sock).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    text = body.decode()
    if b"chunked" in head.lower():  # the frames inside their chunks
        text = "".join(part for i, part in enumerate(text.split("\r\n")) if i % 2 == 1)
    # While the cell is quiet, the frame that adds nothing (the one each end
    # brings), which a client that closed answers with a reset: at the first
    # look, then at doubling gaps while the sending side stays shut.
    frames = parse_frames(text)
    assert 1 <= frames[:-2].count(("stderr", "")) <= 4
    assert [f for f in frames[:-2] if f != ("stderr", "")] == [("stdout", "first\n"), ("stdout", "second\n")]
    assert frames[-2:] == [("stderr", ""), ("done", None)]
    assert kernels.output(k, "print('next')") == [("stdout", "next\n")]
