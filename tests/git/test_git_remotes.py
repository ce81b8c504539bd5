"""GET /api/git/remote and POST /api/git/remote-add on real repositories."""
import stat

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.fake_git_http import make_bare


def remotes(client, path="proj"):
    r = client.get("/api/git/remote", query_string={"path": path})
    assert r.status_code == 200
    return r.get_json()


def remote_add(client, body, path="proj"):
    r = client.post("/api/git/remote-add", json=dict(body, path=path) if isinstance(body, dict) else body)
    return r.status_code, r.get_json()


def test_not_a_repo_and_no_remotes(client, workspace):
    (workspace / "plain").mkdir()
    assert remotes(client, "plain") == {"remotes": []}
    make_repo(workspace / "proj")
    assert remotes(client) == {"remotes": []}


def test_fetch_and_push_entries(client, repo, tmp_path):
    git(repo, "remote", "add", "origin", "/srv/fetch.git")
    git(repo, "remote", "set-url", "--push", "origin", "/srv/push.git")
    git(repo, "remote", "add", "up", "/srv/my repo.git")
    body = remotes(client)
    assert body == {"remotes": [
        {"name": "origin", "url": "/srv/fetch.git"},
        {"name": "origin", "url": "/srv/push.git"},
        {"name": "up", "url": "/srv/my"},
        {"name": "up", "url": "/srv/my"},
    ]}
    assert list(body["remotes"][0]) == ["name", "url"]


@pytest.mark.parametrize("stored, shown", [
    ("https://ghp_SECRET@github.com/o/r.git", "https://***@github.com/o/r.git"),
    ("https://user:pw@host:8443/r.git", "https://***@host:8443/r.git"),
    ("ssh://git@host/r.git", "ssh://***@host/r.git"),
    ("git@github.com:o/r.git", "git@github.com:o/r.git"),
    ("alice:s3cret@host:o/r.git", "alice:***@host:o/r.git"),  # stored by hand: listed masked
    ("https://github.com/o/r@v1.git", "https://github.com/o/r@v1.git"),
])
def test_listing_masks_credentials_but_keeps_them_stored(client, repo, stored, shown):
    git(repo, "remote", "add", "origin", stored)
    assert remotes(client)["remotes"][0] == {"name": "origin", "url": shown}
    assert git(repo, "remote", "get-url", "origin").strip() == stored


def test_add_then_update(client, repo, tmp_path, sweeps):
    first = make_bare(tmp_path / "r", "first.git")
    second = make_bare(tmp_path / "r", "second.git")
    assert remote_add(client, {"url": f"  {first}  "}) == (
        200, {"ok": True, "action": "added", "name": "origin", "url": str(first)})
    code, body = remote_add(client, {"name": " origin ", "url": str(second)})
    assert (code, body) == (200, {"ok": True, "action": "updated", "name": "origin", "url": str(second)})
    assert list(body) == ["ok", "action", "name", "url"]
    assert git(repo, "remote", "get-url", "origin").strip() == str(second)
    git(repo, "fetch", "-q", "origin")  # the stored URL really works
    assert sweeps == []


@pytest.mark.parametrize("body, error", [
    ({}, "Remote URL is required"),
    ({"url": "   "}, "Remote URL is required"),
    ({"name": "  ", "url": "/srv/r.git"}, "Remote name is required"),
    ({"name": "", "url": ""}, "Remote name is required"),
])
def test_empty_members(client, repo, body, error):
    assert remote_add(client, body) == (400, {"error": error})
    assert git(repo, "remote").strip() == ""


@pytest.mark.parametrize("body, error", [
    ({"name": None, "url": "/srv/r.git"}, "name must be text"),
    ({"url": 5}, "url must be text"),
    ([1, 2], "Request body must be a JSON object"),
    ("text", "Request body must be a JSON object"),
])
def test_members_must_be_text(client, repo, body, error):
    assert remote_add(client, body) == (400, {"error": error})


def test_empty_body_counts_as_empty_object(client, repo):
    r = client.post("/api/git/remote-add", data="null", content_type="application/json")
    assert (r.status_code, r.get_json()) == (400, {"error": "Remote URL is required"})


def test_not_a_repo(client, workspace):
    (workspace / "plain").mkdir()
    code, body = remote_add(client, {"url": "/srv/r.git"}, path="plain")
    assert code == 500
    assert body["error"].startswith("添加远程地址失败: ") and "not a git repository" in body["error"]


def test_failed_update_prefix_and_masking(client, repo, recorder):
    git(repo, "remote", "add", "origin", "/srv/old.git")
    recorder.fake("remote set-url", {"ok": False, "stdout": "", "code": 128,
                                     "stderr": "fatal: cannot set 'https://u:SECRET@h/r.git'\n"})
    code, body = remote_add(client, {"url": "https://u:SECRET@h/r.git"})
    assert (code, body) == (500, {"error": "更新远程地址失败: fatal: cannot set 'https://***@h/r.git'\n"})


def test_credentials_stored_as_sent_but_not_echoed(client, repo, sweeps, command_lines):
    url = "https://ghp_SECRET@github.com/o/r.git"
    code, body = remote_add(client, {"name": "gh", "url": url})
    assert (code, body) == (200, {"ok": True, "action": "added", "name": "gh",
                                  "url": "https://***@github.com/o/r.git"})
    assert git(repo, "remote", "get-url", "gh").strip() == url
    # Nor shown to other users on a command line, when added or updated.
    (repo / ".git" / "config").chmod(0o600)
    updated = 'https://me:s3cr"et@host/o/r.git'
    assert remote_add(client, {"name": "gh", "url": updated}) == (
        200, {"ok": True, "action": "updated", "name": "gh", "url": "https://***@host/o/r.git"})
    assert git(repo, "remote", "get-url", "gh").strip() == updated
    assert git(repo, "config", "--get-all", "remote.gh.fetch").strip() == "+refs/heads/*:refs/remotes/gh/*"
    assert stat.S_IMODE((repo / ".git" / "config").stat().st_mode) == 0o600
    # Outside http and https a password is refused, and nothing stored.
    code, body = remote_add(client, {"name": "gh", "url": "ssh://me:s3cr3t@host/o/r.git"})
    assert code == 400 and body["error"].startswith("Invalid URL 'ssh://***@host/o/r.git': only http")
    assert git(repo, "remote", "get-url", "gh").strip() == updated
    assert "SECRET" not in command_lines() and "s3cr" not in command_lines()


@pytest.mark.parametrize("existing", [None, "/srv/old.git"])
def test_a_remote_is_stored_whole_or_not_at_all(client, repo, sweeps, existing):
    # A configuration file git writes (through a link) but that cannot be
    # completed with the credentials without git: nothing is changed,
    # rather than a remote stored without them.
    if existing:
        git(repo, "remote", "add", "origin", existing)
    config = repo / ".git" / "config"
    config.rename(repo / ".git" / "config.real")
    config.symlink_to("config.real")
    code, body = remote_add(client, {"url": "https://u:SECRET@host/o/r.git"})
    action = "更新远程地址失败: " if existing else "添加远程地址失败: "
    assert code == 500 and body["error"].startswith(action + "the repository's configuration file cannot be edited")
    assert "SECRET" not in body["error"]
    assert git(repo, "remote", "-v") == (f"origin\t{existing} (fetch)\norigin\t{existing} (push)\n" if existing else "")


@pytest.mark.parametrize("name", ["--mirror=fetch", "-f", "--tags"])
def test_name_is_never_an_option(client, repo, tmp_path, name):
    bare = make_bare(tmp_path / "r", "x.git")
    code, body = remote_add(client, {"name": name, "url": str(bare)})
    assert (code, body["action"]) == (200, "added")
    assert git(repo, "config", f"remote.{name}.url").strip() == str(bare)
    assert remote_add(client, {"name": name, "url": "/srv/new.git"})[1]["action"] == "updated"
    # No option took effect: nothing was fetched and no mirror configured.
    assert git(repo, "for-each-ref", "refs/remotes").strip() == ""
    assert git(repo, "config", "--get-regexp", r"\.mirror$", check=False) == ""


def test_configured_token_runs_sweep_and_its_failure_is_dropped(client, repo, workspace, monkeypatch):
    import routes.git as gitmod
    import utils

    utils.save_config({"workspace": str(workspace), "github_token": "gho_tok"})
    calls = []

    def exploding(cwd, token=None):
        calls.append((cwd, token))
        raise RuntimeError("sweep broke")

    monkeypatch.setattr(gitmod, "_setup_git_auth", exploding)
    code, body = remote_add(client, {"url": "/srv/r.git"})
    assert (code, body) == (200, {"ok": True, "action": "added", "name": "origin", "url": "/srv/r.git"})
    assert calls == [(str(repo), "gho_tok")]
