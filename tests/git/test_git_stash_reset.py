"""POST /api/git/stash and POST /api/git/reset on real repositories."""
import pytest

from tests.repo_helpers import git, make_repo


@pytest.fixture
def dirty(workspace):
    repo = make_repo(workspace / "proj", {"a.txt": "a\n", "b.txt": "b\n"})
    (repo / "a.txt").write_text("a changed\n")
    return repo


def stash(client, body):
    r = client.post("/api/git/stash", json=body, query_string={"path": "proj"})
    return r.status_code, r.get_json()


def reset(client, body):
    r = client.post("/api/git/reset", json=body, query_string={"path": "proj"})
    return r.status_code, r.get_json()


def test_stash_push_list_pop(client, dirty):
    code, body = stash(client, {})
    assert code == 200 and body["ok"] is True and list(body) == ["ok", "stdout", "stderr"]
    assert (dirty / "a.txt").read_text() == "a\n"
    _, listed = stash(client, {"action": "list"})
    assert listed["stdout"].startswith("stash@{0}:")
    _, popped = stash(client, {"action": "pop"})
    assert popped["ok"] is True
    assert (dirty / "a.txt").read_text() == "a changed\n"


def test_stash_entry_argument(client, dirty):
    stash(client, {"action": "push"})
    (dirty / "b.txt").write_text("b changed\n")
    stash(client, {"action": "push"})
    _, shown = stash(client, {"action": "show stash@{1}"})
    assert shown["ok"] is True and "a.txt" in shown["stdout"] and "b.txt" not in shown["stdout"]
    _, dropped = stash(client, {"action": "drop 1"})
    assert dropped["ok"] is True
    assert git(dirty, "stash", "list").count("\n") == 1


def test_stash_failure_is_ok_false(client, workspace):
    make_repo(workspace / "proj")
    code, body = stash(client, {"action": "pop"})
    assert code == 200 and body["ok"] is False and body["stderr"]


@pytest.mark.parametrize("action", [
    "bogus", "", "   ", "push --include-untracked", "list; touch pwned", "pop $(touch pwned)",
    "drop -q", "show --output=pwned", "push stash@{0}", "list 1", "drop stash@{0} 1",
    "--help", None, 3, ["push"],
])
def test_stash_refuses_other_actions(client, dirty, action):
    code, body = stash(client, {"action": action})
    assert code == 400 and list(body) == ["error"]
    assert git(dirty, "stash", "list") == ""
    assert not (dirty / "pwned").exists()


@pytest.mark.parametrize("data", [None, "not json", "null", "[1]"])
def test_stash_needs_an_object_body(client, dirty, data):
    r = client.post("/api/git/stash", data=data, content_type="application/json",
                    query_string={"path": "proj"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})


@pytest.mark.parametrize("mode", ["soft", "--soft", None])
def test_reset_default_soft_works(client, dirty, mode):
    git(dirty, "add", "a.txt")
    code, body = reset(client, {} if mode is None else {"mode": mode})
    assert (code, body) == (200, {"ok": True, "stderr": ""})
    # soft at HEAD keeps index and work tree
    assert git(dirty, "diff", "--cached", "--name-only") == "a.txt\n"


@pytest.mark.parametrize("mode", ["mixed", "--mixed"])
def test_reset_mixed_unstages(client, dirty, mode):
    git(dirty, "add", "a.txt")
    code, body = reset(client, {"mode": mode})
    assert code == 200 and body["ok"] is True and "stdout" not in body
    assert git(dirty, "diff", "--cached", "--name-only") == ""
    assert (dirty / "a.txt").read_text() == "a changed\n"


@pytest.mark.parametrize("mode", ["hard", "--hard"])
def test_reset_hard_discards(client, dirty, mode):
    code, body = reset(client, {"mode": mode})
    assert (code, body) == (200, {"ok": True, "stderr": ""})
    assert (dirty / "a.txt").read_text() == "a\n"


@pytest.mark.parametrize("mode", ["merge", "keep"])
def test_reset_other_git_modes(client, dirty, mode):
    code, body = reset(client, {"mode": mode})
    assert code == 200 and body["ok"] is True


@pytest.mark.parametrize("mode", [
    "HARD", "hard HEAD~1", "--hard; touch pwned", "--hard $(touch pwned)", "-q", "", None, 1,
    "--", "----hard",
])
def test_reset_refuses_other_modes(client, dirty, mode):
    head = git(dirty, "rev-parse", "HEAD")
    code, body = reset(client, {"mode": mode})
    assert code == 400 and list(body) == ["error"]
    assert (dirty / "a.txt").read_text() == "a changed\n"
    assert git(dirty, "rev-parse", "HEAD") == head
    assert not (dirty / "pwned").exists()


def test_reset_needs_an_object_body(client, dirty):
    r = client.post("/api/git/reset", data="null", content_type="application/json",
                    query_string={"path": "proj"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})


def test_reset_with_a_file_named_head_in_the_tree(client, dirty):
    # An untracked file called HEAD made the revision ambiguous to git.
    (dirty / "HEAD").write_text("not a revision\n")
    git(dirty, "add", "a.txt")
    code, body = reset(client, {"mode": "mixed"})
    assert (code, body["ok"]) == (200, True), body
    assert git(dirty, "diff", "--cached", "--name-only") == ""
    assert (dirty / "HEAD").read_text() == "not a revision\n"
