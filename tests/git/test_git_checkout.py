"""POST /api/git/checkout and POST /api/git/branch-track against real repositories."""
import json

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.sync_helpers import bare_remote, clone, commit_file, post


def current(repo):
    return git(repo, "symbolic-ref", "--short", "HEAD").strip()


def test_switches_branch(client, repo):
    git(repo, "branch", "feature")
    assert post(client, "checkout", {"branch": "feature"}) == (200, {"ok": True})
    assert current(repo) == "feature"


@pytest.mark.parametrize("body", [{}, {"branch": ""}, {"branch": None}, {"branch": 0}, {"branch": []}])
def test_branch_required(client, repo, recorder, body):
    assert post(client, "checkout", body) == (400, {"error": "Branch name required"})
    assert recorder.calls == []


@pytest.mark.parametrize("body", [[1], "main", None])
def test_body_that_is_no_object_is_refused(client, repo, recorder, body):
    r = client.post("/api/git/checkout", query_string={"path": "proj"}, data=json.dumps(body),
                    content_type="application/json")
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})
    assert recorder.calls == []


def test_unknown_branch_is_500_with_git_text(client, repo):
    code, body = post(client, "checkout", {"branch": "nope"})
    assert code == 500
    assert list(body) == ["error"] and "nope" in body["error"]
    assert current(repo) == "main"


def test_branch_named_like_a_file_switches_and_keeps_edits(client, workspace):
    repo = make_repo(workspace / "proj", {"notes": "v1\n"})
    git(repo, "branch", "notes")
    (repo / "notes").write_text("my unsaved edit\n")
    assert post(client, "checkout", {"branch": "notes"}) == (200, {"ok": True})
    assert current(repo) == "notes"
    assert (repo / "notes").read_text() == "my unsaved edit\n"


def test_file_name_that_is_no_branch_is_not_restored(client, workspace):
    repo = make_repo(workspace / "proj", {"notes": "v1\n"})
    (repo / "notes").write_text("my unsaved edit\n")
    code, _ = post(client, "checkout", {"branch": "notes"})
    assert code == 500
    assert (repo / "notes").read_text() == "my unsaved edit\n"


def test_remote_only_branch_gets_a_tracking_branch(client, workspace, tmp_path):
    upstream = make_repo(tmp_path / "up")
    git(upstream, "branch", "feature")
    remote = bare_remote(tmp_path / "remote.git", upstream)
    git(upstream, "push", "-q", "origin", "feature")
    repo = clone(remote, workspace / "proj")
    assert post(client, "checkout", {"branch": "feature"}) == (200, {"ok": True})
    assert git(repo, "rev-parse", "--abbrev-ref", "feature@{upstream}").strip() == "origin/feature"


@pytest.mark.parametrize("branch", ["-b", "--orphan=evil", "-"])
def test_option_like_branch_is_refused(client, repo, recorder, branch):
    code, body = post(client, "checkout", {"branch": branch})
    assert code == 400 and body["error"]
    assert recorder.actions == []
    assert git(repo, "branch", "--format=%(refname:short)").split() == ["main"]


@pytest.fixture
def tracked(workspace, tmp_path):
    repo = make_repo(workspace / "proj")
    remote = bare_remote(tmp_path / "remote.git")
    git(repo, "remote", "add", "origin", str(remote))
    git(repo, "push", "-q", "origin", "main")
    return repo


def upstream_of(repo, branch="main"):
    return git(repo, "rev-parse", "--abbrev-ref", f"{branch}@{{upstream}}", check=False).strip()


@pytest.mark.parametrize("body", [None, {}, {"branch": "main"}, {"branch": "main", "remote": "origin"}])
def test_track_sets_upstream(client, tracked, body):
    if body is None:
        r = client.post("/api/git/branch-track", query_string={"path": "proj"}, data="null",
                        content_type="application/json")
        code, reply = r.status_code, r.get_json()
    else:
        code, reply = post(client, "branch-track", body)
    assert code == 200
    assert list(reply) == ["ok", "stdout", "stderr"] and reply["ok"] is True
    assert upstream_of(tracked) == "origin/main"


def test_track_missing_remote_branch(client, tracked):
    git(tracked, "branch", "local-only")
    code, reply = post(client, "branch-track", {"branch": "local-only"})
    assert code == 200
    assert list(reply) == ["ok", "error", "stdout"]
    assert reply["ok"] is False and "origin/local-only" in reply["error"]


def test_track_without_commits(client, workspace):
    (workspace / "proj").mkdir()
    git(workspace / "proj", "init", "-q", "-b", "main")
    assert post(client, "branch-track", {}) == (400, {"error": "Could not detect current branch"})


@pytest.mark.parametrize("body, error", [
    ({"remote": None}, "remote must be text"),
    ({"remote": 5}, "remote must be text"),
    ({"branch": 5}, "branch must be text"),
    ([1], "Request body must be a JSON object"),
])
def test_track_bad_member_types_are_refused(client, tracked, body, error):
    assert post(client, "branch-track", body) == (400, {"error": error})
    assert upstream_of(tracked) == ""


@pytest.mark.parametrize("body", [{"branch": "-d"}, {"remote": "--help"}])
def test_track_option_like_names_refused(client, tracked, recorder, body):
    code, reply = post(client, "branch-track", body)
    assert code == 400 and reply["error"]
    assert not any(c.startswith("branch --set") for c in recorder.calls)
    assert git(tracked, "branch", "--format=%(refname:short)").split() == ["main"]
