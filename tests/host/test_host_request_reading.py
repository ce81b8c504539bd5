"""Reading a request has time limits and its length must make sense: a head
or a body that stops coming is answered 408 once utils.REQUEST_HEAD_SECONDS
or utils.REQUEST_BODY_SECONDS have passed, a silent connection is closed
after utils.REQUEST_IDLE_SECONDS (a body that falls silent is answered 408
naming that limit), a malformed Content-Length or chunk size is answered
400, a body past the limit 413 with its connection closed once the reply is
out, and a connection past utils.CONNECTION_LIMIT 503, all in the API's
JSON shape and before any route runs. The real server's request handler
on a loopback port, with the limits made short."""
import json
import socket
import threading
import time

import pytest
from werkzeug.serving import make_server

import quillon_server
import utils
from tests.support import wait_for


@pytest.fixture
def server(app, workspace, monkeypatch):
    monkeypatch.setattr(utils, "REQUEST_HEAD_SECONDS", 0.5)
    monkeypatch.setattr(utils, "REQUEST_BODY_SECONDS", 0.5)
    monkeypatch.setattr(utils, "REQUEST_IDLE_SECONDS", 5)
    srv = make_server("127.0.0.1", 0, app, threaded=True, request_handler=quillon_server._request_handler())
    quillon_server._limit_connections(srv)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield srv.server_address[1]
    srv.shutdown()
    srv.server_close()


def exchange(port, raw, wait=10):
    """What the server answers to the bytes `raw` until it closes: (status, JSON body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as conn:
        conn.sendall(raw)
        data = b""
        while True:
            part = conn.recv(65536)
            if not part:
                break
            data += part
    if not data:
        return None, None
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return status, json.loads(body) if body else None


def post(headers, body=b""):
    lines = ["POST /api/run/stop HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/json", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def test_a_body_that_stops_coming_is_answered_408(server):
    assert exchange(server, post(["Content-Length: 100"], b'{"id')) == (
        408, {"error": "Request body not received within 0.5 seconds"})


def test_a_body_that_falls_silent_is_answered_408_naming_the_idle_limit(server, monkeypatch):
    monkeypatch.setattr(utils, "REQUEST_IDLE_SECONDS", 0.3)
    monkeypatch.setattr(utils, "REQUEST_BODY_SECONDS", 30)
    assert exchange(server, post(["Content-Length: 100"], b'{"id')) == (
        408, {"error": "Request body: nothing received for 0.3 seconds"})


@pytest.mark.parametrize("raw, answer", [
    (b"", (None, None)),  # nothing of a request: closed
    (b"POST /api/run/st", (408, {"error": "Request head not received within 0.5 seconds"})),
    (b"POST /api/run/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n",
     (408, {"error": "Request head not received within 0.5 seconds"})),
])
def test_a_head_that_stops_coming_is_answered_408_or_closed(server, raw, answer):
    assert exchange(server, raw) == answer


def test_a_silent_connection_is_closed_at_the_idle_limit(server, monkeypatch):
    monkeypatch.setattr(utils, "REQUEST_IDLE_SECONDS", 0.3)
    monkeypatch.setattr(utils, "REQUEST_HEAD_SECONDS", 30)
    started = time.monotonic()
    assert exchange(server, b"POST /api/run/stop HTTP/1.1\r\n") == (None, None)
    assert time.monotonic() - started < 5


def test_a_trickled_head_is_answered_408_at_its_deadline(server):
    # A byte every 0.05 s: each well within the idle limit, the head never
    # within its deadline.
    raw = post(["Content-Length: 2"], b"{}")
    with socket.create_connection(("127.0.0.1", server), timeout=10) as conn:
        started = time.monotonic()
        data = b""
        conn.settimeout(0.05)
        for byte in raw:
            try:
                conn.sendall(bytes((byte,)))
                data += conn.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                break
            break  # an answer came
        answered_after = time.monotonic() - started
        conn.settimeout(10)
        while part := conn.recv(65536):
            data += part
    assert int(data.split()[1]) == 408
    assert json.loads(data.partition(b"\r\n\r\n")[2]) == {
        "error": "Request head not received within 0.5 seconds"}
    assert 0.5 <= answered_after < 2.5, answered_after


def test_connections_past_the_cap_are_answered_503_and_the_server_serves_on(server, monkeypatch):
    monkeypatch.setattr(utils, "CONNECTION_LIMIT", 3)
    monkeypatch.setattr(utils, "REQUEST_HEAD_SECONDS", 30)
    held = [socket.create_connection(("127.0.0.1", server), timeout=10) for _ in range(3)]
    try:
        for _ in range(2):  # each one past the cap
            assert exchange(server, post(["Content-Length: 2"], b"{}")) == (503, {
                "error": "Server busy: it serves at most 3 connections at once; try again shortly"})
    finally:
        for conn in held:
            conn.close()

    def serves():
        return exchange(server, post(["Content-Length: 2"], b"{}")) == (200, {"ok": False})
    assert wait_for(serves, timeout=10)


def test_a_connection_thread_takes_the_next_connection_and_ends_when_idle(monkeypatch):
    monkeypatch.setattr(quillon_server, "CONNECTION_THREAD_IDLE_SECONDS", 0.3)
    release = threading.Event()
    served = []

    def serve(request, client_address):
        served.append((request, threading.current_thread()))
        release.wait(10)

    pool = quillon_server._ConnectionThreads(serve)
    for n in range(3):  # three at once: three threads
        pool.serve(f"c{n}", ("127.0.0.1", n))
    assert wait_for(lambda: len(served) == 3)
    first = {thread for _, thread in served}
    assert len(first) == 3
    release.set()
    assert wait_for(lambda: pool._idle == 3)
    for n in range(3, 9):  # one after another: the threads that wait
        pool.serve(f"c{n}", ("127.0.0.1", n))
        assert wait_for(lambda: len(served) == n + 1 and pool._idle == 3)
    assert [request for request, _ in served] == [f"c{n}" for n in range(9)]
    assert {thread for _, thread in served} == first
    assert wait_for(lambda: not any(thread.is_alive() for thread in first), timeout=5)
    assert pool._idle == 0
    pool.serve("after", ("127.0.0.1", 9))  # a new thread once they ended
    assert wait_for(lambda: len(served) == 10) and served[-1][1] not in first


def test_under_light_steady_traffic_one_thread_serves_and_the_spare_ones_end(monkeypatch):
    # After a burst of three, a connection at a time, each well within the
    # idle time: the thread idle last takes each one, so the other two end.
    monkeypatch.setattr(quillon_server, "CONNECTION_THREAD_IDLE_SECONDS", 0.4)
    release = threading.Event()
    served = []

    def serve(request, client_address):
        served.append((request, threading.current_thread()))
        release.wait(10)

    pool = quillon_server._ConnectionThreads(serve)
    for n in range(3):
        pool.serve(f"burst{n}", ("127.0.0.1", n))
    assert wait_for(lambda: len(served) == 3)
    burst = [thread for _, thread in served]
    release.set()
    assert wait_for(lambda: pool._idle == 3)
    deadline = time.monotonic() + 10
    while sum(thread.is_alive() for thread in burst) > 1 and time.monotonic() < deadline:
        expected = len(served) + 1
        pool.serve(f"steady{expected}", ("127.0.0.1", expected))
        assert wait_for(lambda: len(served) == expected
                        and pool._idle == sum(thread.is_alive() for thread in burst))
        time.sleep(0.04)  # one connection every tenth of the idle time
    steady = {thread for _, thread in served[3:]}
    assert len(steady) == 1 and steady <= set(burst)
    assert [thread.is_alive() for thread in burst] == [thread in steady for thread in burst]
    assert pool._idle == 1


@pytest.mark.parametrize("headers, error", [
    (["Content-Length: -5"], "Content-Length must be a whole number of bytes, not '-5'"),
    (["Content-Length: abc"], "Content-Length must be a whole number of bytes, not 'abc'"),
    (["Content-Length: 2", "Content-Length: 12"], "Content-Length given more than once"),
])
def test_a_malformed_content_length_is_answered_400(server, headers, error):
    assert exchange(server, post(headers, b"{}")) == (400, {"error": error})


@pytest.mark.parametrize("digits", [19, 5000])
def test_a_content_length_of_too_many_digits_is_answered_413(server, digits):
    assert exchange(server, post([f"Content-Length: {'9' * digits}"])) == (
        413, {"error": f"Request body too large: {digits} digits of Content-Length"})


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_body_past_the_limit_is_answered_413_and_its_connection_closed(server, monkeypatch, framing):
    # The whole body is sent, and the client waits: the connection closes
    # once the reply is out, not at the idle limit.
    monkeypatch.setattr(utils, "REQUEST_IDLE_SECONDS", 60)
    body = b'{"id": "' + b"z" * utils.REQUEST_BODY_LIMIT + b'"}'
    if framing == "length":
        raw = post([f"Content-Length: {len(body)}"], body)
    else:
        raw = post(["Transfer-Encoding: chunked"], b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    assert exchange(server, raw, wait=20) == (
        413, {"error": f"Request body too large: the limit is {utils.REQUEST_BODY_LIMIT} bytes"})


def test_a_chunked_body_that_trickles_is_answered_408(server):
    # Each piece comes well within the idle limit, the whole never within
    # the body's: one small chunk after another, for up to 8 seconds.
    with socket.create_connection(("127.0.0.1", server), timeout=10) as conn:
        started = time.monotonic()
        conn.sendall(post(["Transfer-Encoding: chunked"]))
        conn.settimeout(0.1)
        data = b""
        for _ in range(80):
            try:
                conn.sendall(b"1\r\n{\r\n")
                part = conn.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                break
            data += part
            if not part or b"\r\n\r\n" in data:
                break
        answered_within = time.monotonic() - started
        conn.settimeout(10)
        try:
            while part := conn.recv(65536):
                data += part
        except OSError:
            pass
    assert int(data.split()[1]) == 408
    assert json.loads(data.partition(b"\r\n\r\n")[2]) == {
        "error": "Request body not received within 0.5 seconds"}
    assert answered_within < 4  # while the chunks still came


def test_a_bad_chunk_size_is_answered_400(server):
    assert exchange(server, post(["Transfer-Encoding: chunked"], b"zz\r\n{}\r\n0\r\n\r\n")) == (
        400, {"error": "Request body: Invalid chunk header"})


@pytest.mark.parametrize("headers, body", [
    (["Content-Length: 12"], b'{"id": "zz"}'),
    (["Transfer-Encoding: chunked"], b'5\r\n{"id"\r\n7\r\n: "zz"}\r\n0\r\n\r\n'),
    (["Content-Length: 12", "Expect: 100-continue"], b'{"id": "zz"}'),
])
def test_a_sound_body_reaches_the_route(server, headers, body):
    raw = post(headers, body)
    if "Expect: 100-continue" in headers:
        # The body is sent once the server asked for it.
        with socket.create_connection(("127.0.0.1", server), timeout=10) as conn:
            conn.sendall(raw[:-len(body)])
            assert conn.recv(64) == b"HTTP/1.1 100 Continue\r\n\r\n"
            conn.sendall(body)
            data = b""
            while part := conn.recv(65536):
                data += part
        status, reply = int(data.split()[1]), json.loads(data.partition(b"\r\n\r\n")[2])
    else:
        status, reply = exchange(server, raw)
    assert (status, reply) == (200, {"ok": False})
