"""Clients of cells on the real host server as a child process: a cell that
waits for an earlier one is dropped, nothing of it run, once its client's
connection shows the end of what it sends or a reset (a browser that closes
its tab or aborts the request closes with a plain FIN), whether the earlier
cell then ends by itself or by the user's interrupt; a running cell's stream
goes on to a client that only shut its sending side, and ends at once for
one that closed (the kernel is free for the next cell)."""
import http.client
import json
import socket
import time

import pytest

from tests.notebook.notebook_support import parse_frames
from tests.support import holds_socket, private_host, reset_on_close, server_socket, wait_for

PROBE = ("stderr", "")
CLIENT_LEFT = "The client left while this cell waited for the earlier one; nothing of it was run"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    root = tmp_path_factory.mktemp("host")
    host = private_host(root)
    host.workspace = root / "home" / "ws"
    yield host
    host.stop()


@pytest.fixture
def kernel(server):
    status, reply = _post(server, "/api/notebook/kernel/start", {})
    assert status == 200, reply
    yield reply["kernel_id"]
    _post(server, "/api/notebook/kernel/stop", {"kernel_id": reply["kernel_id"]})


def _post(server, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def _send(server, kernel_id, code):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    conn.request("POST", "/api/notebook/kernel/execute", body=json.dumps({"kernel_id": kernel_id, "code": code}),
                 headers={"Content-Type": "application/json"})
    return conn


def _raw_execute(server, kernel_id, code):
    """The request on a socket of its own, Connection: close."""
    body = json.dumps({"kernel_id": kernel_id, "code": code}).encode()
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    sock.sendall(b"POST /api/notebook/kernel/execute HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nConnection: close\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    return sock


def _read_all(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data


def _body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():  # the text inside its chunks
        body = b"".join(part for i, part in enumerate(body.split(b"\r\n")) if i % 2 == 1)
    return head, body


def _abandon(server, kernel_id, code):
    """A cell whose client leaves (its connection reset) once it has printed
    its first line: the kernel runs it on, and the next cell waits."""
    conn = _send(server, kernel_id, "print('started')\n" + code)
    reset_on_close(conn.sock)
    assert conn.getresponse().status == 200
    conn.close()


def _waiting(server, kernel_id, code):
    """A raw request whose cell waits for the abandoned one (retried while
    the abandoned stream still holds the kernel)."""
    deadline = time.monotonic() + 3
    while True:
        sock = _raw_execute(server, kernel_id, code)
        sock.settimeout(0.3)
        try:
            data = _read_all(sock)
        except TimeoutError:
            sock.settimeout(30)
            return sock  # no answer yet: it waits
        assert b"busy running another cell" in data, data
        assert time.monotonic() < deadline, "the abandoned cell's stream held the kernel"


def _next_cell(server, kernel_id, code):
    """The frames of a cell sent once the kernel takes cells again."""
    deadline = time.monotonic() + 15
    while True:
        head, body = _body(_read_all(_raw_execute(server, kernel_id, code)))
        if not head.startswith(b"HTTP/1.1 409"):
            assert head.startswith(b"HTTP/1.1 200"), head + body
            return parse_frames(body)
        assert time.monotonic() < deadline, body
        time.sleep(0.05)


# How the waiting cell's client leaves. A half-closing client still reads:
# it is told why nothing ran (until something is written, nothing tells it
# from a client that closed).
LEAVES = ["close", "reset", "half-close"]


@pytest.mark.parametrize("then", ["interrupt", "its own end"])
@pytest.mark.parametrize("leave", LEAVES)
def test_a_waiting_cell_whose_client_left_never_runs(server, kernel, leave, then):
    ran = f"ran-{leave}-{then.replace(' ', '-')}.txt"
    gate = server.workspace / f"go-{leave}-{then.replace(' ', '-')}"
    # The abandoned cell runs until the test opens its gate or interrupts it.
    _abandon(server, kernel, f"import os, time\nwhile not os.path.exists({str(gate)!r}):\n    time.sleep(0.02)")
    waiting = _waiting(server, kernel, f"open({ran!r}, 'w').close()\nprint('ran')")
    reply = None
    if leave == "half-close":
        waiting.shutdown(socket.SHUT_WR)
        reply = _body(_read_all(waiting))
    else:
        if leave == "reset":
            reset_on_close(waiting)
        waiting.close()
    time.sleep(0.3)  # noticed within tens of milliseconds
    # The abandoned cell ends: a cell still waiting would run now.
    if then == "interrupt":
        assert _post(server, "/api/notebook/kernel/interrupt", {"kernel_id": kernel}) == (
            200, {"status": "interrupted"})
    else:
        gate.touch()
    frames = _next_cell(server, kernel, "print('next')")
    assert ("stdout", "next\n") in frames and frames[-1] == ("done", None), frames
    assert not (server.workspace / ran).exists()
    if reply is not None:
        head, body = reply
        assert head.startswith(b"HTTP/1.1 409"), head
        assert json.loads(body) == {"error": CLIENT_LEFT}


def test_a_client_that_half_closes_reads_its_running_cells_whole_stream(server, kernel):
    sock = _raw_execute(server, kernel, "import time\nprint('first')\ntime.sleep(0.8)\nprint('second')")
    sock.shutdown(socket.SHUT_WR)
    head, body = _body(_read_all(sock))
    assert head.startswith(b"HTTP/1.1 200"), head
    frames = parse_frames(body)
    # Frames that add nothing (the one each end brings) while the cell is
    # quiet, at doubling gaps: a client that closed would answer one with a
    # reset.
    assert 1 <= frames[:-2].count(PROBE) <= 4
    assert [f for f in frames[:-2] if f != PROBE] == [("stdout", "first\n"), ("stdout", "second\n")]
    assert frames[-2:] == [("stderr", ""), ("done", None)]
    assert ("stdout", "next\n") in _next_cell(server, kernel, "print('next')")


@pytest.mark.parametrize("leave", ["close", "reset"])
def test_a_client_that_leaves_a_quiet_running_cell_frees_the_kernel_at_once(server, kernel, leave):
    # The cell prints nothing for 30 s, so no failed write tells the server:
    # it looks, and a plain close (which looks like a half-close) is told
    # by the reset that answers the one empty frame sent to such a client.
    conn = _send(server, kernel, "print('started')\nimport time\ntime.sleep(30)\nprint('late')")
    sock = conn.sock
    if leave == "reset":
        reset_on_close(sock)
    resp = conn.getresponse()
    assert resp.status == 200 and resp.read1(100).startswith(b'data: {"type": "stdout", "text": "started\\n"}')
    served = server_socket(server.proc.pid, server.port, sock.getsockname()[1])
    assert served is not None
    resp.close()
    sock.close()
    assert wait_for(lambda: not holds_socket(server.proc.pid, served), timeout=5), \
        "the server kept the stream of a client that had gone"
    # The kernel takes the next cell (which waits for the one left behind):
    # the cell runs on, nothing interrupts it.
    conn = _send(server, kernel, "print('next')")
    conn.sock.settimeout(0.5)
    with pytest.raises(TimeoutError):
        conn.getresponse()  # it waits, no 409 "busy running another cell"
    conn.close()


def test_a_client_that_half_closes_then_closes_frees_a_quiet_cells_kernel(server, kernel):
    sock = _raw_execute(server, kernel, "print('started')\nimport time\ntime.sleep(30)\nprint('late')")
    sock.shutdown(socket.SHUT_WR)
    got = b""
    while not got.endswith(b'data: {"type": "stderr", "text": ""}\n\n\r\n'):  # read all, the empty frame too
        chunk = sock.recv(65536)
        assert chunk, got
        got += chunk
    served = server_socket(server.proc.pid, server.port, sock.getsockname()[1])
    assert served is not None
    sock.close()  # nothing unread: no reset goes out
    assert wait_for(lambda: not holds_socket(server.proc.pid, served), timeout=5), \
        "the server kept the stream of a client that had gone"
