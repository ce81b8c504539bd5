"""POST /api/git/merge-complete, POST /api/git/merge-abort and
GET /api/git/merge-state against real merges, rebases, cherry-picks and
reverts."""
import pytest

from tests.repo_helpers import git, make_repo
from tests.git.conflict_helpers import (
    conflicts, diverge, lines, merge_abort, merge_complete, merge_conflict, merge_state, resolve, write)

SIMPLE = {"base": {"f.txt": "base\n"}, "ours": {"f.txt": "ours\n"},
          "theirs": {"f.txt": "theirs\n"}}
NO_MERGE = "没有正在进行的合并"


def head(repo):
    return git(repo, "rev-parse", "HEAD").strip()


def parents(repo, rev="HEAD"):
    return git(repo, "rev-list", "--parents", "-n1", rev).split()[1:]


def staged(repo):
    """Staged names, without the unmerged ones."""
    return git(repo, "diff", "--cached", "--name-only", "--diff-filter=u").split()


@pytest.fixture
def merging(workspace):
    return merge_conflict(workspace, **SIMPLE)


def test_pull_resolve_complete_gives_a_clean_merge_commit(client, workspace, tmp_path):
    remote = tmp_path / "remote.git"
    git(tmp_path, "init", "-q", "--bare", str(remote))
    mid = ["c1", "c2", "c3", "c4", "c5"]
    repo = make_repo(workspace / "proj", {"app.py": lines("a", *mid, "b"), "sub/z.txt": "z\n"})
    git(repo, "remote", "add", "origin", str(remote))
    git(repo, "push", "-q", "-u", "origin", "main")
    other = tmp_path / "other"
    git(tmp_path, "clone", "-q", str(remote), str(other))
    write(other / "app.py", lines("a remote", *mid, "b remote"))
    git(other, "commit", "-qam", "remote edit")
    git(other, "push", "-q")
    write(repo / "app.py", lines("a local", *mid, "b local"))
    git(repo, "commit", "-qam", "local edit")
    git(repo, "-c", "pull.rebase=false", "pull", "-q", check=False)

    assert merge_state(client) == {"state": "merge", "unmerged_count": 1,
                                   "unmerged_files": ["app.py"]}
    [entry] = conflicts(client)["files"]
    assert [b["index"] for b in entry["conflicts"]] == [0, 1]
    assert resolve(client, "app.py", 1, "theirs")["remaining_in_file"] == 1
    assert resolve(client, "app.py", 0, "both")["remaining_in_file"] == 0
    # The run launcher's temporary files lie around; they stay out of the commit.
    write(repo / ".quillon_tmp.py", "print(1)\n")
    write(repo / "sub" / ".quillon_tmp_cpp", b"\x7fELF")

    r = merge_complete(client)
    assert r["ok"] is True and list(r) == ["ok", "stdout", "stderr"]
    assert len(parents(repo)) == 2
    assert git(repo, "show", "HEAD:app.py") == lines("a local", "a remote", *mid, "b remote")
    assert git(repo, "ls-files") .split() == ["app.py", "sub/z.txt"]
    assert git(repo, "status", "--porcelain").split("\n")[:2] == ["?? .quillon_tmp.py",
                                                                "?? sub/.quillon_tmp_cpp"]
    assert merge_state(client) == {"state": None, "unmerged_count": 0, "unmerged_files": []}


def test_markers_left_are_refused_and_stay_resolvable(client, merging):
    write(merging / "extra.txt", "new file\n")
    before = head(merging)
    r = merge_complete(client)
    assert r == {"ok": False, "error": "以下文件仍有冲突标记未解决: f.txt",
                 "files_with_markers": ["f.txt"]}
    assert head(merging) == before
    assert staged(merging) == ["extra.txt"]
    assert "<<<<<<<" in (merging / "f.txt").read_text()
    # What the refusal staged is there, but no conflict of git's.
    assert resolve(client, "extra.txt", 0, "theirs") == {"ok": False,
                                                         "error": "extra.txt has no unresolved conflict"}
    assert (merging / "extra.txt").read_text() == "new file\n"
    # Still unmerged for git, so still listed and resolvable.
    assert merge_state(client) == {"state": "merge", "unmerged_count": 1,
                                   "unmerged_files": ["f.txt"]}
    assert [f["file"] for f in conflicts(client)["files"]] == ["f.txt"]
    assert resolve(client, "f.txt", 0, "theirs")["remaining_in_file"] == 0
    assert merge_complete(client)["ok"] is True
    assert git(merging, "show", "HEAD:f.txt") == "theirs\n"
    assert git(merging, "show", "HEAD:extra.txt") == "new file\n"


def test_marker_strings_anywhere_count_and_first_five_are_named(client, workspace):
    names = [f"m{i}.txt" for i in range(6)]
    repo = merge_conflict(workspace, **SIMPLE)
    resolve(client, "f.txt", 0, "theirs")
    for name in names:
        write(repo / name, "x <<<<<<< y ======= z >>>>>>> w\n")
    write(repo / "half.txt", "<<<<<<< a\n>>>>>>> b\n")  # no separator: not marked
    r = merge_complete(client)
    assert r["error"] == "以下文件仍有冲突标记未解决: " + ", ".join(names[:5])
    assert r["files_with_markers"] == names
    assert sorted(staged(repo)) == ["f.txt", "half.txt"]


def test_subfolder_request_and_non_ascii_names(client, workspace):
    name = "文档/冲突 [1].txt"
    repo = merge_conflict(workspace, {name: "v\n", "sub/k.txt": "k\n", "文档/冲突 1.txt": "s\n"},
                          {name: "ours\n"}, {name: "theirs\n"})
    write(repo / "文档/冲突 1.txt", "edited too\n")
    write(repo / "-dash.txt", "<<<<<<<\n=======\n>>>>>>>\n")
    r = merge_complete(client, "proj/sub")
    assert r["files_with_markers"] == ["-dash.txt", name]
    # Only the marked files left the index, not the one the brackets also match.
    assert git(repo, "diff", "--cached", "--name-only", "--diff-filter=u", "-z").split("\0")[:-1] == ["文档/冲突 1.txt"]
    assert git(repo, "ls-files", "-u", "-z").count("冲突 [1].txt") == 3
    (repo / "-dash.txt").unlink()
    assert merge_state(client, "proj/sub")["state"] == "merge"
    assert resolve(client, name, 0, "theirs", path="proj/sub")["ok"] is True
    assert merge_complete(client, "proj/sub")["ok"] is True
    assert len(parents(repo)) == 2
    assert git(repo, "show", "HEAD:文档/冲突 [1].txt") == "theirs\n"


def test_markers_far_into_a_large_file_are_found(client, merging):
    """The search holds a small piece at a time, yet reads a file larger than
    any conflict listing reads to its end."""
    resolve(client, "f.txt", 0, "theirs")
    size = 20 << 20
    with open(merging / "big.log", "wb") as f:
        f.truncate(size)  # sparse: no disk
        f.seek(size)
        f.write(b"<<<<<<< a\n=======\n>>>>>>> b\n")
    with open(merging / "clean.log", "wb") as f:
        f.truncate(size)
    before = head(merging)
    assert merge_complete(client) == {"ok": False, "error": "以下文件仍有冲突标记未解决: big.log",
                                      "files_with_markers": ["big.log"]}
    assert head(merging) == before
    assert sorted(staged(merging)) == ["clean.log", "f.txt"]


def test_nothing_in_progress_commits_nothing(client, workspace):
    repo = make_repo(workspace / "proj")
    write(repo / "work.txt", "unfinished\n")
    git(repo, "add", "work.txt")
    before = head(repo)
    assert merge_complete(client) == {"ok": False, "error": NO_MERGE}
    assert head(repo) == before and staged(repo) == ["work.txt"]
    (workspace / "plain").mkdir()
    assert merge_complete(client, "plain") == {"ok": False, "error": NO_MERGE}


def test_missing_merge_message_falls_back(client, merging):
    resolve(client, "f.txt", 0, "theirs")
    (merging / ".git" / "MERGE_MSG").unlink()
    r = merge_complete(client)
    assert r["ok"] is True
    assert git(merging, "log", "-1", "--format=%s").strip() == "Merge remote changes"
    assert len(parents(merging)) == 2


def test_staging_time_out(client, merging, recorder):
    recorder.fake("add ", {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1})
    assert merge_complete(client) == {"ok": False, "error": "git add 失败: Command timed out"}


def test_failed_commit_is_reported(client, merging):
    resolve(client, "f.txt", 0, "ours")
    hook = merging / ".git" / "hooks" / "pre-commit"
    write(hook, "#!/bin/sh\necho refused by hook >&2\nexit 1\n")
    hook.chmod(0o755)
    r = merge_complete(client)
    assert r["ok"] is False and list(r) == ["ok", "error", "stderr"]
    assert "refused by hook" in r["stderr"] and r["error"] == "提交失败: " + r["stderr"]
    assert merge_state(client)["state"] == "merge"


def test_state_and_abort_with_nothing_in_progress(client, workspace):
    make_repo(workspace / "proj")
    assert merge_state(client) == {"state": None, "unmerged_count": 0, "unmerged_files": []}
    r = merge_abort(client)
    assert r["ok"] is False and list(r) == ["ok", "stdout", "stderr"]
    assert "MERGE_HEAD" in r["stderr"]


def test_merge_abort_restores(client, merging):
    before = head(merging)
    assert merge_abort(client)["ok"] is True
    assert merge_state(client)["state"] is None
    assert (merging / "f.txt").read_text() == "ours\n" and head(merging) == before


def test_state_counts_only_unmerged(client, workspace):
    repo = merge_conflict(workspace, {"a.txt": "1\n", "b.txt": "1\n"},
                          {"a.txt": "2\n", "b.txt": "2\n"}, {"a.txt": "3\n", "b.txt": "3\n"})
    assert merge_state(client)["unmerged_files"] == ["a.txt", "b.txt"]
    git(repo, "add", "a.txt", "b.txt")
    assert merge_state(client) == {"state": "merge", "unmerged_count": 0, "unmerged_files": []}


@pytest.fixture
def failing_editor(monkeypatch):
    """Every editor git could pick fails: finishing must never open one."""
    for name in ("GIT_EDITOR", "EDITOR", "VISUAL"):
        monkeypatch.setenv(name, "false")


def _conflicting_branches(workspace):
    repo = make_repo(workspace / "proj")
    diverge(repo, {"r.txt": "base\n"}, {"r.txt": "main side\n"}, {"r.txt": "other side\n"})
    return repo


@pytest.mark.parametrize("backend, state", [("--merge", "rebase-interactive"),
                                            ("--apply", "rebase")])
def test_rebase_conflict_completes_the_rebase(client, workspace, failing_editor, backend, state):
    repo = _conflicting_branches(workspace)
    git(repo, "checkout", "-q", "other")
    git(repo, "rebase", backend, "main", check=False)
    assert merge_state(client) == {"state": state, "unmerged_count": 1, "unmerged_files": ["r.txt"]}
    resolve(client, "r.txt", 0, "both")
    r = merge_complete(client)
    assert r["ok"] is True, r
    assert merge_state(client)["state"] is None
    assert git(repo, "rev-parse", "--abbrev-ref", "HEAD").strip() == "other"
    assert parents(repo) == [git(repo, "rev-parse", "main").strip()]
    assert git(repo, "log", "-1", "--format=%s").strip() == "theirs"
    assert (repo / "r.txt").read_text() == "main side\nother side\n"


def test_rebase_abort(client, workspace):
    repo = _conflicting_branches(workspace)
    git(repo, "checkout", "-q", "other")
    before = head(repo)
    git(repo, "rebase", "main", check=False)
    assert merge_abort(client)["ok"] is True
    assert merge_state(client)["state"] is None and head(repo) == before


def test_cherry_pick_conflict_completes_the_pick(client, workspace, failing_editor):
    repo = _conflicting_branches(workspace)
    main_before = head(repo)
    git(repo, "cherry-pick", "other", check=False)
    assert merge_state(client)["state"] == "cherry-pick"
    resolve(client, "r.txt", 0, "theirs")
    assert merge_complete(client)["ok"] is True
    assert merge_state(client)["state"] is None
    assert parents(repo) == [main_before]
    assert git(repo, "log", "-1", "--format=%s").strip() == "theirs"


def test_cherry_pick_and_revert_abort(client, workspace):
    repo = _conflicting_branches(workspace)
    before = head(repo)
    git(repo, "cherry-pick", "other", check=False)
    assert merge_abort(client)["ok"] is True
    assert head(repo) == before and merge_state(client)["state"] is None
    write(repo / "r.txt", "later\n")
    git(repo, "commit", "-qam", "later")
    git(repo, "revert", "--no-edit", "HEAD~1", check=False)
    assert merge_state(client)["state"] == "revert"
    assert merge_abort(client)["ok"] is True
    assert merge_state(client)["state"] is None and (repo / "r.txt").read_text() == "later\n"


def test_revert_conflict_completes_the_revert(client, workspace, failing_editor):
    repo = _conflicting_branches(workspace)
    write(repo / "r.txt", "later\n")
    git(repo, "commit", "-qam", "later")
    git(repo, "revert", "--no-edit", "HEAD~1", check=False)
    resolve(client, "r.txt", 0, "theirs")
    assert merge_complete(client)["ok"] is True
    assert merge_state(client)["state"] is None
    assert git(repo, "log", "-1", "--format=%s").strip().startswith("Revert")


@pytest.mark.parametrize("operation", ["cherry-pick", "revert", "rebase --apply", "rebase --merge"])
def test_step_left_empty_by_keeping_ours_is_dropped(client, workspace, failing_editor, operation):
    repo = _conflicting_branches(workspace)
    if operation == "revert":
        write(repo / "r.txt", "later\n")
        git(repo, "commit", "-qam", "later")
        git(repo, "revert", "--no-edit", "HEAD~1", check=False)
    elif operation == "cherry-pick":
        git(repo, "cherry-pick", "other", check=False)
    else:
        git(repo, "checkout", "-q", "other")
        git(repo, *operation.split(), "main", check=False)
    before = git(repo, "rev-parse", "HEAD").strip()
    assert merge_state(client)["unmerged_count"] == 1
    assert resolve(client, "r.txt", 0, "ours")["remaining_in_file"] == 0
    r = merge_complete(client)
    assert r["ok"] is True, r
    assert merge_state(client)["state"] is None
    assert head(repo) == before and git(repo, "status", "--porcelain") == ""


def test_subfolder_and_linked_worktree_are_seen(client, workspace):
    repo = merge_conflict(workspace, {**SIMPLE["base"], "sub/x": "x\n"}, SIMPLE["ours"],
                          SIMPLE["theirs"])
    assert merge_state(client, "proj/sub")["state"] == "merge"
    git(repo, "merge", "--abort")
    git(repo, "worktree", "add", "-q", "-b", "wt", str(workspace / "wt"), "main")
    wt = workspace / "wt"
    git(wt, "merge", "other", check=False)
    assert (wt / ".git").is_file()
    assert merge_state(client, "wt") == {"state": "merge", "unmerged_count": 1,
                                         "unmerged_files": ["f.txt"]}
    assert merge_state(client) == {"state": None, "unmerged_count": 0, "unmerged_files": []}
    resolve(client, "f.txt", 0, "ours", path="wt")
    assert merge_complete(client, "wt")["ok"] is True
    assert len(parents(wt)) == 2


def test_routes_registered_with_their_methods(app):
    rules = {r.rule: r for r in app.url_map.iter_rules()}
    want = {"/api/git/conflicts": ("GET", "git_conflicts"),
            "/api/git/conflict-resolve": ("POST", "git_conflict_resolve"),
            "/api/git/merge-complete": ("POST", "git_merge_complete"),
            "/api/git/merge-abort": ("POST", "git_merge_abort"),
            "/api/git/merge-state": ("GET", "git_merge_state")}
    for rule, (method, name) in want.items():
        assert rules[rule].methods - {"HEAD", "OPTIONS"} == {method}, rule
        assert rules[rule].endpoint == "git." + name


def test_folder_that_is_not_text_is_refused(client, workspace):
    r = client.get("/api/git/merge-state", json={"path": 7})
    assert (r.status_code, r.get_json()) == (400, {"error": "The requested folder must be text"})


@pytest.mark.parametrize("operation", ["cherry-pick", "rebase --merge", "rebase --apply", "revert"])
def test_markers_left_stay_resolvable_in_every_operation(client, workspace, failing_editor, operation):
    # Outside a plain merge, "update-index --unresolve" does nothing and exits 0:
    # the file stayed staged with its markers, unlisted and unresolvable.
    repo = _conflicting_branches(workspace)
    if operation == "revert":
        write(repo / "r.txt", "later\n")
        git(repo, "commit", "-qam", "later")
        git(repo, "revert", "--no-edit", "HEAD~1", check=False)
    elif operation == "cherry-pick":
        git(repo, "cherry-pick", "other", check=False)
    else:
        git(repo, "checkout", "-q", "other")
        git(repo, "rebase", operation.split()[1], "main", check=False)
    r = merge_complete(client)
    assert r == {"ok": False, "error": "以下文件仍有冲突标记未解决: r.txt", "files_with_markers": ["r.txt"]}
    assert staged(repo) == []
    assert [f["file"] for f in conflicts(client)["files"]] == ["r.txt"]
    assert resolve(client, "r.txt", 0, "theirs")["ok"] is True
    assert merge_complete(client)["ok"] is True, operation
    assert merge_state(client)["state"] is None
