"""POST /api/server/logs (the tail) and GET /api/server/logs/stream (the
live log): file and host-log sources, selection, redaction, and the stream's
handling of appended, partial, truncated and rotated writes."""
import json
import os
import queue
import threading
import time

import pytest

import utils

TOKEN = "ghp_" + "Z" * 36


@pytest.fixture
def memory_log(console, monkeypatch):
    """A private in-memory host log for the tail."""
    entries = []
    monkeypatch.setattr(console, "_log_buffer", entries)
    return entries


def tail(client, body=None, **kwargs):
    if body is None and not kwargs:
        reply = client.post("/api/server/logs")
    else:
        reply = client.post("/api/server/logs", data=json.dumps(body if body is not None else kwargs),
                            content_type="application/json")
    return reply.status_code, reply.get_json()


# ------------------------------------------------------------------ log tail

@pytest.mark.parametrize("count, lines", [
    (2, ["4", "5"]), (0, ["1", "2", "3", "4", "5"]), (7, ["1", "2", "3", "4", "5"]),
    (-2, ["3", "4", "5"]), (True, ["5"]), (False, ["1", "2", "3", "4", "5"]), (2**70, ["1", "2", "3", "4", "5"]),
])
def test_tail_selects_from_the_file(client, log_dir, count, lines):
    (log_dir / "server.log").write_text("1\n2\n3\n4\n5\n")
    assert tail(client, count=count) == (200, {"lines": lines, "source": "file", "total": 5})


def test_tail_default_count_and_no_body(client, log_dir):
    (log_dir / "server.log").write_text("".join(f"line {i}\n" for i in range(150)))
    status, data = tail(client)
    assert status == 200 and data["total"] == 150
    assert data["lines"] == [f"line {i}" for i in range(50, 150)]


def test_tail_keeps_blank_lines_and_blanks_and_masks_secrets(client, log_dir):
    (log_dir / "server.log").write_bytes(
        b"push https://user:" + TOKEN.encode() + b"@github.com/o/r\r\n\n  word \t\n\xff caf\xc3\xa9\n")
    assert tail(client, count=0) == (200, {
        "lines": ["push https://***@github.com/o/r", "", "  word \t", " café"],
        "source": "file", "total": 4})


def test_tail_empty_file(client, log_dir):
    (log_dir / "server.log").write_text("")
    assert tail(client, count=3) == (200, {"lines": [], "source": "file", "total": 0})


def test_tail_without_a_file_reports_the_host_logs_size(client, log_dir, memory_log):
    memory_log.extend([{"time": "t", "text": "a"}, {"time": "t", "text": "b"}])
    assert tail(client, count=1) == (200, {"lines": [], "source": "memory", "total": 2})


def test_tail_of_an_unreadable_log_falls_back_to_the_host_log(client, log_dir, memory_log):
    (log_dir / "server.log").mkdir()
    memory_log.extend([{"time": "12:00", "text": "one"}, {"time": 7, "text": f"token {TOKEN}"},
                       {"time": "12:02", "text": "three"}])
    assert tail(client, count=2) == (200, {"lines": ["7 token ghp_***", "12:02 three"],
                                           "source": "memory", "total": 3})


def test_a_lone_surrogate_in_the_host_log_is_kept_and_the_secret_masked(client, log_dir, memory_log):
    (log_dir / "server.log").mkdir()
    memory_log.append({"time": "t", "text": f"bad \udcff {TOKEN} \ud800"})
    assert tail(client, count=1) == (200, {"lines": ["t bad \udcff ghp_*** \ud800"],
                                           "source": "memory", "total": 1})


def test_tail_of_a_fifo_does_not_hang(client, log_dir, memory_log):
    os.mkfifo(log_dir / "server.log")
    memory_log.append({"time": "t", "text": "x"})
    assert tail(client, count=5) == (200, {"lines": ["t x"], "source": "memory", "total": 1})


def test_tail_host_log_entry_without_text_is_the_hosts_error_reply(client, log_dir, memory_log):
    (log_dir / "server.log").mkdir()
    memory_log.append({"time": "t"})
    status, data = tail(client, count=5)
    assert status == 500 and data == {"error": "'text'"}


@pytest.mark.parametrize("body", [{"count": "2"}, {"count": 1.5}, {"count": None}, {"count": [1]}])
def test_tail_count_must_be_an_integer(client, log_dir, body):
    (log_dir / "server.log").write_text("1\n")
    assert tail(client, body) == (400, {"error": "count must be an integer"})


@pytest.mark.parametrize("body, status", [([], 200), ("", 200), (0, 200), ([5], 400), ("x", 400)])
def test_tail_empty_body_of_any_type_means_the_default(client, log_dir, body, status):
    (log_dir / "server.log").write_text("".join(f"{i}\n" for i in range(120)))
    code, data = tail(client, body)
    assert code == status
    if status == 200:
        assert data["lines"] == [str(i) for i in range(20, 120)]
    else:
        assert data == {"error": "Request body must be a JSON object"}


def test_tail_of_a_log_past_its_budget_is_bounded(client, log_dir):
    # A 200 MB log (sparse: its start holds no line end) and a 64 MiB log
    # without any line end: the newest budget of bytes is read, the reply
    # holds at most that many bytes of lines and no line over 64 KiB.
    log = log_dir / "server.log"
    with open(log, "wb") as fh:
        fh.truncate(200 << 20)
        fh.seek(0, os.SEEK_END)
        fh.write(b"".join(b"line %d\n" % i for i in range(50_000)))
    budget = utils.SERVER_LOG_BYTES_LIMIT
    size = log.stat().st_size
    for count in (0, 1000):
        reply = client.post("/api/server/logs", json={"count": count})
        data = reply.get_json()
        assert reply.status_code == 200 and len(reply.data) < budget + 4096
        assert data["lines"][-1] == "line 49999"
        assert data["source"] == "file" and data["total"] < 50_100
        assert data["dropped_bytes"] + sum(len(line) + 1 for line in data["lines"]) <= size
    assert len(data["lines"]) == 1000 and "dropped" not in data
    assert tail(client, count=0)[1]["dropped"] > 0  # the page left out the oldest lines asked for

    with open(log, "wb") as fh:
        fh.truncate(64 << 20)
    for count in (0, 1000):
        reply = client.post("/api/server/logs", json={"count": count})
        data = reply.get_json()
        assert reply.status_code == 200 and len(reply.data) < budget + 4096
        assert data["lines"] and all(len(line) <= 65536 for line in data["lines"])
        assert data["dropped_bytes"] >= (63 << 20)


def test_tail_of_a_log_within_its_budget_says_nothing_was_left_out(client, log_dir):
    (log_dir / "server.log").write_text("".join(f"entry {i}\n" for i in range(5000)))
    assert tail(client, count=2) == (200, {"lines": ["entry 4998", "entry 4999"], "source": "file", "total": 5000})


def test_a_log_its_writer_filled_to_the_budget_is_read_back_whole(client, log_dir, monkeypatch):
    # The most the host's writer leaves in server.log is the budget: the
    # tail reads all of it, and the next write starts a new log.
    monkeypatch.setattr(utils, "CONFIG_DIR", str(log_dir))
    budget = utils.SERVER_LOG_BYTES_LIMIT
    line = b"x" * 1023 + b"\n"
    for _ in range(budget // len(line)):
        assert utils.append_server_log(line)
    log = log_dir / "server.log"
    assert log.stat().st_size == budget and not (log_dir / "server.log.1").exists()
    assert tail(client, count=1) == (200, {"lines": ["x" * 1023], "source": "file", "total": budget // len(line)})
    assert utils.append_server_log(b"next\n")
    assert (log_dir / "server.log.1").stat().st_size == budget
    assert tail(client, count=5) == (200, {"lines": ["next"], "source": "file", "total": 1})


# --------------------------------------------------------------- live stream

class Stream:
    """One live-log response, read chunk by chunk on the test's thread (the
    short keep-alive makes every read return within a fraction of a second)."""

    def __init__(self, client):
        self.response = client.get("/api/server/logs/stream", buffered=False)
        self._iter = iter(self.response.response)
        self.opened = next(self._iter)  # the first chunk arrives at once
        self.frames = []
        self.dropped = []  # (frames before it, the event's data)
        self.comments = 0
        self.ended = False

    def next_chunk(self):
        try:
            chunk = next(self._iter)
        except StopIteration:
            self.ended = True
            return None
        self._parse(chunk)
        return chunk

    def read(self, count, timeout=5.0):
        """Reads until `count` more data frames came or `timeout` passed."""
        deadline = time.monotonic() + timeout
        start = len(self.frames)
        while len(self.frames) - start < count and time.monotonic() < deadline:
            if self.next_chunk() is None:
                break
        return self.frames[start:]

    def _parse(self, chunk):
        text = chunk.decode() if isinstance(chunk, bytes) else chunk
        assert text.isascii()
        for block in text.split("\n\n"):
            if not block:
                continue
            if block.startswith(":"):
                self.comments += 1
                continue
            if block.startswith("event: dropped\ndata: "):
                self.dropped.append((len(self.frames), json.loads(block.split("\n", 1)[1][len("data: "):])))
                continue
            assert block.startswith("data: ") and "\n" not in block, block
            self.frames.append((block[len("data: "):], json.loads(block[len("data: "):])))

    def close(self):
        self.response.close()


@pytest.fixture
def stream_timers(console, monkeypatch):
    monkeypatch.setattr(console, "_LOG_STREAM_POLL", 0.05)
    monkeypatch.setattr(console, "_LOG_STREAM_KEEPALIVE", 0.2)


@pytest.fixture
def open_stream(client, log_dir, stream_timers):
    streams = []

    def opener():
        s = Stream(client)
        streams.append(s)
        return s

    yield opener
    for s in streams:
        s.close()


def texts(events):
    return [event["text"] for _, event in events]


def append(path, data):
    with open(path, "ab") as fh:
        fh.write(data)


def test_stream_headers_and_opening_comment(client, log_dir, stream_timers):
    s = Stream(client)
    try:
        assert s.response.mimetype == "text/event-stream"
        assert s.response.headers["Cache-Control"] == "no-cache"
        assert s.response.headers["X-Accel-Buffering"] == "no"
        assert s.opened == b": keep-alive\n\n"
    finally:
        s.close()


def test_stream_sends_only_new_lines_once_each(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_text("old line\n")
    s = open_stream()
    append(log, b"first\n  \n  padded  \n")
    events = s.read(2)
    assert texts(events) == ["first", "padded"]
    raw, event = events[0]
    assert list(event) == ["type", "text", "time"] and event["type"] == "log"
    assert raw.startswith('{"type": "log", "text": "first", "time": "')
    assert event["time"].endswith("+00:00")
    append(log, b"second\n")
    assert texts(s.read(1)) == ["second"]
    assert s.read(1, timeout=0.4) == []  # nothing again


def test_stream_holds_a_partial_line_and_a_split_character(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_bytes(b"")
    s = open_stream()
    append(log, b"half a li")
    assert s.read(1, timeout=0.4) == []
    append(log, b"ne caf\xc3")
    assert s.read(1, timeout=0.4) == []
    append(log, b"\xa9 \xe2\x82\xac\n")
    events = s.read(1)
    assert texts(events) == ["half a line café €"]
    assert "\\u00e9 \\u20ac" in events[0][0]


def test_stream_starts_over_after_truncation(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_text("a long line that was there before the stream\n" * 3)
    s = open_stream()
    log.write_text("short\n")  # truncated and rewritten, now smaller than before
    assert texts(s.read(1)) == ["short"]
    append(log, b"next\n")
    assert texts(s.read(1)) == ["next"]


def test_stream_follows_a_rotated_log(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_text("before\n")
    s = open_stream()
    append(log, b"last of the old file\n")
    os.rename(log, log_dir / "server.log.1")
    log.write_text("first of the new file\n")
    assert texts(s.read(2)) == ["last of the old file", "first of the new file"]


def test_stream_reads_a_log_created_later_from_its_start(open_stream, log_dir):
    s = open_stream()
    (log_dir / "server.log").write_text("one\ntwo\n")
    assert texts(s.read(2)) == ["one", "two"]


def test_stream_masks_secrets(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_text("")
    s = open_stream()
    append(log, f"clone https://x:{TOKEN}@github.com/o/r with {TOKEN}\n".encode())
    assert texts(s.read(1)) == ["clone https://***@github.com/o/r with ghp_***"]


def test_stream_delivers_host_log_entries_with_their_own_time(open_stream, console):
    s = open_stream()
    for text in ("alpha", "beta", f"token {TOKEN}"):
        utils.log_write(text)
    events = s.read(3)
    assert texts(events) == ["alpha", "beta", "token ghp_***"]
    assert all(len(event["time"]) == 19 and "T" not in event["time"] for _, event in events)


def test_stream_host_log_keeps_working_after_the_host_trims_it(open_stream):
    # The host keeps its last 1000 entries; a full buffer must not stop the stream.
    for i in range(utils._LOG_MAX + 5):
        utils.log_write(f"filler {i}")
    s = open_stream()
    utils.log_write("after the trim")
    assert texts(s.read(1)) == ["after the trim"]


def test_stream_skips_ahead_of_a_burst_past_the_budget_and_says_where(open_stream, log_dir):
    log = log_dir / "server.log"
    log.write_text("")
    s = open_stream()
    count = 3 * utils.SERVER_LOG_BYTES_LIMIT // 13
    data = "".join(f"burst {i:06d}\n" for i in range(count))  # 13 bytes a line
    append(log, data.encode())
    deadline = time.monotonic() + 20
    while (not s.frames or s.frames[-1][1]["text"] != f"burst {count - 1:06d}") and time.monotonic() < deadline:
        assert s.next_chunk() is not None
    got = texts(s.frames)
    assert got[-1] == f"burst {count - 1:06d}"
    # One gap, before the first line sent, naming the bytes left out; what
    # follows is the newest budget of bytes, every line once and in order.
    [(before, event)] = s.dropped
    assert before == 0 and list(event) == ["dropped_bytes"]
    first = int(got[0].split()[1])
    assert got == [f"burst {i:06d}" for i in range(first, count)]
    assert event["dropped_bytes"] == first * 13
    assert (count - first) * 13 <= utils.SERVER_LOG_BYTES_LIMIT


def test_stream_names_host_log_entries_trimmed_before_it_took_them(open_stream, console):
    s = open_stream()
    for i in range(utils._LOG_MAX + 500):
        utils.log_write(f"entry {i}")
    events = s.read(utils._LOG_MAX)
    assert texts(events) == [f"entry {i}" for i in range(500, utils._LOG_MAX + 500)]
    assert s.dropped == [(0, {"dropped": 500})]


def _peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@pytest.mark.parametrize("change", ["append", "link"])
def test_stream_memory_stays_bounded_whatever_the_file_does(tmp_path, change):
    """A real server streaming to a reading client while 10 MB arrive in
    one write (lines that grow six times as JSON), or while the log is
    replaced by a link to a 1 GiB sparse file: its peak memory stays
    within a few MiB of where it was."""
    import http.client

    from tests.support import private_host, wait_for

    server = private_host(tmp_path)
    try:
        log = tmp_path / "home" / ".quillon" / "server.log"
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("GET", "/api/health")
        assert conn.getresponse().status == 200
        conn.close()
        assert wait_for(lambda: log.exists() and "] [host] git " in log.read_text(), timeout=30), server.lines
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("GET", "/api/server/logs/stream")
        resp = conn.getresponse()
        assert resp.read1(100) == b": keep-alive\n\n"
        before = _peak_rss_kib(server.proc.pid)
        if change == "append":
            line = "\x01" * 99 + "\n"
            with open(log, "a") as fh:
                fh.write(line * 100_000 + "the end\n")
        else:
            huge = tmp_path / "huge"
            with open(huge, "wb") as fh:
                fh.truncate(1 << 30)
            os.unlink(log)
            os.symlink(huge, log)
        received, tail_bytes = 0, b""
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            chunk = resp.read1(1 << 20)
            received += len(chunk)
            tail_bytes = (tail_bytes + chunk)[-200:]
            if change == "append" and b'"text": "the end"' in tail_bytes:
                break
        grown = _peak_rss_kib(server.proc.pid) - before
        resp.close()
        conn.close()
        assert received > (1 << 20)
        if change == "append":
            assert b'"text": "the end"' in tail_bytes
        # Under the sanitizers the allocator keeps freed blocks in quarantine:
        # the peak says nothing about what the stream holds there.
        assert os.environ.get("SANITIZER_PRELOAD") or grown < 24 * 1024, f"peak memory grew by {grown} KiB"
    finally:
        server.stop()


def test_stream_wakes_on_host_log_output_without_waiting_for_the_poll(client, log_dir, console, monkeypatch):
    monkeypatch.setattr(console, "_LOG_STREAM_POLL", 5.0)
    monkeypatch.setattr(console, "_LOG_STREAM_KEEPALIVE", 10.0)
    s = Stream(client)
    try:
        timer = threading.Timer(0.3, utils.log_write, args=("wake up",))
        timer.start()
        started = time.monotonic()
        assert texts(s.read(1, timeout=3)) == ["wake up"]
        assert time.monotonic() - started < 2.0
        timer.join()
    finally:
        s.close()


def test_stream_never_holds_the_gil_while_it_waits(client, log_dir, console, monkeypatch):
    monkeypatch.setattr(console, "_LOG_STREAM_POLL", 5.0)
    monkeypatch.setattr(console, "_LOG_STREAM_KEEPALIVE", 1.5)
    for condition in (utils.log_changed, None):  # the host's condition, then the plain wait
        monkeypatch.setattr(utils, "log_changed", condition)
        s = Stream(client)
        reader = threading.Thread(target=s.next_chunk)
        reader.start()
        try:
            time.sleep(0.2)  # the reader is waiting now
            started = time.monotonic()
            spins = 0
            while time.monotonic() - started < 0.3:
                spins += 1
            # A waiter holding the GIL would stall this loop for its whole wait.
            assert time.monotonic() - started < 1.0 and spins > 1000
        finally:
            reader.join(5)
            s.close()
        assert s.comments == 1  # the keep-alive after 1.5 quiet seconds


def test_stream_sends_keep_alive_comments_on_a_quiet_log(open_stream):
    s = open_stream()
    started = time.monotonic()
    assert s.read(1, timeout=0.7) == []
    assert s.comments >= 2
    assert time.monotonic() - started < 2


def test_closing_the_response_ends_the_stream(client, log_dir, stream_timers):
    s = Stream(client)
    s.close()
    assert s.next_chunk() is None and s.ended


@pytest.mark.parametrize("leave", ["reset", "close"])
def test_a_client_that_leaves_a_quiet_log_frees_its_stream_on_a_real_server(tmp_path, leave):
    # The log stays quiet (the next keep-alive is 15 s away), so no failed
    # write tells the server: it looks (and a plain close, which looks like
    # a half-close, is told by the reset that answers one keep-alive).
    import http.client

    from tests.support import holds_socket, private_host, reset_on_close, server_socket, wait_for

    server = private_host(tmp_path)
    try:
        # The start-up work follows the first answer and logs its lines: the
        # log is quiet once they are in.
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("GET", "/api/health")
        assert conn.getresponse().status == 200
        conn.close()
        log = tmp_path / "home" / ".quillon" / "server.log"
        assert wait_for(lambda: log.exists() and "] [host] git " in log.read_text(), timeout=30), server.lines
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        conn.request("GET", "/api/server/logs/stream")
        if leave == "reset":
            reset_on_close(conn.sock)
        client_port = conn.sock.getsockname()[1]
        resp = conn.getresponse()
        assert resp.status == 200 and resp.read1(100) == b": keep-alive\n\n"
        time.sleep(0.3)  # the stream waits for lines
        served = server_socket(server.proc.pid, server.port, client_port)
        assert served is not None
        resp.close()
        conn.close()
        assert wait_for(lambda: not holds_socket(server.proc.pid, served), timeout=1.5), \
            "the server kept the stream of a client that had gone"
    finally:
        server.stop()


def test_a_client_that_half_closes_after_its_request_reads_the_live_log_on(tmp_path):
    # Its sending side shut once the request is sent, the client still
    # reads: the comment that tells a closed client from it is one more
    # keep-alive, and later lines still come.
    import socket

    from tests.support import private_host, wait_for

    server = private_host(tmp_path)
    try:
        assert http_get(server.port, "/api/health") == 200  # the start-up work follows it
        log = tmp_path / "home" / ".quillon" / "server.log"
        assert wait_for(lambda: log.exists() and "] [host] git " in log.read_text(), timeout=30), server.lines
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        try:
            sock.sendall(b"GET /api/server/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sock.shutdown(socket.SHUT_WR)
            got = b""
            while got.count(b": keep-alive\n\n") < 2:  # the opening one, then the look's
                chunk = sock.recv(65536)
                assert chunk, got
                got += chunk
            time.sleep(0.6)  # more looks: the client is not let go
            with open(log, "a") as fh:
                fh.write("a line for the half-closed reader\n")
            while b"a line for the half-closed reader" not in got:
                chunk = sock.recv(65536)
                assert chunk, got
                got += chunk
        finally:
            sock.close()
        assert got.startswith(b"HTTP/1.1 200"), got[:200]
    finally:
        server.stop()


def http_get(port, path):
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


@pytest.mark.parametrize("wake_up", [True, False])
def test_stream_waiting_while_the_server_exits_ends_quietly(tmp_path, wake_up):
    """A live log that waits while the interpreter finalizes (here an object
    whose clean-up outlasts several waits) is ended by the interpreter
    without taking the server down with a crash."""
    import subprocess
    import sys
    import textwrap

    from tests.support import HOST_DIR

    config = tmp_path / "config"
    config.mkdir()
    code = textwrap.dedent(f"""
        import os, sys, threading, time
        sys.path.insert(0, {str(HOST_DIR)!r})
        import utils
        import quillon_server
        import routes.host_console as console
        if not {wake_up!r}:
            utils.log_changed = None
        console.CONFIG_DIR = {str(config)!r}
        console._LOG_STREAM_POLL = 0.05
        app = quillon_server.create_app()
        with app.test_request_context("/api/server/logs/stream"):
            response = console.server_logs_stream()
        body = iter(response.response)
        threading.Thread(target=lambda: list(body), daemon=True).start()
        time.sleep(0.3)

        class SlowToGo:
            def __del__(self, write=os.write, sleep=time.sleep):
                sleep(0.4)  # the interpreter finalizes meanwhile, the stream's waits end
                write(1, b"cleaned up\\n")

        utils.slow_to_go = SlowToGo()
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "cleaned up\n"
