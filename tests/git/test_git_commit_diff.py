"""GET /api/git/commit-diff and POST /api/git/checkout-commit on real repositories."""
import pytest

from tests.repo_helpers import git, make_repo

LONG = "very/deeply/nested/folder/structure/that/goes/on/and/on/" + "x" * 60 + ".txt"


@pytest.fixture
def history(workspace):
    """main: 'initial' then 'second', which edits, adds, deletes, renames and
    changes a binary file."""
    repo = make_repo(workspace / "proj", {
        "edit.txt": "1\n2\n3\n4\n", "gone.txt": "a\nb\n", "old name.txt": "same\ncontent\nhere\n",
        "pic.bin": "\x00\x01",
    })
    (repo / "edit.txt").write_text("1\nTWO\n3\nnew\nlines\n")  # 3 added, 2 deleted
    (repo / "gone.txt").unlink()
    (repo / LONG).parent.mkdir(parents=True)
    (repo / LONG).write_text("l\n")
    (repo / "a|b 中文.txt").write_text("p\nq\n")
    git(repo, "mv", "old name.txt", "new name.txt")
    (repo / "pic.bin").write_bytes(b"\x00\x02\x03" * 50)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "second")
    return repo


def commit_diff(client, **query):
    r = client.get("/api/git/commit-diff", query_string=dict(query, path="proj"))
    return r.status_code, r.get_json()


def test_listing_has_exact_counts_and_full_paths(client, history):
    code, body = commit_diff(client, ref="HEAD")
    assert code == 200 and list(body) == ["ref", "files"]
    files = {f["path"]: (f["additions"], f["deletions"]) for f in body["files"]}
    assert files == {
        "a|b 中文.txt": (2, 0),
        "edit.txt": (3, 2),
        "gone.txt": (0, 2),
        "old name.txt => new name.txt": (0, 0),
        "pic.bin": (0, 0),
        LONG: (1, 0),
    }
    assert list(body["files"][0]) == ["path", "additions", "deletions"]


def test_listing_in_git_order(client, history):
    names = git(history, "-c", "core.quotePath=false", "show", "--name-only", "--format=", "HEAD").split("\n")
    _, body = commit_diff(client, ref="HEAD")
    assert [f["path"].split(" => ")[-1] for f in body["files"]] == [n for n in names if n]


def test_ref_trimmed_and_echoed(client, history):
    sha = git(history, "rev-parse", "HEAD~1").strip()
    code, body = commit_diff(client, ref=f"  {sha}  ")
    assert code == 200 and body["ref"] == sha
    assert {f["path"] for f in body["files"]} == {"edit.txt", "gone.txt", "old name.txt", "pic.bin"}


def test_annotated_tag(client, history):
    git(history, "tag", "-a", "v1", "-m", "1\t2\tlooks like a count", "HEAD")
    _, body = commit_diff(client, ref="v1")
    assert len(body["files"]) == 6


@pytest.mark.parametrize("ref", ["", "   "])
def test_ref_required(client, history, ref):
    assert commit_diff(client, ref=ref) == (400, {"error": "Commit ref required"})


def test_missing_ref_param_ignores_filepath(client, history):
    assert commit_diff(client, filepath="edit.txt") == (400, {"error": "Commit ref required"})
    code, body = commit_diff(client, ref="HEAD", filepath="edit.txt")
    assert len(body["files"]) == 6


@pytest.mark.parametrize("ref", ["does-not-exist", "edit.txt"])
def test_unknown_revision_lists_nothing(client, history, ref):
    assert commit_diff(client, ref=ref) == (200, {"ref": ref, "files": []})


def test_one_file_patch(client, history):
    code, body = commit_diff(client, ref="HEAD", file=" edit.txt ")
    assert code == 200 and list(body) == ["file", "diff", "error"]
    assert body["file"] == "edit.txt" and body["error"] is None
    assert "second" in body["diff"] and "+TWO" in body["diff"] and "gone.txt" not in body["diff"]


def test_one_file_unknown_revision(client, history):
    code, body = commit_diff(client, ref="nope", file="edit.txt")
    assert code == 200 and body["diff"] == "" and "nope" in body["error"]


@pytest.mark.parametrize("file", [None, "edit.txt"])
def test_ref_is_never_an_option(client, history, tmp_path, file):
    out = tmp_path / "written"
    query = {"ref": f"--output={out}"}
    if file:
        query["file"] = file
    code, body = commit_diff(client, **query)
    assert code == 200
    assert not out.exists()


def checkout(client, body):
    r = client.post("/api/git/checkout-commit", json=body, query_string={"path": "proj"})
    return r.status_code, r.get_json()


def test_preview_detaches(client, history):
    first = git(history, "rev-parse", "HEAD~1").strip()
    code, body = checkout(client, {"ref": first})
    assert code == 200 and list(body) == ["ok", "stdout", "stderr", "mode"]
    assert body["ok"] is True and body["mode"] == "preview" and "detached HEAD" in body["stderr"]
    assert git(history, "rev-parse", "HEAD").strip() == first
    assert git(history, "branch", "--show-current") == ""


def test_file_restore_ignores_mode(client, history):
    code, body = checkout(client, {"ref": "HEAD~1", "filepath": "gone.txt", "mode": "reset-hard"})
    assert (code, body["mode"]) == (200, "reset-hard")
    assert (history / "gone.txt").read_text() == "a\nb\n"
    assert git(history, "branch", "--show-current") == "main\n"
    assert (history / "edit.txt").read_text() == "1\nTWO\n3\nnew\nlines\n"


def test_reset_hard(client, history):
    (history / "edit.txt").write_text("dirty\n")
    first = git(history, "rev-parse", "HEAD~1").strip()
    code, body = checkout(client, {"ref": first, "mode": "reset-hard"})
    assert code == 200 and body["ok"] is True
    assert git(history, "rev-parse", "main").strip() == first
    assert (history / "edit.txt").read_text() == "1\n2\n3\n4\n"


def test_mode_in_other_case_is_plain_checkout(client, history):
    code, body = checkout(client, {"ref": "HEAD~1", "mode": "RESET-HARD"})
    assert code == 200 and body["mode"] == "RESET-HARD"
    assert git(history, "branch", "--show-current") == ""
    assert git(history, "rev-parse", "main").strip() != git(history, "rev-parse", "HEAD").strip()


@pytest.mark.parametrize("body", [{}, {"ref": ""}, {"ref": None}, {"ref": 0}, {"filepath": "x"}])
def test_checkout_ref_required(client, history, body):
    assert checkout(client, body) == (400, {"error": "Commit ref required"})


@pytest.mark.parametrize("ref", ["--orphan=x", "-b", "--detach", "-"])
def test_checkout_refuses_option_like_ref(client, history, ref):
    for mode in ("preview", "reset-hard"):
        assert checkout(client, {"ref": ref, "mode": mode}) == (400, {"error": "Invalid commit ref"})
    assert git(history, "branch", "--show-current") == "main\n"


def test_ref_naming_a_file_keeps_its_changes(client, history):
    (history / "edit.txt").write_text("unsaved work\n")
    code, body = checkout(client, {"ref": "edit.txt"})
    assert code == 500 and body["error"]
    assert (history / "edit.txt").read_text() == "unsaved work\n"


def test_checkout_failure(client, history):
    code, body = checkout(client, {"ref": "no-such-commit"})
    assert code == 500 and "no-such-commit" in body["error"]


def test_checkout_empty_stderr_failure(client, history, monkeypatch):
    import routes.git as gitmod

    seen = []

    def silent_failure(args, cwd=None, timeout=60):
        seen.append((args.split()[0], timeout))
        return {"ok": False, "stdout": "", "stderr": "", "code": 1}

    monkeypatch.setattr(gitmod, "git_cmd", silent_failure)
    assert checkout(client, {"ref": "HEAD"}) == (500, {"error": "Operation failed"})
    # A git_cmd that runs no git tells nothing of where the repository lies,
    # so rev-parse is asked after the usual question.
    assert seen == [("symbolic-ref", 60), ("rev-parse", 60), ("checkout", 120)]


def test_checkout_body_must_be_object(client, history):
    r = client.post("/api/git/checkout-commit", json=["HEAD"], query_string={"path": "proj"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})


def test_git_messages_do_not_show_credentials(client, history, monkeypatch):
    import routes.git as gitmod

    message = "fatal: could not fetch 'https://u:ghp_SECRET@host/r.git'\n"
    monkeypatch.setattr(gitmod, "git_cmd", lambda args, cwd=None, timeout=60: {
        "ok": False, "stdout": "", "stderr": message, "code": 128})
    masked = "fatal: could not fetch 'https://***@host/r.git'\n"
    assert checkout(client, {"ref": "HEAD"}) == (500, {"error": masked})
    assert commit_diff(client, ref="HEAD", file="edit.txt")[1]["error"] == masked
