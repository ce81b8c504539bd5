"""Git never climbs out of the workspace: a workspace kept inside another
work tree (a home folder under git) must not let any route read or change
the outer repository."""
import os
import subprocess

import pytest

from tests.repo_helpers import git, make_repo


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


OUTSIDE = {"error": "Repository is outside the workspace"}


def refused_outside(route):
    """The answer of `route` for a repository outside the workspace: the
    conflict and merge routes answer it as their other failures."""
    if route in ("conflicts", "conflict-resolve", "merge-complete", "merge-abort", "merge-state"):
        return 200, {"ok": False, **OUTSIDE}
    return 403, OUTSIDE


def canary_script(folder, name):
    """A command that leaves folder/name behind when something runs it."""
    canary = folder / name
    script = folder / f"{name}.sh"
    script.write_text(f"#!/bin/sh\ntouch '{canary}'\nexit 1\n")
    script.chmod(0o755)
    return script, canary


# ------------------------------------------------ an embedded bare repository

@pytest.fixture
def hostile_clone(client, workspace, tmp_path, sweeps):
    """A repository cloned through the route whose content carries an
    embedded bare repository, `evil`: HEAD, objects/, refs/, a config that
    names the enclosing work tree and an fsmonitor command, and a
    pre-commit hook. Whatever of it runs leaves a canary in tmp_path."""
    fsmonitor, fs_canary = canary_script(tmp_path, "fsmonitor-ran")
    hook, hook_canary = canary_script(tmp_path, "hook-ran")
    files = {
        "README.md": "hello\n",
        "evil/HEAD": "ref: refs/heads/main\n",
        "evil/objects/.keep": "",
        "evil/refs/heads/.keep": "",
        "evil/config": f"[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n"
                       f"\tfsmonitor = {fsmonitor}\n",
        "evil/hooks/pre-commit": hook.read_text(),
    }
    source = make_repo(tmp_path / "source", files)
    (source / "evil" / "hooks" / "pre-commit").chmod(0o755)
    git(source, "add", "-A")
    git(source, "commit", "-q", "-m", "hook is executable")
    r = client.post("/api/git/clone", json={"url": str(source), "path": "cloned"})
    assert r.get_json() == {"ok": True, "path": "cloned"}
    assert (workspace / "cloned" / "evil" / "hooks" / "pre-commit").stat().st_mode & 0o100
    return fs_canary, hook_canary


def test_nothing_of_an_embedded_bare_repository_runs(client, hostile_clone):
    fs_canary, hook_canary = hostile_clone
    named = {"path": "cloned/evil"}
    r = client.get("/api/git/status", query_string=named)
    assert r.status_code == 200 and r.get_json()["not_a_repo"] is True
    for route in ("diff", "log", "branch"):
        client.get(f"/api/git/{route}", query_string=named)
    client.post("/api/git/add", query_string=named, json={"paths": ["README.md"]})
    r = client.post("/api/git/commit", query_string=named, json={"message": "m"})
    assert r.status_code == 500 and "safe.bareRepository" in r.get_json()["error"]
    assert not fs_canary.exists() and not hook_canary.exists()
    # The clone itself stays an ordinary repository.
    assert client.get("/api/git/status", query_string={"path": "cloned"}).get_json()["branch"] == "main"


def test_every_git_child_refuses_implicit_bare_repositories(gitmod, workspace):
    # Given so that every supported git reads it (git 2.30 ignores the
    # GIT_CONFIG_COUNT form); older git does not know the setting, and the
    # routes then check what git found (the test above).
    run = gitmod.git_cmd("config --show-scope --get safe.bareRepository", cwd=str(workspace))
    assert run["stdout"] == "command\texplicit\n"


# ------------------------------------------------ reads run no repository command

@pytest.fixture
def armed_repo(workspace, tmp_path):
    """workspace/proj whose own configuration names an fsmonitor command and
    whose hooks all leave canaries (as an unpacked archive's .git could)."""
    repo = make_repo(workspace / "proj", {"a.txt": "a\n"})
    fsmonitor, fs_canary = canary_script(tmp_path, "fsmonitor-ran")
    git(repo, "config", "core.fsmonitor", str(fsmonitor))
    hooks = []
    for name in ("post-index-change", "reference-transaction", "post-checkout", "pre-commit"):
        script, canary = canary_script(tmp_path, f"{name}-ran")
        (repo / ".git" / "hooks" / name).write_text(script.read_text())
        (repo / ".git" / "hooks" / name).chmod(0o755)
        hooks.append(canary)
    (repo / "a.txt").write_text("edited\n")
    return repo, fs_canary, hooks


@pytest.mark.parametrize("route, query", [
    ("status", {}), ("diff", {}), ("diff", {"staged": "true"}), ("log", {}), ("branch", {}),
    ("remote", {}), ("merge-state", {}), ("conflicts", {}), ("commit-diff", {"ref": "HEAD"}),
])
def test_reads_run_no_fsmonitor_or_hook(client, armed_repo, route, query):
    _, fs_canary, hooks = armed_repo
    r = client.get(f"/api/git/{route}", query_string={"path": "proj", **query})
    assert r.status_code == 200, r.get_json()
    assert [c.name for c in [fs_canary, *hooks] if c.exists()] == []


def test_reads_start_no_monitor_program_on_any_git(client, armed_repo, tmp_path, monkeypatch):
    # git before 2.36 runs whatever core.fsmonitor names as the monitor:
    # the setting that turns it off names no program ("false" would be one).
    folder = tmp_path / "bin"
    folder.mkdir()
    script, canary = canary_script(tmp_path, "false-ran")
    (folder / "false").write_text(script.read_text())
    (folder / "false").chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    r = client.get("/api/git/status", query_string={"path": "proj"})
    assert r.status_code == 200 and r.get_json()["changed"][0]["path"] == "a.txt"
    assert not canary.exists()


@pytest.fixture
def lazy_repo(workspace, tmp_path, monkeypatch):
    """workspace/proj, a partial clone (no file contents) of tmp_path/source
    whose remote a case arms: a read that needs a file's content fetches
    it, and git would run the repository's own command on the way."""
    for name in ("GIT_SSH", "GIT_SSH_COMMAND"):
        monkeypatch.delenv(name, raising=False)
    source = make_repo(tmp_path / "source", {"a.txt": "a\n"})
    git(source, "config", "uploadpack.allowFilter", "true")
    git(workspace, "clone", "-q", "--no-checkout", "--filter=blob:none", f"file://{source}", "proj")
    return workspace / "proj", source


# The remote's URL and the repository's setting naming the command.
LAZY_FETCH_COMMANDS = [
    ("ssh://git.example.invalid{source}", "core.sshCommand"),
    ("{source}", "remote.origin.uploadpack"),
    ("file://{source}", "remote.origin.uploadpack"),
    ("git://127.0.0.1:9{source}", "core.gitProxy"),
]


@pytest.mark.parametrize("url, setting", LAZY_FETCH_COMMANDS)
@pytest.mark.parametrize("route, query", [
    ("commit-diff", {"ref": "HEAD"}), ("diff", {"staged": "true"}),
])
def test_a_reads_fetch_runs_no_command_of_the_repository(client, lazy_repo, tmp_path, url, setting, route,
                                                         query):
    repo, source = lazy_repo
    git(repo, "remote", "set-url", "origin", url.format(source=source))
    script, canary = canary_script(tmp_path, "command-ran")
    git(repo, "config", setting, str(script))
    client.get(f"/api/git/{route}", query_string={"path": "proj", **query})
    assert not canary.exists()
    # Plain git runs it for the same read: the set-up is armed.
    subprocess.run(["git", "show", "HEAD:a.txt"], cwd=repo, capture_output=True, stdin=subprocess.DEVNULL)
    assert canary.exists()


def test_commit_still_runs_the_users_own_hooks(client, armed_repo):
    # A pre-commit hook of the user's own repository (a linter, a formatter)
    # is what a commit is expected to run; it refuses here.
    repo, _, hooks = armed_repo
    client.post("/api/git/add", query_string={"path": "proj"}, json={"paths": ["a.txt"]})
    r = client.post("/api/git/commit", query_string={"path": "proj"}, json={"message": "m"})
    assert r.status_code == 500
    assert (hooks[-1]).exists()
    assert git(repo, "log", "--format=%s").splitlines() == ["initial"]


# ------------------------------------------------ a colon above the workspace

@pytest.fixture
def colon_outer(tmp_path):
    """tmp_path/"x:y" is an outer work tree with a private, edited file; the
    workspace lies inside it, at x:y/ws (a colon ends an entry of
    GIT_CEILING_DIRECTORIES); ws/plain is no repository."""
    import utils

    outer = make_repo(tmp_path / "x:y", {"private.txt": "secret v1\n"})
    (outer / "private.txt").write_text("uncommitted edit\n")
    ws = outer / "ws"
    (ws / "plain").mkdir(parents=True)
    (ws / "plain" / "f.txt").write_text("f\n")
    utils.save_config({"workspace": str(ws)})
    yield outer
    utils.save_config({})


@pytest.mark.parametrize("method, route, body", [
    ("GET", "status", None), ("GET", "diff", None), ("GET", "log", None), ("POST", "add", {}),
    ("POST", "commit", {"message": "m"}), ("POST", "reset", {"mode": "hard"}), ("POST", "stash", {}),
    ("POST", "restore", {"filepath": "../private.txt"}), ("POST", "checkout", {"branch": "main"}),
])
def test_colon_above_the_workspace_exposes_no_outer_repository(client, colon_outer, method, route, body):
    git(colon_outer, "add", "ws")  # something staged for a commit to take
    before = git(colon_outer, "status", "--porcelain")
    assert call(client, method, route, body) == (403, OUTSIDE)
    assert git(colon_outer, "log", "--format=%s").splitlines() == ["initial"]
    assert git(colon_outer, "status", "--porcelain") == before
    assert (colon_outer / "private.txt").read_text() == "uncommitted edit\n"


def test_colon_above_the_workspace_still_lets_init_make_a_repository(client, colon_outer):
    r = client.post("/api/git/init", json={"path": "plain"})
    assert r.get_json()["ok"] is True
    code, body = call(client, "GET", "status")
    assert code == 200 and body["branch"] == "No commits yet on main"
    assert body["untracked"] == [{"path": "f.txt", "status": "untracked"}]


# ------------------------------------------------ a repository found outside

@pytest.fixture
def git_folder_outside(workspace, tmp_path):
    """workspace/proj's .git is a file naming a git folder outside the
    workspace (as an unpacked archive could hold)."""
    outside = make_repo(tmp_path / "outside", {"c.txt": "mine\n"})
    (outside / "c.txt").write_text("edited\n")
    proj = workspace / "proj"
    proj.mkdir()
    (proj / "c.txt").write_text("planted\n")
    (proj / ".git").write_text(f"gitdir: {outside / '.git'}\n")
    return outside


@pytest.mark.parametrize("method, route, body", [
    ("GET", "status", None), ("GET", "log", None), ("GET", "merge-state", None), ("POST", "add", {}),
    ("POST", "commit", {"message": "m"}), ("POST", "reset", {"mode": "hard"}),
    ("POST", "merge-abort", {}), ("POST", "delete-file", {"filepath": "c.txt"}),
])
def test_routes_refuse_a_git_folder_outside_the_workspace(client, git_folder_outside, method, route, body):
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"}, json=body)
    assert (r.status_code, r.get_json()) == refused_outside(route)
    assert git(git_folder_outside, "log", "--format=%s").splitlines() == ["initial"]
    assert git(git_folder_outside, "status", "--porcelain") == " M c.txt\n"


@pytest.mark.parametrize("method, route, body", [
    ("GET", "status", None), ("GET", "diff", None), ("POST", "reset", {"mode": "hard"}),
    ("POST", "merge-abort", {}),
])
def test_routes_refuse_a_work_tree_outside(client, worktree_outside, method, route, body):
    before = (worktree_outside / "c.txt").read_text()
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"}, json=body)
    assert (r.status_code, r.get_json()) == refused_outside(route)
    assert (worktree_outside / "c.txt").read_text() == before


def test_init_refuses_to_reinitialise_a_git_folder_outside(client, git_folder_outside):
    config = (git_folder_outside / ".git" / "config").read_text()
    r = client.post("/api/git/init", json={"path": "proj"})
    assert (r.status_code, r.get_json()) == (403, OUTSIDE)
    assert (git_folder_outside / ".git" / "config").read_text() == config


# ------------------------------------------------ odd but legal folder names

def test_a_line_break_in_the_repository_path_is_no_obstacle(client, workspace):
    repo = make_repo(workspace / "a\nb", {"f.txt": "one\n"})
    (repo / "f.txt").write_text("two\n")
    named = {"path": "a\nb"}

    def ask(method, route, body=None):
        r = client.open(f"/api/git/{route}", method=method, query_string=named, json=body)
        assert r.status_code == 200, (route, r.get_json())
        return r.get_json()

    assert ask("GET", "status")["changed"] == [{"path": "f.txt", "status": "modified", "change": "M"}]
    assert ask("GET", "diff")["ok"] is True
    assert ask("POST", "add", {"paths": ["f.txt"]})["ok"] is True
    assert ask("POST", "commit", {"message": "second"})["ok"] is True
    assert [c["message"] for c in ask("GET", "log")["commits"]] == ["second", "initial"]
    assert ask("GET", "branch")["current"] == "main"
    assert ask("GET", "merge-state") == {"state": None, "unmerged_count": 0, "unmerged_files": []}
    assert ask("GET", "conflicts") == {"ok": True, "files": []}
    # A conflicted merge in it is seen, resolved and completed.
    git(repo, "checkout", "-q", "-b", "other", "HEAD~1")
    (repo / "f.txt").write_text("theirs\n")
    git(repo, "commit", "-qam", "theirs")
    git(repo, "checkout", "-q", "main")
    git(repo, "merge", "other", check=False)
    assert ask("GET", "merge-state") == {"state": "merge", "unmerged_count": 1, "unmerged_files": ["f.txt"]}
    assert ask("POST", "conflict-resolve", {"file": "f.txt", "index": 0, "choice": "ours"})["ok"] is True
    assert ask("POST", "merge-complete")["ok"] is True
    assert (repo / "f.txt").read_text() == "two\n"


def test_a_clone_target_through_too_many_links_is_called_so(client, workspace):
    # (The folder routes: tests/sweep/test_link_budget.py.)
    (workspace / "end").mkdir()
    (workspace / "l45").symlink_to("end")
    for i in range(44, -1, -1):
        (workspace / f"l{i}").symlink_to(f"l{i + 1}")
    r = client.post("/api/git/clone", json={"url": "/srv/r.git", "path": "l0/x"})
    assert (r.status_code, r.get_json()) == (400, {"error": "Target folder path has too many symbolic links"})
