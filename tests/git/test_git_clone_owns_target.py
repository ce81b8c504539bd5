"""A clone owns the folder it makes until it ends: git removes that folder
when the clone fails, so a write there meanwhile (init, add, commit) waits
for the clone, or is answered busy, and nothing a route answered 200 for is
lost."""
import socket
import threading

import pytest

from tests.repo_helpers import git

BUSY = {"error": "The repository is busy with another change; try again in a moment"}


class StallingRemote:
    """An HTTP server on 127.0.0.1 that takes git's first request, says
    nothing until `drop()`, then closes the connection."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.asked = threading.Event()
        self._dropped = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}/r.git"

    def _serve(self):
        self._listener.settimeout(30)
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with conn:
            conn.recv(65536)
            self.asked.set()
            self._dropped.wait(30)

    def drop(self):
        self._dropped.set()
        self._thread.join(timeout=30)
        self._listener.close()


@pytest.fixture
def stalled_clone(app, workspace):
    """A clone of a stalling remote into workspace/dl, under way: git has
    made the folder and waits for the remote. Gives (replies, drop)."""
    remote = StallingRemote()
    replies = []

    def run():
        r = app.test_client().post("/api/git/clone", json={"url": remote.url, "path": "dl"})
        replies.append((r.status_code, r.get_json()))

    thread = threading.Thread(target=run)
    thread.start()
    assert remote.asked.wait(30)
    assert (workspace / "dl" / ".git").is_dir()

    def drop():
        remote.drop()
        thread.join(timeout=60)
        assert replies and replies[0][0] == 500, replies

    yield replies, drop
    remote.drop()
    thread.join(timeout=60)


def post(client, route, body, path="dl"):
    r = client.post(f"/api/git/{route}", query_string={"path": path}, json=body)
    return r.status_code, r.get_json()


def test_writes_into_a_cloning_folder_are_busy_and_nothing_is_lost(client, workspace, stalled_clone, gitmod,
                                                                   monkeypatch):
    replies, drop = stalled_clone
    monkeypatch.setattr(gitmod, "GIT_WRITE_WAIT", 0.1)
    (workspace / "dl" / "mine.txt").write_text("mine\n")
    assert post(client, "init", {}) == (409, BUSY)
    assert post(client, "add", {"paths": ["mine.txt"]}) == (409, BUSY)
    assert post(client, "commit", {"message": "mine"}) == (409, BUSY)
    # A folder below the target, and a second clone into it, wait as well.
    assert post(client, "init", {}, path="dl/sub") == (409, BUSY)
    r = client.post("/api/git/clone", json={"url": "https://127.0.0.1:9/x.git", "path": "dl/sub"})
    assert (r.status_code, r.get_json()) == (409, BUSY)
    # Reads never wait.
    assert client.get("/api/git/status", query_string={"path": "dl"}).status_code == 200
    drop()
    assert not (workspace / "dl").exists()


def test_a_write_waiting_for_a_clone_runs_after_it_and_keeps_its_work(app, client, workspace, stalled_clone,
                                                                     gitmod, monkeypatch):
    replies, drop = stalled_clone
    monkeypatch.setattr(gitmod, "GIT_WRITE_WAIT", 30)
    waiting = []
    waiter = threading.Thread(target=lambda: waiting.append(
        app.test_client().post("/api/git/init", query_string={"path": "dl"}, json={})))
    waiter.start()
    threading.Event().wait(0.2)
    assert waiting == []  # still waiting for the clone
    drop()
    waiter.join(timeout=30)
    assert waiting and waiting[0].status_code == 200, waiting[0].get_json()
    (workspace / "dl" / "mine.txt").write_text("mine\n")
    assert post(client, "add", {"paths": ["mine.txt"]}) == (200, {"ok": True, "stderr": ""})
    code, body = post(client, "commit", {"message": "mine"})
    assert code == 200 and body["ok"] is True
    assert git(workspace / "dl", "log", "--format=%s") == "mine\n"
    assert (workspace / "dl" / "mine.txt").read_text() == "mine\n"
