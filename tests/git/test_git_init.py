"""POST /api/git/init against real folders."""
import os

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.sync_helpers import post


def init(client, path="proj", **kwargs):
    return post(client, "init", path=path, **kwargs)


def local_identity(repo):
    return git(repo, "config", "--local", "--get-regexp", r"^user\.", check=False)


def test_new_folder_is_created_and_initialised(client, workspace, capsys):
    code, body = init(client, "a/b/proj")
    target = workspace / "a" / "b" / "proj"
    assert code == 200
    assert body == {"ok": True, "path": str(target)}
    assert git(target, "symbolic-ref", "--short", "HEAD").strip() == "main"
    assert git(target, "config", "--local", "user.name").strip() == "Quillon"
    assert git(target, "config", "--local", "user.email").strip()
    assert not (target / ".git_write_test").exists()
    out = capsys.readouterr().out
    assert f"[git/init] cwd={target}\n" in out
    assert f"[git/init] directory does not exist, creating: {target}\n" in out
    assert "[git/init] result: ok=True, code=0, stderr=" in out
    assert f"[git/init] success, cwd={target}\n" in out


@pytest.mark.parametrize("path", [None, "", ".", "./", "sub/..", "link-to-root"])
def test_workspace_root_is_refused(client, workspace, recorder, path):
    (workspace / "sub").mkdir()
    os.symlink(workspace, workspace / "link-to-root")
    code, body = init(client, path)
    assert code == 400
    assert body == {"error": "禁止在工作区根目录初始化 Git 仓库，请先打开一个项目"}
    assert recorder.calls == []
    assert not (workspace / ".git").exists()


def test_rerun_keeps_the_users_own_identity(client, workspace):
    repo = make_repo(workspace / "proj")
    git(repo, "config", "user.name", "Real Person")
    git(repo, "config", "user.email", "real@example.invalid")
    code, body = init(client)
    assert (code, body) == (200, {"ok": True, "path": str(repo)})
    assert git(repo, "config", "--local", "user.name").strip() == "Real Person"
    assert git(repo, "config", "--local", "user.email").strip() == "real@example.invalid"


def test_rerun_on_repository_without_identity_sets_it(client, workspace):
    repo = make_repo(workspace / "proj")
    assert local_identity(repo) == ""
    code, _ = init(client)
    assert code == 200
    assert git(repo, "config", "--local", "user.name").strip() == "Quillon"


def test_existing_file_at_the_path(client, workspace):
    (workspace / "proj").write_text("a file")
    code, body = init(client)
    assert code == 400
    assert body["error"].startswith("无法创建目录 " + str(workspace / "proj") + ": ")


def test_unwritable_folder_stops_before_init(client, workspace, recorder):
    # A folder in the probe file's place makes writing it fail, also for root.
    (workspace / "proj" / ".git_write_test").mkdir(parents=True)
    code, body = init(client)
    assert code == 400
    assert body["error"].startswith("目录没有写入权限: ")
    assert not any(c.startswith("init") for c in recorder.calls)


def test_git_missing(client, workspace, monkeypatch, tmp_path):
    (tmp_path / "empty-bin").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    code, body = init(client)
    assert code == 500
    assert body["error"].startswith("Git 未安装或不可用: ")
    assert not (workspace / "proj").exists()


@pytest.mark.parametrize("stderr", ["fatal: ALREADY a repository", "Reinitialized something"])
def test_already_text_renames_master(client, workspace, recorder, stderr):
    repo = workspace / "proj"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "master")
    commit_on(repo)
    recorder.fake("init -b main", {"ok": False, "stdout": "", "stderr": stderr, "code": 1})
    code, body = init(client)
    assert (code, body) == (200, {"ok": True, "path": str(repo), "note": "Git 仓库已存在"})
    assert git(repo, "symbolic-ref", "--short", "HEAD").strip() == "main"
    assert "branch -m master main" in recorder.calls
    assert not any(c.startswith("config user.") for c in recorder.calls)


def test_already_text_leaves_other_branch_names(client, workspace, recorder):
    repo = workspace / "proj"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "Master")
    commit_on(repo)
    recorder.fake("init -b main", {"ok": False, "stdout": "", "stderr": "already", "code": 1})
    code, _ = init(client)
    assert code == 200
    assert git(repo, "symbolic-ref", "--short", "HEAD").strip() == "Master"


@pytest.mark.parametrize("stderr,want", [
    ("", "Git 初始化失败: 未知错误"),
    ("Command timed out", "Git 初始化失败: Command timed out"),
    ("  fatal: odd failure\n", "Git 初始化失败: fatal: odd failure"),
])
def test_init_failure(client, workspace, recorder, stderr, want):
    recorder.fake("init -b main", {"ok": False, "stdout": "", "stderr": stderr, "code": -1})
    code, body = init(client)
    assert (code, body) == (500, {"error": want})


def test_unresolvable_folder(client, workspace):
    r = client.post("/api/git/init", json={"path": 7})
    assert r.status_code == 400
    assert r.get_json()["error"].startswith("路径解析失败: ")


def commit_on(repo):
    (repo / "f").write_text("f")
    git(repo, "add", "f")
    git(repo, "commit", "-q", "-m", "f")


def test_planted_probe_link_is_not_written_through(client, workspace, tmp_path, recorder):
    # A cloned folder can carry a link in the probe file's place.
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me\n")
    (workspace / "proj").mkdir()
    os.symlink(outside, workspace / "proj" / ".git_write_test")
    code, body = init(client)
    assert code == 400 and body["error"].startswith("目录没有写入权限: ")
    assert outside.read_text() == "keep me\n"
    assert not any(c.startswith("init") for c in recorder.calls)
