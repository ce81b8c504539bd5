"""POST /api/git/clone against local bare repositories and a dumb-HTTP git
server on 127.0.0.1."""
import base64
import os

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.fake_git_http import FakeGitHttp, make_bare


@pytest.fixture
def bare(tmp_path):
    return make_bare(tmp_path / "remotes", "proj.git", {"README.md": "hello\n"})


def clone(client, **body):
    r = client.post("/api/git/clone", json=body)
    return r.status_code, r.get_json()


def origin_url(repo):
    return git(repo, "remote", "get-url", "origin").strip()


def test_clone_into_named_path(client, workspace, bare, sweeps, capsys):
    code, body = clone(client, url=str(bare), path="apps/mine")
    assert (code, body) == (200, {"ok": True, "path": "apps/mine"})
    target = workspace / "apps" / "mine"
    assert (target / "README.md").read_text() == "hello\n"
    assert origin_url(target) == str(bare)
    assert sweeps == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("suffix, folder", [
    ("", "proj"),
    ("/", "proj"),
    ("///", "proj"),
])
def test_folder_name_from_url(client, workspace, bare, suffix, folder):
    code, body = clone(client, url=str(bare) + suffix)
    assert (code, body) == (200, {"ok": True, "path": folder})
    assert (workspace / folder / "README.md").exists()


def test_capital_suffix_is_kept(client, workspace, tmp_path):
    upper = make_bare(tmp_path / "remotes", "Proj.GIT")
    code, body = clone(client, url=str(upper))
    assert (code, body) == (200, {"ok": True, "path": "Proj.GIT"})


def test_url_required(client, workspace):
    assert clone(client) == (400, {"error": "URL required"})
    assert clone(client, url="", path="x") == (400, {"error": "URL required"})


def test_body_must_be_an_object(client, workspace):
    r = client.post("/api/git/clone", data="null", content_type="application/json")
    assert (r.status_code, r.get_json()) == (400, {"error": "Request body must be a JSON object"})


def test_non_empty_target_is_refused_by_git(client, workspace, bare):
    (workspace / "taken").mkdir()
    (workspace / "taken" / "file").write_text("x")
    code, body = clone(client, url=str(bare), path="taken")
    assert code == 500
    assert "already exists" in body["error"] and list(body) == ["error"]


@pytest.mark.parametrize("path", ["../outside", "/tmp/quillon-clone-outside", "a/../../outside"])
def test_target_outside_workspace_is_refused(client, workspace, bare, path):
    code, body = clone(client, url=str(bare), path=path)
    assert (code, body) == (400, {"error": "Target folder must be inside the workspace"})
    assert not (workspace.parent / "outside").exists()
    assert not os.path.exists("/tmp/quillon-clone-outside")


def test_target_through_symlink_leaving_workspace_is_refused(client, workspace, bare, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (workspace / "link").symlink_to(elsewhere)
    code, body = clone(client, url=str(bare), path="link/proj")
    assert code == 400
    assert list(elsewhere.iterdir()) == []


def test_name_from_url_cannot_climb_out(client, workspace, bare):
    code, body = clone(client, url=str(bare) + "/..")
    assert code == 400


@pytest.mark.parametrize("make_url", [
    lambda marker: f"--upload-pack=touch {marker}",
    lambda marker: f"--upload-pack=touch {marker};",
    lambda marker: f"-u touch {marker}",
])
def test_url_is_never_an_option(client, workspace, bare, tmp_path, make_url):
    # With the URL read as an option, git would clone the repository named
    # by the target through the injected upload-pack command.
    make_repo(workspace / "sub" / "existing")
    marker = tmp_path / "pwned"
    code, body = clone(client, url=make_url(marker), path="sub/existing")
    assert code == 500
    assert not marker.exists()


def test_credentials_in_url_are_used_then_removed(client, workspace, tmp_path, sweeps, capsys):
    make_bare(tmp_path / "served", "secret.git")
    with FakeGitHttp(tmp_path / "served", user="alice", password="s3cret") as server:
        url = server.url("secret.git", credentials="alice:s3cret")
        code, body = clone(client, url=url)
        sent = {auth for _, auth in server.requests if auth}
    assert (code, body) == (200, {"ok": True, "path": "secret"})
    assert sent == {"Basic " + base64.b64encode(b"alice:s3cret").decode()}
    target = workspace / "secret"
    assert origin_url(target) == server.url("secret.git")
    assert "s3cret" not in (target / ".git" / "config").read_text()
    out = capsys.readouterr().out
    assert out == f"[git/clone] stripped token from remote URL in {target}\n"
    # An http URL gives no token, and none is configured: no sweep.
    assert sweeps == []


def test_wrong_credentials_fail_without_showing_them(client, workspace, tmp_path):
    make_bare(tmp_path / "served", "secret.git")
    with FakeGitHttp(tmp_path / "served", user="alice", password="s3cret") as server:
        code, body = clone(client, url=server.url("secret.git", credentials="alice:Qz7-not-it"))
    assert code == 500
    assert "Authentication failed" in body["error"]
    assert "Qz7-not-it" not in body["error"]


def test_configured_token_triggers_sweep(client, workspace, tmp_path, sweeps):
    import utils

    utils.save_config({"workspace": str(workspace), "github_token": "gho_configured"})
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served") as server:
        code, _ = clone(client, url=server.url("r.git", credentials="bob:pw"))
    assert code == 200
    assert sweeps == [(str(workspace / "r"), "gho_configured")]


def test_https_user_info_serves_as_token(client, workspace, tmp_path, sweeps, monkeypatch):
    # git rewrites the https URL to the local server (the credentials reach
    # git beside the URL, which it sees without them).
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served") as server:
        # The form of settings in the environment that every supported git reads.
        monkeypatch.setenv("GIT_CONFIG_PARAMETERS",
                           f"'url.http://127.0.0.1:{server.port}/.insteadOf=https://git.example.invalid/'")
        code, body = clone(client, url="https://ghp_tok@git.example.invalid/r.git")
    assert (code, body) == (200, {"ok": True, "path": "r"})
    assert origin_url(workspace / "r") == "https://git.example.invalid/r.git"
    assert sweeps == [(str(workspace / "r"), "ghp_tok")]


def test_origin_never_holds_the_credentials(client, workspace, tmp_path, sweeps, recorder, capsys):
    # git clones the URL without its credentials, so there is nothing left to
    # remove from origin afterwards (and no later step that could fail to).
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served") as server:
        code, body = clone(client, url=server.url("r.git", credentials="bob:pw"))
    assert (code, body) == (200, {"ok": True, "path": "r"})
    assert not any(c.startswith("remote set-url") for c in recorder.calls)
    assert "pw" not in capsys.readouterr().out
    assert origin_url(workspace / "r") == server.url("r.git")


def test_clone_failure_masks_credentials(client, workspace, monkeypatch):
    import routes.git as gitmod

    def failing(args, cwd=None, timeout=60):
        return {"ok": False, "stdout": "", "code": 128,
                "stderr": "fatal: unable to access 'https://u:ghp_SECRET@host/r.git/': 403\n"}

    monkeypatch.setattr(gitmod, "git_cmd", failing)
    code, body = clone(client, url="https://u:ghp_SECRET@host/r.git")
    assert (code, body) == (500, {"error": "fatal: unable to access 'https://***@host/r.git/': 403\n"})


def test_clone_time_out(client, workspace, monkeypatch):
    import routes.git as gitmod

    seen = []

    def slow(args, cwd=None, timeout=60):
        seen.append((args.split()[0], cwd, timeout))
        return {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1}

    monkeypatch.setattr(gitmod, "git_cmd", slow)
    assert clone(client, url="/srv/r.git") == (500, {"error": "Command timed out"})
    # The settings on where to connect are read first (git config), then the clone runs.
    assert seen == [("config", str(workspace), 60), ("clone", str(workspace), 300)]


def test_credentials_never_reach_the_command_line(client, workspace, tmp_path, recorder):
    # Every user of the machine can read a process's command line while git runs.
    make_bare(tmp_path / "served", "secret.git")
    with FakeGitHttp(tmp_path / "served", user="alice", password="s3cret") as server:
        code, body = clone(client, url=server.url("secret.git", credentials="alice:s3cret"))
        sent = {auth for _, auth in server.requests if auth}
    assert (code, body) == (200, {"ok": True, "path": "secret"})
    assert sent == {"Basic " + base64.b64encode(b"alice:s3cret").decode()}
    assert recorder.calls and not any("s3cret" in call or "alice" in call for call in recorder.calls)
