"""One write at a time per repository: git's index and ref locks would
fail a second concurrent write, and concurrent commits would share git's
message file. A write waits for its turn (GIT_WRITE_WAIT seconds) and is
answered 409 when it does not come."""
import threading

import pytest

from tests.repo_helpers import git

BUSY = {"error": "The repository is busy with another change; try again in a moment"}


@pytest.fixture
def held_commit(app, repo, tmp_path):
    """A commit in workspace/proj held inside its pre-commit hook until
    `release()`; its reply is in `replies` once it is done."""
    started, release = tmp_path / "started", tmp_path / "release"
    hook = repo / ".git" / "hooks" / "pre-commit"
    hook.write_text(f'#!/bin/sh\ntouch "{started}"\n'
                    f'i=0; while [ ! -e "{release}" ] && [ $i -lt 400 ]; do sleep 0.025; i=$((i+1)); done\n')
    hook.chmod(0o755)
    (repo / "a.txt").write_text("a\n")
    git(repo, "add", "a.txt")
    replies = []

    def commit():
        r = app.test_client().post("/api/git/commit", query_string={"path": "proj"}, json={"message": "first"})
        replies.append((r.status_code, r.get_json()))

    thread = threading.Thread(target=commit)
    thread.start()
    for _ in range(400):
        if started.exists():
            break
        threading.Event().wait(0.025)
    assert started.exists()
    yield replies, lambda: release.touch()
    release.touch()
    thread.join(timeout=20)


def test_a_write_that_cannot_get_its_turn_is_answered_busy(client, repo, held_commit, gitmod, monkeypatch):
    replies, release = held_commit
    monkeypatch.setattr(gitmod, "GIT_WRITE_WAIT", 0.1)
    r = client.post("/api/git/add", query_string={"path": "proj"}, json={"paths": ["b.txt"]})
    assert (r.status_code, r.get_json()) == (409, BUSY)
    r = client.post("/api/git/stash", query_string={"path": "proj/sub"}, json={})
    assert (r.status_code, r.get_json()) == (409, BUSY)
    # Reads never wait.
    assert client.get("/api/git/status", query_string={"path": "proj"}).status_code == 200
    release()


def test_a_waiting_write_gets_its_turn_after_the_one_holding_it(app, repo, held_commit, gitmod, monkeypatch):
    replies, release = held_commit
    monkeypatch.setattr(gitmod, "GIT_WRITE_WAIT", 20)
    (repo / "b.txt").write_text("b\n")
    second = []
    waiter = threading.Thread(target=lambda: second.append(app.test_client().post(
        "/api/git/add", query_string={"path": "proj"}, json={"paths": ["b.txt"]}).get_json()))
    waiter.start()
    threading.Event().wait(0.2)
    assert second == []  # still waiting for its turn
    release()
    waiter.join(timeout=20)
    assert replies and replies[0][1]["ok"] is True, replies
    assert second and second[0].get("ok") is True, second
    # The file staged after its turn came is not in the commit that held it.
    assert git(repo, "show", "--name-only", "--format=%s", "HEAD").split() == ["first", "a.txt"]
    assert git(repo, "diff", "--cached", "--name-only") == "b.txt\n"
