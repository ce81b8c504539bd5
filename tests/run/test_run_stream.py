"""GET /api/run/output/stream read through the test client as a browser
would, against real processes of the host's registry."""
import contextlib
import http.client
import json
import socket
import threading
import time

import pytest

import utils
from tests.support import holds_socket, private_host, reset_on_close, server_socket
from tests.run.run_exec_support import (  # noqa: F401
    parse_frames, reap_started, run, stream, wait_ended, wait_for)

NOT_FOUND = 'event: done\ndata: "Process not found"\n\n'


def start(cmd):
    return utils.run_process(cmd, cwd=utils.WORKSPACE)


@pytest.mark.parametrize("proc_id", [None, "", "nope"])
def test_not_found_at_request_time(client, proc_id):
    query = {} if proc_id is None else {"proc_id": proc_id}
    r = client.get("/api/run/output/stream", query_string=query)
    assert r.status_code == 200
    assert r.mimetype == "text/event-stream"
    assert r.headers["Cache-Control"] == "no-cache" and r.headers["X-Accel-Buffering"] == "no"
    assert r.get_data(as_text=True) == NOT_FOUND


def test_lines_then_exit(client):
    pid = start("printf 'a\\nb\\n'; echo c >&2; exit 1")
    r, body = stream(client, pid)
    assert r.status_code == 200 and r.mimetype == "text/event-stream"
    assert r.headers["Cache-Control"] == "no-cache" and r.headers["X-Accel-Buffering"] == "no"
    frames = parse_frames(body)
    assert frames[-1] == ("exit", {"exit_code": 1})
    assert sorted(frames[:-1], key=lambda f: f[1]["text"]) == [
        ("stdout", {"type": "stdout", "text": "a\n"}), ("stdout", {"type": "stdout", "text": "b\n"}),
        ("stderr", {"type": "stderr", "text": "c\n"})]


@pytest.mark.parametrize("since, want", [("0", ["1", "2", "3"]), ("3", []), ("-1", ["3"]),
                                         ("abc", ["1", "2", "3"]), ("9", [])])
def test_since(client, since, want):
    pid = start("printf '1\\n2\\n3\\n'")
    wait_ended(pid)
    _, body = stream(client, pid, since)
    frames = parse_frames(body)
    assert [d["text"].strip() for e, d in frames[:-1]] == want
    assert frames[-1] == ("exit", {"exit_code": 0})


def test_frame_encoding(client, fake_entries):
    fake_entries("fake-enc", {"exit_code": None}, [
        {"type": "custom", "text": "a\nü 😀"}, {"text": "no type"}, {"type": "stdout", "text": "x", "n": 1}])
    _, body = stream(client, "fake-enc")
    assert body == (
        'event: custom\ndata: {"type": "custom", "text": "a\\n\\u00fc \\ud83d\\ude00"}\n\n'
        'event: stdout\ndata: {"text": "no type"}\n\n'
        'event: stdout\ndata: {"type": "stdout", "text": "x", "n": 1}\n\n'
        'event: exit\ndata: {"exit_code": 0}\n\n')


@pytest.mark.parametrize("text", [
    "plain", "", 'quote " and back\\slash', "\x00\x01\x1f \x7f \x80", "\b\f\r\t\n",
    "é ü 名字", "\U0001f600 \U0010ffff", "lone \udcff \ud800", "</script>",
])
def test_frames_are_what_json_dumps_writes(client, fake_entries, text):
    """Frames are encoded in C++; the text must be exactly json.dumps'."""
    import json

    item = {"type": "stdout", "text": text}
    fake_entries("fake-json", {"exit_code": None}, [item])
    _, body = stream(client, "fake-json")
    assert body.split("\n\n")[0] == f"event: stdout\ndata: {json.dumps(item)}"


def test_last_lines_arrive_before_exit(client):
    pid = start("seq 1 3000")
    _, body = stream(client, pid)
    frames = parse_frames(body)
    assert [d["text"] for e, d in frames[:-1]] == [f"{i}\n" for i in range(1, 3001)]
    assert frames[-1] == ("exit", {"exit_code": 0})


def test_lines_recorded_during_the_final_check_are_sent(client, run, monkeypatch, fake_entries):
    # The host records a program's final lines while the stream asks whether
    # it still runs; they must still precede the exit event.
    items = [{"type": "stdout", "text": "first\n"}]
    fake_entries("fake-late", {"running": False, "exit_code": 2}, items)
    real = run._verify_process_state

    def verify(proc_id):
        if proc_id == "fake-late" and len(items) == 1:
            items.append({"type": "stdout", "text": "last\n"})
            return False
        return real(proc_id)

    monkeypatch.setattr(run, "_verify_process_state", verify)
    _, body = stream(client, "fake-late")
    assert parse_frames(body) == [("stdout", items[0]), ("stdout", items[1]),
                                  ("exit", {"exit_code": 2})]


def test_registered_without_output_list_ends_not_found(client, fake_entries):
    fake_entries("fake-nolist", {"running": True})
    t0 = time.monotonic()
    _, body = stream(client, "fake-nolist")
    assert body == NOT_FOUND
    assert time.monotonic() - t0 >= 0.3  # the first wait and the grace for the list


def test_item_that_is_not_an_object_breaks_the_stream(client, fake_entries):
    fake_entries("fake-bad", None, ["just text"])
    with pytest.raises(AttributeError):
        r = client.get("/api/run/output/stream", query_string={"proc_id": "fake-bad"})
        b"".join(r.response)


def read_in_thread(client, proc_id):
    """Reads a stream on another thread (the test client waits for the first
    chunk); returns (holder of the response, chunks, thread)."""
    chunks, holder = [], []

    def read():
        r = client.get("/api/run/output/stream", query_string={"proc_id": proc_id})
        holder.append(r)
        for chunk in r.response:
            chunks.append((time.monotonic(), chunk.decode()))

    t = threading.Thread(target=read, daemon=True)
    t.start()
    return holder, chunks, t


@pytest.mark.parametrize("hook", [True, False])
def test_output_arrives_while_running(client, monkeypatch, hook):
    if not hook:  # a host without the wake-up condition: the stream polls
        monkeypatch.setattr(utils, "output_changed", None)
    pid = start("echo ready; sleep 30")
    holder, chunks, t = read_in_thread(client, pid)
    assert wait_for(lambda: any("ready" in c for _, c in chunks), timeout=10)
    assert t.is_alive()  # the process runs on, so does the stream
    client.post("/api/run/stop", json={"proc_id": pid})
    t.join(10)
    assert not t.is_alive()
    assert chunks[-1][1].startswith("event: exit\n")
    holder[0].close()


def test_client_going_away_ends_a_silent_stream(app, run):
    pid = start("sleep 30")
    with app.test_request_context("/api/run/output/stream", query_string={"proc_id": pid}):
        response = run.stream_output()
    chunks = []
    body = iter(response.response)
    t = threading.Thread(target=lambda: chunks.extend(body), daemon=True)
    t.start()
    time.sleep(0.4)
    assert t.is_alive()
    response.close()  # what the server does when the browser goes away
    t.join(5)
    assert not t.is_alive()
    assert chunks == []
    assert utils.running_processes[pid]["running"] is True


def test_a_watched_connection_keeps_the_streams_waits_whole(app, run, monkeypatch, fake_entries):
    # Served with its connection at hand, the stream looks at the client
    # every quarter second; its own waits still last as long as they say (a
    # list missing longer than the grace, not one look).
    import socket

    monkeypatch.setattr(run, "_STREAM_FIRST_WAIT", 0)
    monkeypatch.setattr(run, "_STREAM_MISSING_GRACE", 0.6)
    fake_entries("fake-watched", {"running": True})
    ours, theirs = socket.socketpair()
    with ours, theirs:
        with app.test_request_context("/api/run/output/stream", query_string={"proc_id": "fake-watched"},
                                      environ_base={"werkzeug.socket": ours}):
            response = run.stream_output()
        t0 = time.monotonic()
        body = b"".join(response.response).decode()
        assert body == NOT_FOUND
        assert time.monotonic() - t0 >= 0.6


def _post(server, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


@contextlib.contextmanager
def _served_program(tmp_path, command):
    """A real server child running `command` as a Run program: yields the
    server and the program's id; the program is stopped (unless the body
    stopped it and set the id's holder to None) and the server ended."""
    server = private_host(tmp_path)
    held = {}
    try:
        status, reply = _post(server, "/api/run/shell", {"command": command})
        assert status == 200, reply
        held["proc_id"] = reply["proc_id"]
        yield server, held
    finally:
        if held.get("proc_id") is not None:
            _post(server, "/api/run/stop", {"proc_id": held["proc_id"]})
        server.stop()


@pytest.mark.parametrize("leave", ["reset", "close"])
def test_a_client_that_leaves_a_silent_process_frees_its_stream_on_a_real_server(tmp_path, leave):
    # Nothing is written to the leaving client (the process prints nothing
    # for 30 s), so no failed write tells the server: it looks. A plain
    # close looks like a half-close until a write: the stream's probe
    # brings the reset that tells.
    with _served_program(tmp_path, "sleep 30") as (server, held):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("GET", f"/api/run/output/stream?proc_id={held['proc_id']}")
        time.sleep(0.3)  # the stream waits for output
        client_port = conn.sock.getsockname()[1]
        served = server_socket(server.proc.pid, server.port, client_port)
        assert served is not None
        if leave == "reset":
            reset_on_close(conn.sock)
        conn.close()
        assert wait_for(lambda: not holds_socket(server.proc.pid, served), timeout=5), \
            "the server kept the stream of a client that had gone"
        # The program runs on: only its stream ended.
        status, reply = _post(server, "/api/run/stop", {"proc_id": held["proc_id"]})
        assert (status, reply) == (200, {"ok": True})
        held["proc_id"] = None


def test_a_client_that_half_closes_after_its_request_reads_the_whole_stream(tmp_path):
    # Its sending side shut once the request is sent, the client still
    # reads: it gets the probe (a comment every reader skips) and then the
    # program's output, and its stream is not taken for gone.
    with _served_program(tmp_path, "sleep 0.8; echo tick; sleep 30") as (server, held):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        try:
            sock.sendall(f"GET /api/run/output/stream?proc_id={held['proc_id']} HTTP/1.1\r\n"
                         f"Host: 127.0.0.1\r\n\r\n".encode())
            sock.shutdown(socket.SHUT_WR)
            got = b""
            while b"tick" not in got:
                chunk = sock.recv(65536)
                assert chunk, got
                got += chunk
        finally:
            sock.close()
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    assert b": keep-alive\n\n" in body
    assert b'event: stdout\ndata: {"type": "stdout", "text": "tick\\n"}\n\n' in body


def test_print_reaches_the_stream_without_waiting_for_exit(client):
    pid = start("sleep 0.3; echo tick; sleep 30")
    holder, chunks, t = read_in_thread(client, pid)
    assert wait_for(lambda: chunks, timeout=10)
    assert chunks[0][1] == 'event: stdout\ndata: {"type": "stdout", "text": "tick\\n"}\n\n'
    assert utils.running_processes[pid]["running"] is True


def test_record_disagreeing_with_the_probe_does_not_spin(client, run, monkeypatch, fake_entries):
    # The record says ended while the probe still says running: the stream
    # keeps its pace instead of looking again and again.
    fake_entries("fake-odd", {"running": False, "exit_code": 4}, [{"type": "stdout", "text": "x"}])
    calls = []
    t0 = time.monotonic()

    def verify(proc_id):
        calls.append(proc_id)
        return time.monotonic() - t0 < 0.6

    monkeypatch.setattr(run, "_verify_process_state", verify)
    _, body = stream(client, "fake-odd")
    assert parse_frames(body)[-1] == ("exit", {"exit_code": 4})
    assert len(calls) < 30


def test_background_child_holding_output_keeps_true_code_and_late_lines(client):
    # The program exits 3 at once; a child it left behind holds the output
    # for 2 s and then prints: both the late line and the true code arrive.
    pid = start("(sleep 2; echo late) & echo early; exit 3")
    frames = parse_frames(stream(client, pid)[1])
    assert frames == [("stdout", {"type": "stdout", "text": "early\n"}),
                      ("stdout", {"type": "stdout", "text": "late\n"}),
                      ("exit", {"exit_code": 3})]


def test_million_line_run_reaches_a_reading_client_whole(client):
    """A fast printer outruns no reader: every line arrives, in order, none
    dropped, then the exit."""
    pid = start("seq 1 1000000")
    r = client.get("/api/run/output/stream", query_string={"proc_id": pid}, buffered=False)
    body = b"".join(r.response)
    r.close()
    want = b"".join(b'event: stdout\ndata: {"type": "stdout", "text": "%d\\n"}\n\n' % i
                    for i in range(1, 1_000_001))
    assert body == want + b'event: exit\ndata: {"exit_code": 0}\n\n'


def chunks_of(client, proc_id, since=None):
    query = {"proc_id": proc_id} if since is None else {"proc_id": proc_id, "since": since}
    r = client.get("/api/run/output/stream", query_string=query, buffered=False)
    chunks = [chunk.decode() for chunk in r.response]
    r.close()
    return chunks


def numbered(count, width=40):
    return [{"type": "stdout", "text": f"{i:0{width}d}\n"} for i in range(count)]


def test_everything_ready_goes_out_in_one_write(client, fake_entries):
    # 5,000 lines ready at once (about 340 KB of frames): one write, the exit with it.
    items = numbered(5000)
    fake_entries("fake-ready", {"running": False, "exit_code": 0}, items)
    chunks = chunks_of(client, "fake-ready")
    assert len(chunks) == 1
    frames = parse_frames(chunks[0])
    assert [d for _, d in frames[:-1]] == items and frames[-1] == ("exit", {"exit_code": 0})


def test_one_write_holds_at_most_the_chunk_budget(client, run, monkeypatch, fake_entries):
    monkeypatch.setattr(run, "_STREAM_CHUNK_BYTES", 4096, raising=False)
    items = numbered(500) + [{"type": "stdout", "text": "y" * 10_000}] + numbered(5)
    fake_entries("fake-budget", {"running": False, "exit_code": 0}, items)
    chunks = chunks_of(client, "fake-budget")
    # Frames are whole in each write; a frame larger than the budget goes alone.
    assert all(c.endswith("\n\n") for c in chunks)
    assert all(len(c) <= 4096 or len(parse_frames(c)) == 1 for c in chunks)
    assert len(chunks) > 10
    frames = parse_frames("".join(chunks))
    assert [d for _, d in frames[:-1]] == items


def test_reader_behind_the_kept_output_is_told_and_positions_stay(client, run, monkeypatch,
                                                                 fake_entries):
    """The host sheds output while a reader lags: the stream says how many
    items it missed and goes on with the kept ones; the poll counts the same
    absolute positions."""
    log = utils.OutputLog(limit=2048)
    log.extend({"type": "stdout", "text": f"{i}\n"} for i in range(3))
    fake_entries("fake-lag", {"running": True, "exit_code": 0}, log)
    ended = threading.Event()
    monkeypatch.setattr(run, "_verify_process_state",
                        lambda proc_id: not ended.is_set() if proc_id == "fake-lag" else False)
    monkeypatch.setattr(run, "_STREAM_FIRST_WAIT", 0)
    r = client.get("/api/run/output/stream", query_string={"proc_id": "fake-lag"}, buffered=False)
    body = iter(r.response)
    assert parse_frames(next(body).decode()) == [("stdout", {"type": "stdout", "text": f"{i}\n"})
                                                 for i in range(3)]
    log.extend({"type": "stdout", "text": f"{i}\n"} for i in range(3, 1000))
    ended.set()
    rest = parse_frames(b"".join(body).decode())
    r.close()
    first = log.first
    assert 3 < first < 1000
    assert rest[0] == ("dropped", {"dropped": first - 3})
    assert [d["text"] for _, d in rest[1:-1]] == [f"{i}\n" for i in range(first, 1000)]
    assert rest[-1] == ("exit", {"exit_code": 0})
    polled = client.get("/api/run/output",
                        query_string={"proc_id": "fake-lag", "since": 3}).get_json()
    assert polled["dropped"] == first - 3 and polled["since"] == 1000
    assert polled["outputs"][0]["text"] == f"{first}\n"


@pytest.mark.parametrize("wake_up", [True, False])
def test_stream_waiting_while_the_server_exits_ends_quietly(tmp_path, wake_up):
    """A stream that waits for output while the interpreter finalizes (here
    an object whose clean-up outlasts the wait) is ended by the interpreter
    without taking the server down with a crash."""
    import subprocess
    import sys
    import textwrap

    from tests.support import HOST_DIR

    code = textwrap.dedent(f"""
        import os, sys, threading, time
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        import quillon_server
        import routes.run as run
        if not {wake_up!r}:
            utils.output_changed = None
        app = quillon_server.create_app()
        pid = utils.run_process("sleep 30")
        with app.test_request_context("/api/run/output/stream", query_string={{"proc_id": pid}}):
            response = run.stream_output()
        body = iter(response.response)
        threading.Thread(target=lambda: list(body), daemon=True).start()
        time.sleep(0.3)

        class SlowToGo:
            def __del__(self, write=os.write, sleep=time.sleep, kill=os.killpg,
                        group=utils._popen[pid].pid):
                sleep(0.4)  # the interpreter finalizes meanwhile, the stream's wait ends
                write(1, b"cleaned up\\n")
                kill(group, 9)

        utils.slow_to_go = SlowToGo()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "cleaned up\n"


def test_a_client_that_half_closes_then_closes_frees_a_silent_stream(tmp_path):
    with _served_program(tmp_path, "sleep 30") as (server, held):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(f"GET /api/run/output/stream?proc_id={held['proc_id']} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1\r\n\r\n".encode())
        sock.shutdown(socket.SHUT_WR)
        got = b""
        while got.count(b": keep-alive\n\n\r\n") < 1:  # read all, the probe too
            chunk = sock.recv(65536)
            assert chunk, got
            got += chunk
        served = server_socket(server.proc.pid, server.port, sock.getsockname()[1])
        assert served is not None
        sock.close()  # nothing unread: no reset goes out
        assert wait_for(lambda: not holds_socket(server.proc.pid, served), timeout=5), \
            "the server kept the stream of a client that had gone"
