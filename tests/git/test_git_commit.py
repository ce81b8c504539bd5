"""POST /api/git/add, /api/git/commit and /api/git/delete-file against real repositories."""
import os
import subprocess

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.sync_helpers import post


def staged(repo):
    return git(repo, "diff", "--cached", "--name-status").splitlines()


# ---------------------------------------------------------------- add

@pytest.mark.parametrize("kwargs", [
    {},
    {"json": {}},
    {"json": {"paths": None}},
    {"json": {"paths": []}},
    {"data": "not json", "content_type": "text/plain"},
])
def test_add_without_paths_stages_everything(client, repo, kwargs):
    (repo / "new.txt").write_text("n")
    (repo / "README.md").write_text("changed")
    r = client.post("/api/git/add", query_string={"path": "proj"}, **kwargs)
    assert r.status_code == 200
    assert r.get_json() == {"ok": True, "stderr": ""}
    assert staged(repo) == ["M\tREADME.md", "A\tnew.txt"]


def test_add_named_paths_are_single_operands(client, repo):
    names = ["a b.txt", "it's $HOME;ls.txt", "x"]
    for n in names:
        (repo / n).write_text(n)
    assert post(client, "add", {"paths": names[:2]}) == (200, {"ok": True, "stderr": ""})
    assert sorted(staged(repo)) == ["A\ta b.txt", "A\tit's $HOME;ls.txt"]


def test_add_single_text_is_one_path(client, repo):
    (repo / "ab").write_text("x")
    (repo / "a").write_text("x")
    assert post(client, "add", {"paths": "ab"})[0] == 200
    assert staged(repo) == ["A\tab"]


def test_add_unmatched_path_reports_failure(client, repo):
    code, body = post(client, "add", {"paths": ["missing.txt"]})
    assert code == 200 and body["ok"] is False and "missing.txt" in body["stderr"]


def test_add_dash_path_is_a_path_not_an_option(client, repo):
    (repo / "other.txt").write_text("o")
    code, body = post(client, "add", {"paths": ["-A"]})
    assert code == 200 and body["ok"] is False
    assert staged(repo) == []


@pytest.mark.parametrize("paths", [{"a": 1}, 5, [1]])
def test_add_bad_paths_are_refused(client, repo, recorder, paths):
    assert post(client, "add", {"paths": paths}) == (400, {"error": "paths must be a list of texts"})
    assert not any(c.startswith("add") for c in recorder.calls)


# ---------------------------------------------------------------- commit

def test_commit_records_staged_changes(client, repo):
    (repo / "README.md").write_text("v2")
    git(repo, "add", "README.md")
    code, body = post(client, "commit", {"message": "second\n\nbody line"})
    assert code == 200
    assert list(body) == ["ok", "stdout"] and body["ok"] is True and "second" in body["stdout"]
    assert git(repo, "log", "-1", "--format=%B").strip() == "second\n\nbody line"


@pytest.mark.parametrize("kwargs", [
    {"json": {}},
    {"json": {"message": ""}},
    {"json": {"message": None}},
    {"data": "{bad json", "content_type": "application/json"},
    {},
])
def test_commit_message_required(client, repo, recorder, kwargs):
    r = client.post("/api/git/commit", query_string={"path": "proj"}, **kwargs)
    assert (r.status_code, r.get_json()) == (400, {"error": "Commit message required"})
    assert recorder.calls == []


def test_commit_with_nothing_staged_reports_git_explanation(client, repo):
    # The user's state, refused like an empty message, with git's explanation.
    code, body = post(client, "commit", {"message": "nothing"})
    assert code == 400 and list(body) == ["error"]
    assert body["error"].startswith("On branch main") and body["error"] == body["error"].strip()
    assert body["error"].endswith("nothing to commit, working tree clean")
    (repo / "README.md").write_text("v2")  # changed, but not staged
    code, body = post(client, "commit", {"message": "nothing"})
    assert code == 400 and body["error"].endswith('no changes added to commit (use "git add" and/or "git commit -a")')


def test_commit_blank_message_is_refused_by_git(client, repo):
    (repo / "README.md").write_text("v2")
    git(repo, "add", "README.md")
    code, body = post(client, "commit", {"message": "   "})
    assert code == 500 and "empty commit message" in body["error"]


def test_commit_message_like_an_option_is_the_message(client, repo):
    before = git(repo, "rev-parse", "HEAD").strip()
    (repo / "README.md").write_text("v2")
    git(repo, "add", "README.md")
    assert post(client, "commit", {"message": "--amend"})[0] == 200
    assert git(repo, "log", "-1", "--format=%s").strip() == "--amend"
    assert git(repo, "rev-parse", "HEAD~1").strip() == before


@pytest.mark.parametrize("result,want", [
    ({"ok": False, "stdout": "out text", "stderr": " \n", "code": 1}, "Commit failed (exit code 1)"),
    ({"ok": False, "stdout": "", "stderr": "", "code": 7}, "Commit failed (exit code 7)"),
    ({"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1}, "Command timed out"),
])
def test_commit_failure_text(client, repo, recorder, result, want):
    recorder.fake("commit ", result)
    assert post(client, "commit", {"message": "m"}) == (500, {"error": want})


# ---------------------------------------------------------------- delete-file

def delete(client, filepath, path="proj"):
    return post(client, "delete-file", {"filepath": filepath}, path=path)


def test_delete_untracked_file_and_folder(client, repo):
    (repo / "scratch.txt").write_text("s")
    (repo / "build" / "deep").mkdir(parents=True)
    (repo / "build" / "deep" / "o").write_text("o")
    assert delete(client, "scratch.txt") == (200, {"ok": True})
    assert delete(client, "build") == (200, {"ok": True})
    assert not (repo / "scratch.txt").exists() and not (repo / "build").exists()


def test_delete_tracked_file_stages_the_removal(client, repo):
    (repo / "README.md").write_text("local edit")
    assert delete(client, "README.md") == (200, {"ok": True})
    assert not (repo / "README.md").exists()
    assert staged(repo) == ["D\tREADME.md"]


def test_delete_tracked_file_already_gone(client, repo):
    (repo / "README.md").unlink()
    assert delete(client, "README.md") == (200, {"ok": True})
    assert staged(repo) == ["D\tREADME.md"]


def test_delete_folder_with_tracked_files_is_refused_by_git(client, workspace):
    repo = make_repo(workspace / "proj", {"src/a.py": "a", "src/b.py": "b"})
    code, body = delete(client, "src")
    assert code == 500 and "-r" in body["error"]
    assert (repo / "src" / "a.py").exists() and (repo / "src" / "b.py").exists()


def test_delete_outside_a_repository_works_on_disk(client, workspace):
    (workspace / "plain").mkdir()
    (workspace / "plain" / "f").write_text("f")
    assert delete(client, "f", path="plain") == (200, {"ok": True})
    assert not (workspace / "plain" / "f").exists()


def test_delete_missing_path(client, repo):
    assert delete(client, "no/such file") == (404, {"error": "File not found: no/such file"})


def test_delete_in_a_folder_that_does_not_exist(client, workspace):
    assert delete(client, "f", path="not-there") == (404, {"error": "File not found: f"})


@pytest.mark.parametrize("body", [{}, {"filepath": ""}, {"filepath": None}])
def test_delete_path_required(client, repo, body):
    assert post(client, "delete-file", body) == (400, {"error": "File path required"})


def test_delete_body_not_declared_as_json_is_refused(client, repo):
    r = client.post("/api/git/delete-file", query_string={"path": "proj"}, data="x", content_type="text/plain")
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})


@pytest.fixture
def outside(workspace, tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "keep.txt").write_text("keep")
    (workspace / "sibling").mkdir()
    (workspace / "sibling" / "keep.txt").write_text("keep")
    return victim


@pytest.mark.parametrize("filepath", [
    "../sibling/keep.txt", "../sibling", "..", ".", "./", "OUTSIDE/keep.txt", "OUTSIDE", "link/keep.txt",
    # The system ends a path at a NUL: "..\0x" would name the parent.
    "..\x00", "..\x00x", "sub/..\x00/..\x00", "README.md\x00/../..",
])
def test_delete_outside_the_repository_deletes_nothing(client, repo, outside, recorder, filepath):
    os.symlink(outside, repo / "link")
    filepath = filepath.replace("OUTSIDE", str(outside))
    code, body = delete(client, filepath)
    assert code == 400 and body["error"]
    assert (outside / "keep.txt").exists()
    assert (repo.parent / "sibling" / "keep.txt").exists()
    assert (repo / "README.md").exists()
    assert recorder.actions == []


def test_delete_with_nul_outside_a_repository_deletes_nothing(client, workspace):
    (workspace / "plain").mkdir()
    (workspace / "plain" / "f").write_text("f")
    code, body = delete(client, "..\x00", path="plain")
    assert code == 400 and body["error"]
    assert (workspace / "plain" / "f").exists()


@pytest.mark.parametrize("filepath", [".git", ".git/config", "sub/../.git/HEAD"])
def test_delete_inside_git_folder_is_refused(client, repo, filepath):
    code, body = delete(client, filepath)
    assert code == 400 and body["error"]
    assert (repo / ".git" / "config").exists() and (repo / ".git" / "HEAD").exists()


def test_delete_link_to_outside_folder_removes_only_the_link(client, repo, outside):
    os.symlink(outside, repo / "link")
    assert delete(client, "link") == (200, {"ok": True})
    assert not os.path.lexists(repo / "link")
    assert (outside / "keep.txt").exists()


def test_delete_treats_the_path_literally(client, workspace):
    repo = make_repo(workspace / "proj", {"a.txt": "a", "b.txt": "b"})
    (repo / "*.txt").write_text("odd name")
    assert delete(client, "*.txt") == (200, {"ok": True})
    assert not (repo / "*.txt").exists()
    assert (repo / "a.txt").exists() and (repo / "b.txt").exists()
    assert staged(repo) == []


@pytest.mark.parametrize("result", [
    {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1},
    {"ok": False, "stdout": "", "stderr": "fatal: index file corrupt", "code": 128},
])
def test_tracked_file_survives_a_failed_test(client, workspace, recorder, result):
    repo = make_repo(workspace / "proj", {"src/main.py": "precious"})
    recorder.fake("--literal-pathspecs ls-files", result)
    code, body = delete(client, "src")
    assert code == 500 and body["error"] == result["stderr"]
    assert (repo / "src" / "main.py").read_text() == "precious"


def test_untracked_file_deleted_whatever_language_git_speaks(client, repo, recorder):
    (repo / "scratch.txt").write_text("s")
    recorder.fake("--literal-pathspecs ls-files", {
        "ok": False, "stdout": "", "code": 1,
        "stderr": "错误：路径规格 'scratch.txt' 未匹配任何 git 已知文件\n"})
    assert delete(client, "scratch.txt") == (200, {"ok": True})
    assert not (repo / "scratch.txt").exists()


def test_locked_index_keeps_the_tracked_file(client, repo):
    (repo / ".git" / "index.lock").write_text("")
    code, body = delete(client, "README.md")
    assert code == 500 and "index.lock" in body["error"]
    assert (repo / "README.md").exists()


def raw_message(repo):
    """The message git stored in HEAD, byte for byte."""
    done = subprocess.run(["git", "cat-file", "commit", "HEAD"], cwd=repo, capture_output=True, check=True)
    return done.stdout.split(b"\n\n", 1)[1]


MESSAGES = [
    "subject",
    "subject\n\nbody\n",
    "  leading blanks\n\n\n\nblank lines between",
    "trailing white space \t\nnext line   \n\n\n",
    "# a hash line\nsecond",
    "subject\n# like a comment\n#",
    "\n\nleading empty lines",
    "crlf\r\nline",
    "tab\tinside, unicode \u2713, a backslash \\",
    "-F",
]


def test_commit_message_is_stored_as_git_stores_one_given_on_its_command_line(client, repo, tmp_path):
    # The route hands git the message in a file; git must clean it exactly
    # as one given with -m (no editor runs either way).
    twin = make_repo(tmp_path / "twin")
    for i, message in enumerate(MESSAGES):
        for r in (repo, twin):
            (r / "f.txt").write_text(str(i))
            git(r, "add", "f.txt")
        assert post(client, "commit", {"message": message})[0] == 200, message
        git(twin, "commit", "-q", "-m", message)
        assert raw_message(repo) == raw_message(twin), message


def test_commit_message_longer_than_a_command_line_argument(client, repo):
    message = "subject\n\n" + "word " * 40_000 + "end"
    (repo / "README.md").write_text("v2")
    git(repo, "add", "README.md")
    code, body = post(client, "commit", {"message": message})
    assert code == 200 and body["ok"] is True
    assert raw_message(repo) == message.encode() + b"\n"


def test_add_any_number_of_paths_up_to_the_longest_path(client, repo):
    # 600 paths of about 4,000 bytes each (each within the 4095 bytes a path
    # may take): more than a command line holds in all (2 MiB with the usual
    # 8 MiB stack), and within the request body's 4 MiB.
    for i in range(600):
        (repo / f"f{i}.txt").write_text(str(i))
    paths = ["./" * 1_995 + f"f{i}.txt" for i in range(600)]
    assert max(len(p) for p in paths) <= 4095
    assert post(client, "add", {"paths": paths}) == (200, {"ok": True, "stderr": ""})
    assert sorted(staged(repo)) == sorted(f"A\tf{i}.txt" for i in range(600))
