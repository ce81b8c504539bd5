"""The diff and commit-diff replies, and the listings the routes read, are
git's plain text whatever the display settings of the user (the global
configuration) or of the repository itself say: no colour codes, the a/ and
b/ prefixes, every path from the top, the standard commit header."""
import pytest

from tests.repo_helpers import git, make_repo

# Each changes what git prints, not what a commit holds.
DISPLAY = {
    "color.ui": "always", "color.diff": "always", "color.branch": "always", "column.ui": "always",
    "diff.noprefix": "true", "diff.mnemonicPrefix": "true", "diff.relative": "true",
    "format.pretty": "oneline", "log.decorate": "full", "log.abbrevCommit": "true", "log.date": "relative",
}


@pytest.fixture(params=["global", "local"])
def displayed(request, workspace, home_git_state):
    """A repository whose second commit edits sub/a.txt, edited again in the
    work tree; every display setting set at the scope of the parameter."""
    repo = make_repo(workspace / "proj", {"sub/a.txt": "1\n2\n", "top.txt": "t\n"})
    (repo / "sub" / "a.txt").write_text("1\nTWO\n")
    git(repo, "commit", "-q", "-am", "second")
    (repo / "sub" / "a.txt").write_text("1\nTWO\nthree\n")
    for key, value in DISPLAY.items():
        git(repo, "config", "--global" if request.param == "global" else "--local", key, value)
    return repo



def test_diff_is_the_plain_patch(client, displayed):
    r = client.get("/api/git/diff", query_string={"path": "proj", "file": "sub/a.txt"})
    diff = r.get_json()["diff"]
    assert "\x1b" not in diff
    assert diff.startswith("diff --git a/sub/a.txt b/sub/a.txt\n"), diff
    assert "\n--- a/sub/a.txt\n+++ b/sub/a.txt\n" in diff
    assert diff.endswith(" 1\n TWO\n+three\n")


def test_commit_diff_of_a_file_has_the_standard_header(client, displayed):
    sha = git(displayed, "rev-parse", "HEAD").strip()
    r = client.get("/api/git/commit-diff", query_string={"path": "proj", "ref": "HEAD", "file": "sub/a.txt"})
    diff = r.get_json()["diff"]
    assert "\x1b" not in diff
    lines = diff.split("\n")
    assert lines[0] == f"commit {sha}"
    assert lines[1].startswith("Author: ") and lines[2].startswith("Date:   ")
    assert not lines[2].endswith(" ago"), lines[2]
    assert lines[3:6] == ["", "    second", ""]
    assert lines[6] == "diff --git a/sub/a.txt b/sub/a.txt"
    assert "--- a/sub/a.txt" in lines and "+++ b/sub/a.txt" in lines


def test_branch_listing_one_a_line(client, displayed):
    git(displayed, "branch", "side")
    r = client.get("/api/git/branch", query_string={"path": "proj"})
    assert r.get_json() == {"branches": [{"name": "main", "active": True}, {"name": "side", "active": False}],
                            "current": "main"}
