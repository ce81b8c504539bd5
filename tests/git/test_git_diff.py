"""GET /api/git/diff and POST /api/git/restore on real repositories."""
import json

import pytest

from tests.repo_helpers import git, make_repo


@pytest.fixture
def edited(workspace):
    """A repository with one unstaged edit (a.txt) and one staged edit (b.txt)."""
    repo = make_repo(workspace / "proj", {"a.txt": "a\n", "b.txt": "b\n", "-dash.txt": "d\n",
                                          "with space;$(x).txt": "s\n", "中文.txt": "z\n"})
    (repo / "a.txt").write_text("a changed\n")
    (repo / "b.txt").write_text("b changed\n")
    git(repo, "add", "b.txt")
    return repo


def diff(client, **query):
    r = client.get("/api/git/diff", query_string=dict(query, path="proj"))
    assert r.status_code == 200
    body = r.get_json()
    assert list(body) == ["ok", "diff", "stderr"]
    return body


def changed_files(patch):
    # git ends a name holding blanks with a tab in these header lines
    return [line[len("+++ b/"):].rstrip("\t") for line in patch.splitlines() if line.startswith("+++ b/")]


def test_unstaged_by_default(client, edited):
    body = diff(client)
    assert body["ok"] is True and body["stderr"] == ""
    assert changed_files(body["diff"]) == ["a.txt"]
    assert "+a changed" in body["diff"]


@pytest.mark.parametrize("staged, files", [
    ("true", ["b.txt"]), ("TRUE", ["b.txt"]), ("True", ["b.txt"]),
    ("1", ["a.txt"]), ("yes", ["a.txt"]), ("", ["a.txt"]), ("false", ["a.txt"]),
])
def test_staged_flag(client, edited, staged, files):
    assert changed_files(diff(client, staged=staged)["diff"]) == files


def test_clean_tree_is_empty_patch(client, workspace):
    make_repo(workspace / "proj")
    assert diff(client) == {"ok": True, "diff": "", "stderr": ""}


@pytest.mark.parametrize("name", ["-dash.txt", "with space;$(x).txt", "中文.txt"])
def test_one_path_even_odd_ones(client, edited, name):
    (edited / name).write_text("changed\n")
    assert changed_files(diff(client, file=name)["diff"]) == [name]


def test_file_wins_over_filepath(client, edited):
    (edited / "-dash.txt").write_text("changed\n")
    assert changed_files(diff(client, file="a.txt", filepath="-dash.txt")["diff"]) == ["a.txt"]
    assert changed_files(diff(client, filepath="-dash.txt")["diff"]) == ["-dash.txt"]
    # An empty file parameter still hides filepath: the whole patch.
    assert changed_files(diff(client, file="", filepath="-dash.txt")["diff"]) == ["-dash.txt", "a.txt"]


def test_not_a_repo_is_ok_false(client, workspace):
    (workspace / "proj").mkdir()
    body = diff(client)
    assert body["ok"] is False and body["diff"] == ""


def test_time_out_reply(client, edited, monkeypatch):
    import routes.git as gitmod

    monkeypatch.setattr(gitmod, "git_cmd", lambda args, cwd=None, timeout=60: {
        "ok": False, "stdout": "", "stderr": "Command timed out", "code": -1})
    assert diff(client) == {"ok": False, "diff": "", "stderr": "Command timed out"}


def restore(client, body):
    r = client.post("/api/git/restore", data=json.dumps(body), content_type="application/json",
                    query_string={"path": "proj"})
    assert r.status_code == 200
    reply = r.get_json()
    assert list(reply) == ["ok", "stdout", "stderr"]
    return reply


def test_restore_working_file(client, edited):
    assert restore(client, {"filepath": "a.txt"})["ok"] is True
    assert (edited / "a.txt").read_text() == "a\n"
    assert (edited / "b.txt").read_text() == "b changed\n"


@pytest.mark.parametrize("staged", [True, "false", 1])
def test_restore_staged_unstages(client, edited, staged):
    assert restore(client, {"filepath": "b.txt", "staged": staged})["ok"] is True
    assert git(edited, "diff", "--cached", "--name-only") == ""
    assert (edited / "b.txt").read_text() == "b changed\n"


def test_restore_dash_path(client, edited):
    (edited / "-dash.txt").write_text("changed\n")
    assert restore(client, {"filepath": "-dash.txt"})["ok"] is True
    assert (edited / "-dash.txt").read_text() == "d\n"


@pytest.mark.parametrize("body", [None, {}, {"staged": True}])
def test_restore_without_path_is_refused_by_git(client, edited, body):
    reply = restore(client, body)
    assert reply["ok"] is False and reply["stdout"] == "" and reply["stderr"]
    assert (edited / "a.txt").read_text() == "a changed\n"


def test_restore_body_must_be_object(client, edited):
    r = client.post("/api/git/restore", json=[1], query_string={"path": "proj"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})
