"""Git never climbs out of the workspace: a workspace kept inside another
work tree (a home folder under git) must not let any route read or change
the outer repository."""
import pytest

from repo_helpers import git, make_repo


@pytest.fixture
def outer(workspace, tmp_path):
    """tmp_path is an outer work tree holding the workspace and a private,
    edited file; workspace/plain is a folder that is no repository."""
    outer = make_repo(tmp_path, {"private.txt": "secret v1\n"})
    (outer / "private.txt").write_text("uncommitted edit\n")
    (workspace / "plain").mkdir()
    (workspace / "plain" / "f.txt").write_text("f\n")
    return outer


def call(client, method, route, body=None):
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "plain"}, json=body)
    return r.status_code, r.get_json()


def test_status_sees_no_outer_repository(client, outer):
    code, body = call(client, "GET", "status")
    assert code == 200 and body["not_a_repo"] is True


def test_reset_hard_leaves_outer_edits(client, outer):
    code, body = call(client, "POST", "reset", {"mode": "hard"})
    assert body["ok"] is False
    assert (outer / "private.txt").read_text() == "uncommitted edit\n"


def test_add_and_commit_touch_no_outer_file(client, outer):
    call(client, "POST", "add", {})
    call(client, "POST", "commit", {"message": "m"})
    assert git(outer, "log", "--format=%s").splitlines() == ["initial"]
    assert git(outer, "diff", "--cached", "--name-only") == ""


def test_ceiling_on_every_child(gitmod, workspace, tmp_path):
    make_repo(tmp_path)
    env = gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path))["stdout"].splitlines()
    assert f"GIT_CEILING_DIRECTORIES={tmp_path.resolve()}" in env


@pytest.fixture
def worktree_outside(workspace, tmp_path):
    """workspace/proj's repository has its work tree outside the workspace
    (core.worktree), in the middle of a conflicted merge."""
    outside = tmp_path / "outside"
    make_repo(outside, {"c.txt": "base\n"})
    git(outside, "checkout", "-q", "-b", "other")
    (outside / "c.txt").write_text("theirs\n")
    git(outside, "commit", "-q", "-am", "theirs")
    git(outside, "checkout", "-q", "main")
    (outside / "c.txt").write_text("ours\n")
    git(outside, "commit", "-q", "-am", "ours")
    git(outside, "merge", "other", check=False)
    proj = workspace / "proj"
    proj.mkdir()
    (outside / ".git").rename(proj / ".git")
    git(proj, "config", "core.worktree", str(outside))
    return outside


def test_conflict_routes_refuse_a_work_tree_outside(client, worktree_outside):
    before = (worktree_outside / "c.txt").read_text()
    r = client.post("/api/git/conflict-resolve", query_string={"path": "proj"},
                    json={"file": "c.txt", "index": 0, "choice": "ours"})
    assert r.get_json() == {"ok": False, "error": "Repository is outside the workspace"}
    r = client.post("/api/git/merge-complete", query_string={"path": "proj"})
    assert r.get_json() == {"ok": False, "error": "Repository is outside the workspace"}
    r = client.get("/api/git/conflicts", query_string={"path": "proj"})
    assert r.get_json() == {"ok": False, "error": "Repository is outside the workspace"}
    assert (worktree_outside / "c.txt").read_text() == before
