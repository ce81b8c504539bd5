"""GET /api/git/log and GET /api/git/branch against real repositories."""
import datetime
import os

import pytest

from tests.repo_helpers import _GIT_ENV, git, make_repo
from tests.git.sync_helpers import bare_remote, commit_file, get


def log(client, **query):
    return get(client, "log", **query)


@pytest.fixture
def history(workspace):
    repo = make_repo(workspace / "proj", message="first")
    for i in range(2, 6):
        commit_file(repo, f"f{i}", str(i), message=f"commit {i}")
    return repo


def test_page_fields(client, history):
    code, body = log(client, count="2")
    assert code == 200
    assert list(body) == ["commits", "offset", "count"]
    assert body["offset"] == 0 and body["count"] == 2
    head = body["commits"][0]
    assert list(head) == ["hash", "full_hash", "author", "email", "date", "timestamp", "message"]
    full = git(history, "rev-parse", "HEAD").strip()
    stamp = int(git(history, "log", "-1", "--format=%at").strip())
    assert head["full_hash"] == full and head["hash"] == full[:8]
    assert head["author"] == "Test User" and head["email"] == "test@example.invalid"
    assert head["timestamp"] == stamp
    assert head["date"] == datetime.datetime.fromtimestamp(stamp).isoformat()
    assert [c["message"] for c in body["commits"]] == ["commit 5", "commit 4"]


@pytest.mark.parametrize("count,offset,want_args,want_offset", [
    (None, None, "log -n 20 --skip 0 ", 0),
    ("2", "3", "log -n 2 --skip 3 ", 3),
    (" 7 ", None, "log -n 7 --skip 0 ", 0),
    ("5", "x", "log -n 20 --skip 0 ", 0),
    ("1.5", "1", "log -n 20 --skip 0 ", 0),
    ("-1", "0", "log -n -1 --skip 0 ", 0),
])
def test_count_and_offset(client, history, recorder, count, offset, want_args, want_offset):
    query = {k: v for k, v in (("count", count), ("offset", offset)) if v is not None}
    code, body = log(client, **query)
    assert code == 200
    assert recorder.calls[-1].startswith(want_args)
    assert body["offset"] == want_offset
    assert body["count"] == len(body["commits"])


def test_count_zero_and_paging(client, history):
    assert log(client, count="0")[1] == {"commits": [], "offset": 0, "count": 0}
    _, body = log(client, count="2", offset="4")
    assert [c["message"] for c in body["commits"]] == ["first"]


def test_odd_author_and_subject_do_not_break_the_page(client, workspace):
    repo = make_repo(workspace / "proj", message="plain")
    env = dict(_GIT_ENV, GIT_AUTHOR_NAME="A | B", GIT_AUTHOR_EMAIL="x|y@example.invalid")
    (repo / "g").write_text("g")
    git(repo, "add", "g")
    import subprocess

    subprocess.run(["git", "commit", "-q", "-m", "fix a|b"], cwd=repo, env=env, check=True)
    git(repo, "commit", "-q", "--allow-empty", "--allow-empty-message", "-m", "")
    code, body = log(client)
    assert code == 200
    assert [c["message"] for c in body["commits"]] == ["", "fix a|b", "plain"]
    assert body["commits"][1]["author"] == "A | B"
    assert body["commits"][1]["email"] == "x|y@example.invalid"


@pytest.mark.parametrize("kind", ["no commits", "no repository"])
def test_log_failure_is_200_with_error(client, workspace, kind):
    (workspace / "proj").mkdir()
    if kind == "no commits":
        git(workspace / "proj", "init", "-q", "-b", "main")
    code, body = log(client)
    assert code == 200
    assert list(body) == ["commits", "error"]
    assert body["commits"] == [] and body["error"]


def test_log_time_out(client, history, recorder):
    recorder.fake("log ", {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1})
    assert log(client) == (200, {"commits": [], "error": "Command timed out"})


def test_branch_list(client, workspace, tmp_path):
    repo = make_repo(workspace / "proj")
    bare_remote(tmp_path / "remote.git", repo)
    git(repo, "fetch", "-q", "origin")
    git(repo, "remote", "set-head", "origin", "main")
    git(repo, "branch", "feature")
    git(repo, "config", "color.branch", "always")
    code, body = get(client, "branch")
    assert code == 200
    assert body == {
        "branches": [
            {"name": "feature", "active": False},
            {"name": "main", "active": True},
            {"name": "remotes/origin/HEAD -> origin/main", "active": False},
            {"name": "remotes/origin/main", "active": False},
        ],
        "current": "main",
    }


def test_branch_detached_and_empty(client, workspace):
    repo = make_repo(workspace / "proj")
    head = git(repo, "rev-parse", "--short", "HEAD").strip()
    git(repo, "checkout", "-q", "--detach")
    _, body = get(client, "branch")
    assert body["current"] == f"(HEAD detached at {head})"
    assert body["branches"][0] == {"name": body["current"], "active": True}
    (workspace / "empty").mkdir()
    git(workspace / "empty", "init", "-q", "-b", "main")
    assert get(client, "branch", path="empty") == (200, {"branches": [], "current": ""})


def test_branch_outside_repository(client, workspace):
    (workspace / "plain").mkdir()
    code, body = get(client, "branch", path="plain")
    assert code == 200 and body["branches"] == [] and "not a git repository" in body["error"]
