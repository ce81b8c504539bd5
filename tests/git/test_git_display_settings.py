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


# Settings that change the text itself: the commit message re-encoded (to
# UTF-16 git prints no header at all), an empty context line printed
# without its leading blank, a submodule's change as a list of commits.
@pytest.mark.parametrize("key, value", [("i18n.logOutputEncoding", "UTF-16"),
                                        ("i18n.logOutputEncoding", "ISO-8859-1")])
def test_commit_diff_header_is_utf8_whatever_the_output_encoding(client, workspace, home_git_state, key, value):
    repo = make_repo(workspace / "proj", {"a.txt": "1\n"})
    (repo / "a.txt").write_text("1\n2\n")
    git(repo, "commit", "-q", "-am", "sécond")
    git(repo, "config", key, value)
    r = client.get("/api/git/commit-diff", query_string={"path": "proj", "ref": "HEAD", "file": "a.txt"})
    lines = r.get_json()["diff"].split("\n")
    assert lines[1].startswith("Author: ") and lines[3:6] == ["", "    sécond", ""], lines


def test_diff_keeps_the_blank_of_an_empty_context_line(client, workspace, home_git_state):
    repo = make_repo(workspace / "proj", {"a.txt": "1\n\n2\n"})
    (repo / "a.txt").write_text("1\n\nTWO\n")
    git(repo, "config", "diff.suppressBlankEmpty", "true")
    r = client.get("/api/git/diff", query_string={"path": "proj", "file": "a.txt"})
    assert r.get_json()["diff"].endswith("@@ -1,3 +1,3 @@\n 1\n \n-2\n+TWO\n"), r.get_json()


def test_log_is_read_in_utf8_whatever_the_output_encoding(client, workspace, home_git_state):
    repo = make_repo(workspace / "proj", {"a.txt": "1\n"})
    (repo / "a.txt").write_text("2\n")
    git(repo, "commit", "-q", "-am", "sécond")
    git(repo, "config", "i18n.logOutputEncoding", "UTF-16")
    r = client.get("/api/git/log", query_string={"path": "proj"})
    assert [c["message"] for c in r.get_json()["commits"]][0] == "sécond", r.get_json()


def test_stash_replies_have_no_colour_codes(client, workspace, home_git_state):
    repo = make_repo(workspace / "proj", {"a.txt": "1\n"})
    for key in ("color.ui", "color.diff", "color.status"):
        git(repo, "config", "--global", key, "always")
    git(repo, "config", "--global", "stash.showPatch", "true")
    (repo / "a.txt").write_text("2\n")
    replies = []
    for action in ("push", "show", "list", "pop"):
        r = client.post("/api/git/stash", json={"action": action}, query_string={"path": "proj"})
        replies.append(r.get_json())
    assert all(reply["ok"] for reply in replies), replies
    assert "diff --git a/a.txt b/a.txt\n" in replies[1]["stdout"]
    assert not any("\x1b" in reply["stdout"] for reply in replies), replies
