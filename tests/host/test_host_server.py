import contextlib
import os
import queue
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

import quillon_server
import routes
import utils
from tests.support import free_port

SHADOWED = ("routes.git", "routes.run", "routes.venv")


def test_index_is_served():
    app = quillon_server.create_app()
    resp = app.test_client().get("/")
    assert resp.status_code == 200
    assert b"Quillon API server is running" in resp.data


def test_json_replies_keep_member_order():
    app = quillon_server.create_app()
    with app.app_context():
        assert app.json.dumps({"b": 1, "a": 2}) == '{"b": 1, "a": 2}'


@pytest.fixture
def fake_deliverables(tmp_path, monkeypatch):
    """Shadow some route modules with stand-ins from a temp folder."""
    pkg = tmp_path / "fake_routes"
    pkg.mkdir()
    (pkg / "git.py").write_text(
        "from flask import Blueprint, jsonify\n"
        "bp = Blueprint('git', __name__)\n"
        "@bp.route('/api/git/status', methods=['GET'])\n"
        "def git_status():\n"
        "    return jsonify({'fake': True})\n")
    (pkg / "run.py").write_text("raise RuntimeError('run module is broken')\n")
    (pkg / "venv.py").write_text("VALUE = 1\n")
    monkeypatch.setattr(routes, "__path__", [str(pkg)] + list(routes.__path__))
    saved = {name: sys.modules.pop(name) for name in SHADOWED if name in sys.modules}
    # Importing a stand-in also binds it as the package attribute, which
    # `import routes.git as m` reads before sys.modules: put both back.
    for name in SHADOWED:
        monkeypatch.delattr(routes, name.rpartition(".")[2], raising=False)
    yield
    for name in SHADOWED:
        sys.modules.pop(name, None)
    sys.modules.update(saved)


def test_broken_deliverable_is_logged_and_others_still_load(fake_deliverables):
    # Counted by appends, not by length: the buffer keeps only its newest
    # entries, so once full its length no longer grows.
    start = utils._log_appended
    app = quillon_server.create_app()
    client = app.test_client()
    assert client.get("/api/git/status").get_json() == {"fake": True}
    assert client.get("/").status_code == 200
    added = utils._log_appended - start
    logged = " ".join(e["text"] for e in list(utils._log_buffer)[-added:]) if added else ""
    assert "routes.run" in logged and "run module is broken" in logged
    assert "routes.venv" in logged  # present but without a blueprint


@pytest.mark.parametrize("host, shown", [(None, "127.0.0.1"), ("::1", "[::1]")])
def test_run_server_announces_and_serves(tmp_path, host, shown):
    port = free_port()
    env = dict(os.environ, HOME=str(tmp_path), QUILLON_PORT=str(port),
               QUILLON_WORKSPACE=str(tmp_path / "ws"), GIT_CONFIG_GLOBAL=str(tmp_path / "gitconfig"))
    env.pop("QUILLON_HOST", None)
    if host:
        env["QUILLON_HOST"] = host
    proc = subprocess.Popen([sys.executable, os.path.join(utils.SERVER_DIR, "run_server.py")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    try:
        ready, deadline = None, time.monotonic() + 60
        while ready is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=1)
            except queue.Empty:
                assert proc.poll() is None, "server exited early"
                continue
            if line.startswith("Quillon server ready on "):
                ready = line.strip()
        assert ready == f"Quillon server ready on http://{shown}:{port}"
        with urllib.request.urlopen(f"http://{shown}:{port}/", timeout=10) as resp:
            assert resp.status == 200 and b"Quillon" in resp.read()
        # Without the messaging SDK: one line says the bridge is off and how
        # to turn it on, once the start-up work ran.
        said = []
        while not any("messaging bridge" in line for line in said) and time.monotonic() < deadline:
            try:
                said.append(lines.get(timeout=1))
            except queue.Empty:
                continue
        bridge = [line.strip() for line in said if "mirel" in line.lower() or "bridge" in line]
        assert bridge == [quillon_server.BRIDGE_OFF], said
    finally:
        proc.terminate()
        proc.wait(timeout=10)


@pytest.mark.parametrize("method, path, status, error", [
    ("GET", "/api/no/such/route", 404, "Not found: /api/no/such/route"),
    ("POST", "/api/health", 405, "Method POST not allowed for /api/health: use GET"),
    ("GET", "/api/server/restart", 405, "Method GET not allowed for /api/server/restart: use POST"),
])
def test_the_api_answers_unknown_paths_and_methods_in_json(client, method, path, status, error):
    r = client.open(path, method=method)
    assert (r.status_code, r.get_json()) == (status, {"error": error})
    if status == 405:
        assert "GET" in r.headers["Allow"] or "POST" in r.headers["Allow"]


def test_other_paths_keep_the_frameworks_pages(client):
    r = client.get("/no-such-page.html")
    assert r.status_code == 404 and r.mimetype == "text/html"


def test_the_port_check_reads_the_host_as_the_listener_does(monkeypatch):
    # A name that resolves to ::1 first (localhost on many systems) is
    # listened on at 127.0.0.1 (werkzeug takes IPv4 for a name without a
    # colon): the port is busy there, whatever ::1's says.
    import socket
    real = socket.getaddrinfo

    def resolve(host, port, family=0, *args, **kwargs):
        if host == "localhost" and family in (0, socket.AF_UNSPEC, socket.AF_INET6):
            return [(socket.AF_INET6, socket.SOCK_STREAM, 6, "", ("::1", port, 0, 0))] + [
                a for a in real("127.0.0.1", port, socket.AF_INET, *args, **kwargs)]
        return real("127.0.0.1" if host == "localhost" else host, port, family, *args, **kwargs)

    monkeypatch.setattr(socket, "getaddrinfo", resolve)
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        assert quillon_server._port_free("localhost", port) is False
        assert quillon_server._port_free("127.0.0.1", port) is False
    assert quillon_server._port_free("localhost", port) is True




@contextlib.contextmanager
def werkzeug_logging():
    """The werkzeug logger as werkzeug sets it up at its first line (level
    INFO, no handler yet) and no handler above it (pytest's capture is set
    aside meanwhile); all as it was afterwards."""
    import logging

    from werkzeug import _internal

    root, logger = logging.getLogger(), logging.getLogger("werkzeug")
    saved = root.handlers, logger.handlers, logger.level, logger.filters, _internal._logger
    root.handlers, logger.handlers, logger.filters = [], [], []
    _internal._logger = None  # werkzeug has not written its first line yet
    logger.setLevel(logging.INFO)  # setLevel: the logger's cache is cleared too
    try:
        yield logger
    finally:
        root.handlers, logger.handlers, logger.filters, _internal._logger = saved[0], saved[1], saved[3], saved[4]
        logger.setLevel(saved[2])


def _handler(path):
    handler = object.__new__(quillon_server._request_handler())
    handler.client_address = ("127.0.0.1", 5555)
    handler.requestline = "GARBAGE \x01 line"
    if path is not None:
        handler.command, handler.path, handler.request_version = "GET", path, "HTTP/1.1"
    handler.log_date_time_string = lambda: "14/Dec/2026 03:04:05"
    return handler


@pytest.mark.parametrize("path, code, size", [
    ("/api/git/status?path=proj", 200, 512), ("/", 200, "-"), ("/api/x?", 404, 10),
    ("/api/x?a=%C3%A9&b=%2F", 400, 5), ("/p%ZZ#frag", 500, "-"), ("//evil.example/x", 304, "-"),
    ("/a\\b", 301, 0), ("/ünï", 101, "-"), ("/x\x1b[2J", 413, 3), ("http://h:80/abs?q=1", 204, "-"),
    (None, 400, "-"),
])
def test_the_access_line_is_werkzeugs_own(monkeypatch, path, code, size):
    import io
    import logging

    from werkzeug.serving import WSGIRequestHandler

    handler = _handler(path)
    ours, theirs = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", ours)
    with werkzeug_logging() as logger:
        handler.log_request(code, size)
        logger.handlers = [logging.StreamHandler(theirs)]
        WSGIRequestHandler.log_request(handler, code, size)
    assert ours.getvalue() == theirs.getvalue() and ours.getvalue().count("\n") == 1


def test_the_access_line_is_left_to_werkzeug_once_its_logger_is_set_otherwise(monkeypatch):
    import io
    import logging

    handler = _handler("/x")
    ours, theirs = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", ours)
    with werkzeug_logging() as logger:
        logger.setLevel(logging.WARNING)  # an owner who silenced it
        handler.log_request(200, 5)
        logger.setLevel(logging.INFO)
        logger.handlers = [logging.StreamHandler(theirs)]  # an owner's handler
        handler.log_request(200, 5)
    assert ours.getvalue() == "" and theirs.getvalue().endswith('] "GET /x HTTP/1.1" 200 5\n')


def _owner_removed_werkzeugs_handler(logger):
    from werkzeug import _internal

    _internal._log("info", "werkzeug's first line")  # werkzeug adds its handler
    logger.handlers = []


@pytest.mark.parametrize("set_up", [
    lambda logger: logger.addFilter(lambda record: "/api/health" not in record.getMessage()),
    _owner_removed_werkzeugs_handler,
], ids=["filter-before-the-first-line", "handler-removed"])
def test_an_access_line_werkzeug_would_not_write_is_not_written(monkeypatch, set_up):
    import io

    from werkzeug.serving import WSGIRequestHandler

    handler = _handler("/api/health")
    before, ours, theirs = io.StringIO(), io.StringIO(), io.StringIO()
    with werkzeug_logging() as logger:
        monkeypatch.setattr(sys, "stderr", before)
        set_up(logger)
        monkeypatch.setattr(sys, "stderr", ours)
        handler.log_request(200, 5)
        monkeypatch.setattr(sys, "stderr", theirs)
        WSGIRequestHandler.log_request(handler, 200, 5)
    assert ours.getvalue() == theirs.getvalue() == ""


@pytest.mark.parametrize("now", [1765681445.7, 1765681446.0, 1765681446.2])
def test_the_clock_texts_are_http_servers_own(monkeypatch, now):
    from http.server import BaseHTTPRequestHandler

    handler = object.__new__(quillon_server._request_handler())
    monkeypatch.setattr(time, "time", lambda: now)
    ours = handler.date_time_string(), handler.log_date_time_string()
    assert ours == (BaseHTTPRequestHandler.date_time_string(handler),
                    BaseHTTPRequestHandler.log_date_time_string(handler))
    assert handler.date_time_string(0) == "Thu, 01 Jan 1970 00:00:00 GMT"
