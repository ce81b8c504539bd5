"""A remote URL that names a user alone ("https://alice@host/r.git", the clone
URL Bitbucket and Azure DevOps hand out) works as it does in a terminal:
git asks the user's own credential helpers (a `store`, a script, and the
server's own for GitHub) for that user's password. Nothing the server adds
takes a helper of the user's away, and the password reaches no command line
and no file of the server's."""
import json
import os
import pathlib
import secrets
import subprocess
import sys

import pytest

from tests.git.fake_git_http import SmartGitHttp, TlsConnectProxy
from tests.git.sync_helpers import files_holding, post
from tests.repo_helpers import git, make_repo

PASSWORD = "pw" + secrets.token_hex(8)


@pytest.fixture
def served(tmp_path):
    """A bare repository r.git on a smart http server that takes alice's
    password only."""
    work = make_repo(tmp_path / "work")
    git(tmp_path, "clone", "-q", "--bare", str(work), str(tmp_path / "srv" / "r.git"))
    with SmartGitHttp(tmp_path / "srv", {"r.git": ("alice", PASSWORD)}) as server:
        yield server


def install_helper(kind, port, tmp_path):
    """The user's own helper for the server's host, in their global
    configuration; returns the file a script helper logs its requests to."""
    asked = tmp_path / "helper-asked"
    if kind == "store":
        (pathlib.Path.home() / ".git-credentials").write_text(f"http://alice:{PASSWORD}@127.0.0.1:{port}\n")
        git(tmp_path, "config", "--global", "credential.helper", "store")
    else:
        script = tmp_path / "my-helper"
        # Answers alice only: a helper that sees no user name gives nothing.
        script.write_text("#!/bin/sh\n"
                          f'test "$1" = get || exit 0\n'
                          f'req=$(cat); printf "%s\\n--\\n" "$req" >> "{asked}"\n'
                          f'case "$req" in *username=alice*) echo "password={PASSWORD}";; esac\n')
        script.chmod(0o700)
        # Scoped to the host, as users keep one for a second git host (the
        # server's start-up leaves such a helper where it is).
        git(tmp_path, "config", "--global", f"credential.http://127.0.0.1:{port}.helper", str(script))
    return asked


@pytest.mark.parametrize("kind", ["store", "script"])
def test_a_user_name_alone_is_answered_by_the_users_own_helper(client, workspace, tmp_path, served, home_git_state,
                                                              command_lines, sweeps, kind):
    asked = install_helper(kind, served.port, tmp_path)
    url = f"http://alice@127.0.0.1:{served.port}/r.git"
    r = client.post("/api/git/clone", json={"url": url, "path": "c"})
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "path": "c"})
    # origin keeps the user name, as git stores it; nothing was stripped.
    assert git(workspace / "c", "remote", "get-url", "origin").strip() == url
    assert sweeps == []
    (workspace / "c" / "new.txt").write_text("new\n")
    git(workspace / "c", "add", "new.txt")
    git(workspace / "c", "commit", "-q", "-m", "new")
    code, pushed = post(client, "push", {"remote": "origin", "branch": "main"}, path="c")
    assert code == 200 and pushed["ok"] is True, pushed
    # Another clone's commit, fetched and merged by a pull.
    other = tmp_path / "other"
    subprocess.run(["git", "clone", "-q", str(tmp_path / "srv" / "r.git"), str(other)], check=True)
    (other / "more.txt").write_text("more\n")
    git(other, "add", "more.txt")
    git(other, "commit", "-q", "-m", "more")
    git(other, "push", "-q", "origin", "main")
    code, pulled = post(client, "pull", {"remote": "origin", "branch": "main"}, path="c")
    assert code == 200 and pulled["ok"] is True and pulled["auth_failed"] is False, pulled
    assert (workspace / "c" / "more.txt").read_text() == "more\n"
    # libcurl first sends the URL's user name with no password, as it does
    # in a terminal; the password is the helper's.
    sent = {auth for _, auth in served.requests if auth}
    assert ("alice", PASSWORD) in sent and sent <= {("alice", ""), ("alice", PASSWORD)}, sent
    if kind == "script":
        # The helper was asked with the URL's user name, every time.
        requests = [r for r in asked.read_text().split("--\n") if r.strip()]
        assert len(requests) >= 3
        assert all("username=alice" in r for r in requests), requests
    assert PASSWORD not in command_lines()
    assert files_holding(workspace, PASSWORD) == []
    assert files_holding(pathlib.Path.home() / ".quillon", PASSWORD) == []


def test_a_user_name_alone_without_a_helper_fails_as_git_fails(client, workspace, tmp_path, served, home_git_state):
    # No helper knows alice: git has no terminal to ask on, and the server
    # makes up no empty password of its own.
    url = f"http://alice@127.0.0.1:{served.port}/r.git"
    r = client.post("/api/git/clone", json={"url": url, "path": "c"})
    assert r.status_code == 500
    assert "could not read Password" in r.get_json()["error"], r.get_json()
    assert {auth for _, auth in served.requests if auth} <= {("alice", "")}


def test_a_github_user_name_alone_is_answered_by_the_signed_in_helper(client, workspace, tmp_path, monkeypatch,
                                                                      command_lines):
    import utils

    token = "gho_" + secrets.token_hex(10)
    work = make_repo(tmp_path / "work")
    git(tmp_path, "clone", "-q", "--bare", str(work), str(tmp_path / "gh" / "o" / "r.git"))
    # Signed in: the server's helper, installed as the user's global one,
    # gives git the stored token for github.com.
    home = tmp_path / "home"
    (home / ".quillon").mkdir(parents=True)
    (home / ".quillon" / "config.json").write_text(json.dumps({"github_token": token}))
    script = os.path.join(utils.SERVER_DIR, "scripts", "git-credential-quillon.py")
    (home / ".gitconfig").write_text(f"[credential]\n\thelper = \"!{sys.executable} {script}\"\n")
    with SmartGitHttp(tmp_path / "gh", {"o/r.git": ("x-access-token", token)}) as server, \
            TlsConnectProxy(tmp_path, server) as proxy:
        repo = workspace / "proj"
        git(workspace, "clone", "-q", str(tmp_path / "gh" / "o" / "r.git"), str(repo))
        git(repo, "remote", "set-url", "origin", "https://user@github.com/o/r.git")
        git(repo, "config", "http.proxy", proxy.url)
        git(repo, "config", "http.sslCAInfo", str(proxy.cert))
        (repo / "new.txt").write_text("new\n")
        git(repo, "add", "new.txt")
        git(repo, "commit", "-q", "-m", "new")
        monkeypatch.setenv("HOME", str(home))
        monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(home / ".gitconfig"))
        code, body = post(client, "push", {"remote": "origin", "branch": "main"})
        assert code == 200 and body["ok"] is True, body
    sent = {auth for _, auth in server.requests if auth}
    assert ("x-access-token", token) in sent and sent <= {("user", ""), ("x-access-token", token)}, sent
    assert git(tmp_path / "gh" / "o" / "r.git", "log", "-1", "--format=%s", "main").strip() == "new"
    assert token not in command_lines()
    assert git(repo, "remote", "get-url", "origin").strip() == "https://user@github.com/o/r.git"


def store_helper(port, user, password):
    """The user's `store` helper holding `user`'s password for the server."""
    quoted = user.replace("@", "%40")
    (pathlib.Path.home() / ".git-credentials").write_text(f"http://{quoted}:{password}@127.0.0.1:{port}\n")
    git(pathlib.Path.home(), "config", "--global", "credential.helper", "store")


# Real user names of the hosts that hand out user-name URLs: Bitbucket's
# and Azure DevOps' (an organisation's name, up to 50 letters, digits and
# hyphens), an e-mail address.
@pytest.mark.parametrize("user", ["alice.smith", "a@b.com", "contoso-platform-engineering",
                                  "contoso-platform-engineering-2024"])
def test_a_real_user_name_is_answered_by_the_users_store(client, workspace, tmp_path, home_git_state, command_lines,
                                                         user):
    work = make_repo(tmp_path / "work")
    git(tmp_path, "clone", "-q", "--bare", str(work), str(tmp_path / "srv" / "r.git"))
    with SmartGitHttp(tmp_path / "srv", {"r.git": (user, PASSWORD)}) as server:
        store_helper(server.port, user, PASSWORD)
        url = f"http://{user.replace('@', '%40')}@127.0.0.1:{server.port}/r.git"
        r = client.post("/api/git/clone", json={"url": url, "path": "c"})
        assert (r.status_code, r.get_json()) == (200, {"ok": True, "path": "c"})
    assert PASSWORD not in command_lines()


def test_a_user_name_push_url_beside_one_with_a_password(client, workspace, tmp_path, home_git_state,
                                                         command_lines):
    # Two mirrors pushed at once: alice's password is in her `store`, bob's
    # is written in his push URL.
    work = make_repo(tmp_path / "work")
    token = "pw" + secrets.token_hex(8)
    for side in ("one", "two"):
        git(tmp_path, "clone", "-q", "--bare", str(work), str(tmp_path / side / "r.git"))
    with SmartGitHttp(tmp_path / "one", {"r.git": ("alice", PASSWORD)}) as one, \
            SmartGitHttp(tmp_path / "two", {"r.git": ("bob", token)}) as two:
        store_helper(one.port, "alice", PASSWORD)
        repo = workspace / "proj"
        git(workspace, "clone", "-q", str(tmp_path / "one" / "r.git"), str(repo))
        git(repo, "remote", "set-url", "origin", f"http://alice@127.0.0.1:{one.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl", f"http://alice@127.0.0.1:{one.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl", f"http://bob:{token}@127.0.0.1:{two.port}/r.git")
        (repo / "new.txt").write_text("new\n")
        git(repo, "add", "new.txt")
        git(repo, "commit", "-q", "-m", "new")
        code, body = post(client, "push", {"remote": "origin", "branch": "main"})
        assert code == 200 and body["ok"] is True, body
    for side in ("one", "two"):
        assert git(tmp_path / side / "r.git", "log", "-1", "--format=%s", "main").strip() == "new"
    assert token not in command_lines() and PASSWORD not in command_lines()


@pytest.mark.parametrize("rule", ["insteadOf", "pushInsteadOf"])
def test_a_rule_writing_a_password_into_a_user_name_url_keeps_it_off_command_lines(client, workspace, tmp_path,
                                                                                 served, home_git_state,
                                                                                 command_lines, rule):
    # The user's own rule adds alice's password to her user-name URL.
    git(tmp_path, "config", "--global", f"url.http://alice:{PASSWORD}@127.0.0.1:{served.port}/.{rule}",
        f"http://alice@127.0.0.1:{served.port}/")
    repo = workspace / "proj"
    git(workspace, "clone", "-q", str(tmp_path / "srv" / "r.git"), str(repo))
    git(repo, "remote", "set-url", "origin", f"http://alice@127.0.0.1:{served.port}/r.git")
    (repo / "new.txt").write_text("new\n")
    git(repo, "add", "new.txt")
    git(repo, "commit", "-q", "-m", "new")
    code, body = post(client, "push", {"remote": "origin", "branch": "main"})
    assert code == 200 and body["ok"] is True, body
    assert ("alice", PASSWORD) in {auth for _, auth in served.requests if auth}
    assert PASSWORD not in command_lines()
