"""Cross-site and DNS-rebinding requests are refused with 403 before any
route runs: by every blueprint of ours (so a real host that imports the
modules is protected) and by the host stand-in for its own routes."""
import http.client
import json
import os
import queue
import subprocess
import sys
import threading
import time

import flask
import pytest

import routes.git
import routes.run
import utils
from tests.support import free_port

FOREIGN_HOST = "Request refused: the Host header does not name this server"
FOREIGN_ORIGIN = "Request refused: requests from other sites are not accepted"


@pytest.fixture
def bare_client(workspace):
    """A Flask app of someone else's: our blueprints only, no host hook."""
    app = flask.Flask("someone-elses-host")
    app.register_blueprint(routes.run.bp)
    app.register_blueprint(routes.git.bp)
    return app.test_client()


@pytest.mark.parametrize("headers, status, error", [
    ({}, 200, None),
    ({"Host": "localhost:12345"}, 200, None),
    ({"Host": "127.0.0.1:12345"}, 200, None),
    ({"Host": "localhost", "Origin": "http://localhost"}, 200, None),
    ({"Host": "rebind.attacker.example:12345"}, 403, FOREIGN_HOST),
    ({"Host": "localhost.attacker.example"}, 403, FOREIGN_HOST),
    ({"Origin": "http://evil.example"}, 403, FOREIGN_ORIGIN),
    ({"Origin": "null"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Origin": "http://localhost:1"}, 403, FOREIGN_ORIGIN),
    # A plain cross-site GET (an image, a link) carries no Origin, but a
    # browser marks it and names the page it came from.
    ({"Sec-Fetch-Site": "cross-site"}, 403, FOREIGN_ORIGIN),
    ({"Sec-Fetch-Site": "Cross-Site"}, 403, FOREIGN_ORIGIN),
    # A page on another port of localhost: same-site to the browser, with
    # neither Origin nor Referer on a plain GET.
    ({"Sec-Fetch-Site": "same-site"}, 403, FOREIGN_ORIGIN),
    ({"Referer": "http://evil.example/page.html"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Referer": "http://localhost:1/"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Referer": "https://localhost:12345/"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Referer": "http://localhost:12345.evil.example/"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Referer": "not a url"}, 403, FOREIGN_ORIGIN),
    ({"Host": "localhost:12345", "Sec-Fetch-Site": "same-origin",
      "Referer": "http://evil.example/"}, 403, FOREIGN_ORIGIN),
    # The front end's own requests, and a URL typed or bookmarked.
    ({"Host": "localhost:12345", "Sec-Fetch-Site": "same-origin",
      "Referer": "http://localhost:12345/index.html?x=1"}, 200, None),
    ({"Host": "localhost:12345", "Referer": "http://LOCALHOST:12345"}, 200, None),
    ({"Host": "localhost:12345", "Referer": "http://localhost:12345#top"}, 200, None),
    ({"Sec-Fetch-Site": "none"}, 200, None),
    ({"Sec-Fetch-Site": "same-origin"}, 200, None),
])
def test_every_blueprint_checks_host_and_origin(bare_client, headers, status, error):
    for method, url in (("get", "/api/run/processes"), ("get", "/api/git/merge-state")):
        r = getattr(bare_client, method)(url, headers=headers)
        assert r.status_code == status, (url, r.get_json())
        if error:
            assert r.get_json() == {"error": error}


def test_refused_request_runs_nothing(bare_client, workspace):
    before = set(utils.running_processes)
    r = bare_client.post("/api/run/shell", json={"command": "touch pwned"},
                         headers={"Origin": "http://evil.example"})
    assert (r.status_code, r.get_json()) == (403, {"error": FOREIGN_ORIGIN})
    assert set(utils.running_processes) == before
    assert not (workspace / "pwned").exists()


def test_cross_site_get_runs_nothing(bare_client, workspace):
    # An <img src> on another site: no Origin, but the browser's marks.
    from tests.repo_helpers import make_repo
    repo = make_repo(workspace / "proj")
    (repo / "README.md").write_text("edited\n")
    for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Referer": "http://evil.example/"}):
        r = bare_client.get("/api/git/status", query_string={"path": "proj"}, headers=headers)
        assert (r.status_code, r.get_json()) == (403, {"error": FOREIGN_ORIGIN})


def test_host_stand_in_refuses_for_its_own_routes(client):
    assert client.get("/").status_code == 200
    r = client.get("/", headers={"Host": "rebind.attacker.example"})
    assert (r.status_code, r.get_json()) == (403, {"error": FOREIGN_HOST})
    for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                    {"Sec-Fetch-Site": "same-site"}, {"Referer": "http://evil.example/"}):
        r = client.get("/", headers=headers)
        assert (r.status_code, r.get_json()) == (403, {"error": FOREIGN_ORIGIN}), headers
    own = {"Host": "localhost", "Sec-Fetch-Site": "same-origin", "Referer": "http://localhost/"}
    assert client.get("/", headers=own).status_code == 200


def test_real_server_refuses_foreign_host_and_origin(tmp_path):
    port = free_port()
    env = dict(os.environ, HOME=str(tmp_path), QUILLON_PORT=str(port), QUILLON_HOST="127.0.0.1",
               QUILLON_WORKSPACE=str(tmp_path / "ws"), GIT_CONFIG_GLOBAL=str(tmp_path / "gitconfig"))
    proc = subprocess.Popen([sys.executable, os.path.join(utils.SERVER_DIR, "run_server.py")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()

    def ask(headers, method="GET", url="/api/run/processes", body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            conn.request(method, url, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()

    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if lines.get(timeout=1).startswith("Quillon server ready on "):
                    break
            except queue.Empty:
                assert proc.poll() is None, "server exited early"
        own = f"127.0.0.1:{port}"
        assert ask({"Host": own})[0] == 200
        assert ask({"Host": own, "Origin": f"http://{own}"})[0] == 200
        assert ask({"Host": f"rebind.attacker.example:{port}"}) == (403, {"error": FOREIGN_HOST})
        # A plain cross-site form post: refused before the command runs.
        assert ask({"Host": own, "Origin": "http://evil.example",
                    "Content-Type": "text/plain"}, "POST", "/api/run/shell",
                   '{"command": "touch pwned"}') == (403, {"error": FOREIGN_ORIGIN})
        assert not (tmp_path / "ws" / "pwned").exists()
        assert ask({"Host": own, "Sec-Fetch-Site": "cross-site"}) == (403, {"error": FOREIGN_ORIGIN})
        assert ask({"Host": own, "Referer": "http://evil.example/"}) == (403, {"error": FOREIGN_ORIGIN})
        assert ask({"Host": own, "Sec-Fetch-Site": "same-origin", "Referer": f"http://{own}/"})[0] == 200
    finally:
        proc.terminate()
        proc.wait(timeout=10)
