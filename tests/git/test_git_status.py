"""GET /api/git/status against real repositories."""
import os

import pytest

from tests.git.sync_helpers import installed_git_version
from tests.repo_helpers import git, make_repo


def status(client, path="proj"):
    r = client.get("/api/git/status", query_string={"path": path})
    return r.status_code, r.get_json()


def test_not_a_repo(client, workspace):
    (workspace / "plain").mkdir()
    code, body = status(client, "plain")
    assert code == 200
    assert body == {"branch": "", "changed": [], "staged": [], "untracked": [],
                    "not_a_repo": True, "error": "Not a git repository"}
    assert list(body) == ["branch", "changed", "staged", "untracked", "not_a_repo", "error"]


def test_clean_repo_with_upstream(client, workspace, tmp_path):
    remote = tmp_path / "remote.git"
    git(tmp_path, "init", "-q", "--bare", str(remote))
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", str(remote))
    git(repo, "push", "-q", "-u", "origin", "main")
    (repo / "x").write_text("x")
    git(repo, "add", "x")
    git(repo, "commit", "-q", "-m", "ahead")
    code, body = status(client)
    assert code == 200
    assert body == {"branch": "main", "changed": [], "staged": [], "untracked": []}


def test_entries_sorted_into_lists(client, repo):
    (repo / "README.md").write_text("changed\n")
    (repo / "staged.txt").write_text("s\n")
    git(repo, "add", "staged.txt")
    (repo / "中文.txt").write_text("u\n")
    code, body = status(client)
    assert code == 200
    assert body["branch"] == "main"
    assert body["changed"] == [{"path": "README.md", "status": "modified", "change": "M"}]
    assert body["staged"] == [{"path": "staged.txt", "status": "staged", "change": "A"}]
    assert body["untracked"] == [{"path": "中文.txt", "status": "untracked"}]


def test_rename_and_both_columns(client, repo):
    git(repo, "mv", "README.md", "NEW.md")
    (repo / "NEW.md").write_text("edited\n")
    _, body = status(client)
    assert body["staged"] == [{"path": "README.md -> NEW.md", "status": "staged", "change": "R"}]
    assert body["changed"] == []


def test_no_commits_yet(client, workspace):
    (workspace / "proj").mkdir()
    git(workspace / "proj", "init", "-q", "-b", "main")
    _, body = status(client)
    assert body["branch"] == "No commits yet on main"


def test_inside_dot_git_is_refused(client, repo):
    code, body = status(client, "proj/.git")
    assert (code, body) == (400, {"error": "Folder inside .git is not allowed: proj/.git"})


def test_status_time_out_answers_500(client, repo, recorder):
    recorder.fake("-c core.quotePath=false status --porcelain -b",
                  {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1})
    code, body = status(client)
    assert (code, body) == (500, {"error": "Command timed out"})


def test_folder_that_is_not_text_is_refused(client, workspace):
    r = client.get("/api/git/status", json={"path": 7})
    assert (r.status_code, r.get_json()) == (400, {"error": "The requested folder must be text"})


def test_status_poll_does_not_rewrite_the_index(client, repo):
    # Refreshing the index on a poll takes index.lock, and a user's add or
    # commit racing the poll then fails with "index.lock: File exists".
    index = repo / ".git" / "index"
    readme = repo / "README.md"
    stamp = readme.stat().st_mtime_ns + 5_000_000_000
    os.utime(readme, ns=(stamp, stamp))  # stale stat data, same content
    before = index.stat().st_mtime_ns, index.stat().st_ino
    code, body = status(client)
    assert code == 200 and body["changed"] == []
    assert (index.stat().st_mtime_ns, index.stat().st_ino) == before


@pytest.mark.parametrize("setup, want", [
    ("repo", {"branch": "main", "changed": [{"path": "README.md", "status": "modified", "change": "M"}],
              "staged": [], "untracked": []}),
    ("plain", {"branch": "", "changed": [], "staged": [], "untracked": [], "not_a_repo": True,
               "error": "Not a git repository"}),
    ("missing", {"branch": "", "changed": [], "staged": [], "untracked": [], "not_a_repo": True,
                 "error": "Not a git repository"}),
])
def test_status_is_one_git_process(client, workspace, recorder, setup, want):
    # Status alone tells a work tree from none, and where it found the
    # repository; the route a front end polls starts nothing else.
    if setup == "repo":
        (make_repo(workspace / "proj") / "README.md").write_text("edited\n")
    elif setup == "plain":
        (workspace / "proj").mkdir()
    assert status(client) == (200, want)
    # On every supported git: a git older than 2.38 would take a bare
    # repository it finds by standing in it, but no folder here holds the
    # HEAD that needs, so nothing asks where first.
    assert recorder.calls == ["-c core.quotePath=false status --porcelain -b"]


def test_status_beside_a_git_folder_asks_where_first_on_older_git(client, workspace, recorder):
    # A folder that holds HEAD could be a git folder git takes for a bare
    # repository (before 2.38): there git is asked where first, and the
    # status run never happens.
    repo = make_repo(workspace / "proj")
    (repo / "sub").mkdir()
    git(repo, "init", "-q", "--bare", "sub/inner")
    r = status(client, path="proj/sub/inner/refs")
    assert r == (200, {"branch": "", "changed": [], "staged": [], "untracked": [], "not_a_repo": True,
                       "error": "Not a git repository"})
    if installed_git_version() < (2, 38):
        # Before it, only git's listing of the settings (the read guard's,
        # which runs nothing) in a folder that may be a git folder.
        assert recorder.calls in (["symbolic-ref -q HEAD"],
                                  ["config -z --show-scope --show-origin --list", "symbolic-ref -q HEAD"])


def test_status_without_a_work_tree_answers_git_s_error(client, workspace):
    # A repository found through .git that has no work tree: status refuses.
    repo = make_repo(workspace / "proj")
    git(repo, "config", "core.bare", "true")
    code, body = status(client)
    assert code == 500 and body == {"error": "fatal: this operation must be run in a work tree\n"}
