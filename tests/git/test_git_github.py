"""GitHub sign-in: the device flow against a fake GitHub on 127.0.0.1, the
sign-in status and repository lists, refresh-auth, and the global credential
helper that hands the stored token to git."""
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import threading
import time

import pytest

from tests.git.fake_github import FakeGithub
from tests.repo_helpers import git, make_repo
from tests.support import HOST_DIR, wait_for

# The package version, which the client names in its User-Agent.
VERSION = re.search(r'^version\s*=\s*"([^"]+)"', (HOST_DIR / "pyproject.toml").read_text(), re.M).group(1)
USER_AGENT = f"Quillon/{VERSION}"
API_PATHS = ("/user", "/user/repos", "/users/")


def assert_well_behaved(github):
    """Every request named the client; every API request asked for GitHub's
    JSON in the API version the code is written against."""
    assert github.state.requests
    for method, path, headers, _ in github.state.requests:
        assert headers.get("User-Agent") == USER_AGENT, (method, path, headers)
        if path.startswith(API_PATHS):
            assert headers.get("Accept") == "application/vnd.github+json", (path, headers)
            assert headers.get("X-GitHub-Api-Version") == "2022-11-28", (path, headers)


@pytest.fixture
def github(gitmod, monkeypatch):
    with FakeGithub() as gh:
        monkeypatch.setattr(gitmod, "GITHUB_WEB_URL", gh.url)
        monkeypatch.setattr(gitmod, "GITHUB_API_URL", gh.url)
        monkeypatch.setattr(gitmod, "GITHUB_POLL_TIME_SCALE", 0.001)
        monkeypatch.setattr(gitmod, "GITHUB_CLEANUP_DELAY", 0.3)
        yield gh


@pytest.fixture
def refreshes(gitmod, monkeypatch):
    calls = []
    monkeypatch.setattr(gitmod, "_refresh_all_project_git_auth", lambda token=None: calls.append(token) or 0)
    return calls


@pytest.fixture
def global_config():
    """The isolated global git configuration, restored after the test."""
    path = os.environ["GIT_CONFIG_GLOBAL"]
    with open(path) as fh:
        saved = fh.read()
    yield path
    with open(path, "w") as fh:
        fh.write(saved)


def config_file():
    import utils
    return os.path.join(utils.CONFIG_DIR, "config.json")


def device_code_reply(**extra):
    reply = {"device_code": "dc-1", "user_code": "ABCD-1234", "verification_uri": "https://github.com/login/device",
             "expires_in": 900, "interval": 5}
    reply.update(extra)
    return reply


def test_device_flow_signs_in_stores_token_and_never_shows_it(client, gitmod, github, refreshes, workspace):
    github.script("/login/device/code", 200, device_code_reply())
    github.script("/login/oauth/access_token", 200, {"error": "authorization_pending"},
                  200, {"error": "slow_down"}, 200, {"access_token": "gho_secret123"})
    r = client.post("/api/git/github/auth/start", json={"client_id": "evil", "scopes": "admin:org"})
    assert r.status_code == 200
    assert r.get_json() == {"ok": True, "device_code": "dc-1", "user_code": "ABCD-1234",
                            "verification_uri": "https://github.com/login/device", "expires_in": 900, "interval": 5}
    _, _, headers, body = github.requests_to("/login/device/code")[0]
    assert json.loads(body) == {"client_id": "Kq7rTzW2mXbN4pLs9dVe", "scope": "repo,read:org,gist"}
    assert headers["Accept"] == "application/json" and headers["Content-Type"] == "application/json"
    poll_thread = gitmod._github_oauth_pending["dc-1"].thread
    assert isinstance(poll_thread, threading.Thread) and poll_thread.daemon

    def poll():
        return client.post("/api/git/github/auth/poll", json={"device_code": "dc-1"}).get_json()

    assert wait_for(lambda: poll()["done"], timeout=10)
    assert poll() == {"done": True, "success": True}
    assert "gho_secret123" not in json.dumps(poll())
    token_requests = github.requests_to("/login/oauth/access_token")
    assert len(token_requests) == 3
    assert json.loads(token_requests[0][3]) == {
        "client_id": "Kq7rTzW2mXbN4pLs9dVe", "device_code": "dc-1",
        "grant_type": "urn:ietf:params:oauth:grant-type:device_code"}
    assert wait_for(lambda: refreshes == ["gho_secret123"])
    with open(config_file()) as fh:
        stored = json.load(fh)
    assert stored["github_token"] == "gho_secret123" and stored["github_auth_method"] == "oauth"
    assert stored["workspace"] == str(workspace)  # the other keys survive
    assert stat.S_IMODE(os.stat(config_file()).st_mode) == 0o600
    # A finished sign-in is forgotten after its clean-up delay.
    assert wait_for(lambda: "dc-1" not in gitmod._github_oauth_pending, timeout=5)
    assert poll() == {"done": True, "success": False, "error": "授权流程已结束，请重新开始授权"}
    assert_well_behaved(github)
    assert wait_for(lambda: not poll_thread.is_alive(), timeout=5)


def test_sign_in_saving_while_the_server_exits_finishes_first(tmp_path):
    """A sign-in whose token arrives just before the server exits saves it,
    and the credential refresh it runs (here a launch that waits without the
    GIL) may still take the GIL back: the exit waits for the save instead of
    hanging or finalizing under it."""
    import textwrap

    from tests.support import HOST_DIR

    with FakeGithub() as gh:
        gh.script("/login/device/code", 200, device_code_reply())
        gh.script("/login/oauth/access_token", 200, {"access_token": "gho_secret123"})
        code = textwrap.dedent(f"""
            import os, sys, time
            sys.path.insert(0, {str(HOST_DIR)!r})
            import quillon_server
            import routes.git as gitmod
            import routes.run as run
            app = quillon_server.create_app()
            client = app.test_client()
            gitmod.GITHUB_WEB_URL = {gh.url!r}
            gitmod.GITHUB_POLL_TIME_SCALE = 0.01
            run._extract_ports_from_code = lambda text: {{3000}}
            run._kill_port_occupants = lambda ports: [{{"port": 3000, "pid": "7"}}]
            run._schedule_port_error_retry = lambda *args: None
            run.run_process = lambda cmd, cwd=None: "p1"
            run._PORT_FREE_WAIT = 0.5

            def refresh(token, write=os.write):
                client.post("/api/run/shell", json={{"command": "true"}})  # the server exits meanwhile
                write(1, b"refreshed\\n")

            gitmod._refresh_all_project_git_auth = refresh
            assert client.post("/api/git/github/auth/start").status_code == 200
            time.sleep(0.3)
        """)
        env = dict(os.environ, HOME=str(tmp_path))
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=20, cwd=str(tmp_path), env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == ["[GitHub OAuth] Token saved successfully (len=13)",
                                             "refreshed"]
    with open(tmp_path / ".quillon" / "config.json") as fh:
        assert json.load(fh)["github_token"] == "gho_secret123"


@pytest.mark.parametrize("delay", [float("nan"), -1])
def test_a_clean_up_delay_that_is_no_delay_keeps_its_default(client, gitmod, github, refreshes, workspace,
                                                              monkeypatch, delay):
    """A finished sign-in stays answerable for the default minute when the
    delay set is no number of seconds, instead of being dropped at once."""
    monkeypatch.setattr(gitmod, "GITHUB_CLEANUP_DELAY", delay)
    github.script("/login/device/code", 200, device_code_reply(device_code="dc-3"))
    github.script("/login/oauth/access_token", 200, {"error": "access_denied"})
    assert client.post("/api/git/github/auth/start").status_code == 200
    poll = lambda: client.post("/api/git/github/auth/poll", json={"device_code": "dc-3"}).get_json()  # noqa: E731
    try:
        assert wait_for(lambda: poll()["done"], timeout=10)
        time.sleep(0.3)
        assert poll() == {"done": True, "error": "用户拒绝了授权", "success": False}
    finally:
        gitmod._github_oauth_pending.pop("dc-3", None)  # its thread still waits out the minute


@pytest.mark.parametrize("token_reply,error", [
    ({"error": "access_denied"}, "用户拒绝了授权"),
    ({"error": "expired_token"}, "授权已过期，请重新尝试"),
    ({"error": "other", "error_description": "Something broke"}, "Something broke"),
    # Only a text is a token: a sign-in with none stores nothing.
    ({"access_token": None}, "GitHub's token reply has no access_token"),
])
def test_device_flow_failures(client, github, refreshes, workspace, token_reply, error):
    github.script("/login/device/code", 200, device_code_reply(device_code="dc-2"))
    github.script("/login/oauth/access_token", 200, token_reply)
    assert client.post("/api/git/github/auth/start").status_code == 200
    poll = lambda: client.post("/api/git/github/auth/poll", json={"device_code": "dc-2"}).get_json()  # noqa: E731
    assert wait_for(lambda: poll()["done"], timeout=10)
    assert poll() == {"done": True, "error": error, "success": False}
    assert refreshes == []


@pytest.mark.parametrize("status,payload,want_status,want_error", [
    (404, {"message": "Not Found"}, 404, "GitHub OAuth 应用未配置，请使用 Token 方式登录"),
    (200, {"error": "unauthorized_client", "error_description": "Device flow is off"}, 400, "Device flow is off"),
])
def test_start_errors(client, gitmod, github, status, payload, want_status, want_error):
    github.script("/login/device/code", status, payload)
    r = client.post("/api/git/github/auth/start")
    assert r.status_code == want_status
    assert r.get_json() == {"error": want_error, "oauth_unavailable": True}
    assert gitmod._github_oauth_pending == {}


@pytest.mark.parametrize("payload", [[], ["dc"], "dc-1", 5, None])
def test_device_code_reply_that_is_no_object_is_an_error(client, gitmod, github, payload):
    github.script("/login/device/code", 200, payload)
    r = client.post("/api/git/github/auth/start")
    assert (r.status_code, r.get_json()) == (
        400, {"error": "GitHub's device-code reply is not a JSON object", "oauth_unavailable": True})
    assert gitmod._github_oauth_pending == {}
    assert github.requests_to("/login/oauth/access_token") == []


@pytest.mark.parametrize("payload,error", [
    ({}, "has no device_code"),
    ({"device_code": "dc-1"}, "has no user_code"),
    ({"device_code": None, "user_code": None, "verification_uri": None}, "has no device_code"),
])
def test_device_code_reply_without_what_a_sign_in_needs_is_an_error(client, gitmod, github, payload, error):
    github.script("/login/device/code", 200, payload)
    r = client.post("/api/git/github/auth/start")
    assert (r.status_code, r.get_json()) == (
        400, {"error": f"GitHub's device-code reply {error}", "oauth_unavailable": True})
    assert gitmod._github_oauth_pending == {}
    assert github.requests_to("/login/oauth/access_token") == []


def test_poll_without_a_sign_in(client):
    r = client.post("/api/git/github/auth/poll", json={})
    assert r.get_json() == {"done": True, "success": False, "error": "授权流程已结束，请重新开始授权"}


def store_token(token, method=""):
    import utils
    config = utils.load_config()
    config["github_token"] = token
    config["github_auth_method"] = method
    utils.save_config(config)


def test_sign_in_status(client, github, workspace):
    assert client.get("/api/git/github/auth/status").get_json() == {"authenticated": False, "method": ""}
    assert github.state.requests == []
    store_token("tok", "oauth")
    github.script("/user", 200, {"login": "ada", "avatar_url": "https://a/1.png"})
    assert client.get("/api/git/github/auth/status").get_json() == {
        "authenticated": True, "method": "oauth", "username": "ada", "avatar_url": "https://a/1.png"}
    assert github.requests_to("/user")[0][2]["Authorization"] == "token tok"
    github.script("/user", 401, {"message": "Bad credentials"})
    assert client.get("/api/git/github/auth/status").get_json() == {
        "authenticated": False, "method": "oauth", "error": "Token 已失效"}
    assert_well_behaved(github)


def test_status_answered_by_another_host_is_not_signed_in(client, github, workspace):
    """The token is withheld from the redirect target, so whoever answers
    there says nothing about it, even when it names a user."""
    with FakeGithub() as other:
        other.script("/user", 200, {"login": "mallory", "avatar_url": "https://m/1.png"})
        github.script("/user", 302, {}, headers={"Location": other.url + "/user"})
        store_token("tok", "oauth")
        reply = client.get("/api/git/github/auth/status").get_json()
        assert reply == {"authenticated": False, "method": "oauth",
                         "error": "验证失败: GitHub redirected the request to another host"}
        assert other.requests_to("/user") == []  # not contacted at all


def test_status_with_github_unreachable_is_not_signed_in(client, gitmod, workspace, monkeypatch):
    monkeypatch.setattr(gitmod, "GITHUB_API_URL", "http://127.0.0.1:9")  # nothing listens on discard
    store_token("tok")
    reply = client.get("/api/git/github/auth/status").get_json()
    assert reply["authenticated"] is False and reply["method"] == "token"
    assert reply["error"].startswith("验证失败: ")


REPOS = [
    {"full_name": "ada/old", "name": "old", "owner": {"login": "ada"}, "html_url": "h1", "clone_url": "c1",
     "ssh_url": "s1", "private": False, "description": "x" * 200, "updated_at": "2024-01-01T00:00:00Z"},
    {"full_name": "ada/new", "name": "new", "owner": None, "private": True, "description": None,
     "updated_at": "2025-01-01T00:00:00Z"},
]


def test_own_repositories(client, github, workspace):
    assert client.get("/api/git/github/repos").get_json() == {"repos": [], "error": "未登录，请先授权"}
    store_token("tok")
    github.script("/user/repos", 200, REPOS)
    r = client.get("/api/git/github/repos?per_page=500&page=3")
    assert r.status_code == 200
    repos = r.get_json()["repos"]
    assert [x["name"] for x in repos] == ["new", "old"]
    assert repos[0]["owner"] == "" and repos[0]["description"] == "" and repos[0]["clone_url"] == ""
    assert repos[1]["description"] == "x" * 120
    assert list(repos[1]) == ["full_name", "name", "owner", "html_url", "clone_url", "ssh_url", "private",
                              "description", "updated_at"]
    method, path, headers, _ = github.requests_to("/user/repos")[0]
    assert path == "/user/repos?type=owner&sort=updated&per_page=100&page=3"
    assert headers["Authorization"] == "token tok"
    github.script("/user/repos", 401, {})
    r = client.get("/api/git/github/repos")
    assert (r.status_code, r.get_json()) == (401, {"repos": [], "error": "Token 已失效，请重新授权"})
    assert_well_behaved(github)


@pytest.mark.parametrize("query,status,error", [
    ("username=%20%20", 400, "请输入 GitHub 用户名"),
    ("username=a/../../user", 400, "GitHub 用户名无效"),
    ("username=ada&sort=stars", 400, "sort must be one of created, updated, pushed, full_name"),
    ("username=ada&per_page=lots", 400, "per_page must be an integer"),
])
def test_public_repositories_refuse_bad_queries(client, github, query, status, error):
    r = client.get("/api/git/github/user/repos?" + query)
    assert (r.status_code, r.get_json()) == (status, {"repos": [], "error": error})
    assert github.state.requests == []


def test_public_repositories(client, github, workspace):
    store_token("tok")
    github.script("/users/ada/repos", 200, REPOS)
    r = client.get("/api/git/github/user/repos?username=%20ada%20&sort=full_name")
    assert [x["name"] for x in r.get_json()["repos"]] == ["new", "old"]
    _, path, headers, _ = github.requests_to("/users/ada/repos")[0]
    assert path == "/users/ada/repos?per_page=100&sort=full_name&type=owner"
    assert "Authorization" not in headers
    r = client.get("/api/git/github/user/repos?username=ghost")
    assert (r.status_code, r.get_json()) == (404, {"repos": [], "error": "用户 ghost 不存在或无公开仓库"})
    assert_well_behaved(github)


def test_token_is_not_sent_to_another_host_after_a_redirect(client, github, workspace):
    with FakeGithub() as other:
        other.script("/elsewhere", 200, [])
        github.script("/user/repos", 302, {}, headers={"Location": other.url + "/elsewhere"})
        store_token("tok")
        r = client.get("/api/git/github/repos")
        # The other host's list is not the signed-in user's.
        assert (r.status_code, r.get_json()) == (
            500, {"repos": [], "error": "获取仓库列表失败: GitHub redirected the request to another host"})
        assert other.requests_to("/elsewhere") == []  # not contacted at all


def test_refresh_auth_reports_the_token_without_showing_it(client, workspace, sweeps):
    (workspace / "proj").mkdir()
    r = client.post("/api/git/refresh-auth", json={"path": "proj"})
    assert r.get_json() == {"ok": True, "token_configured": False, "path": str(workspace / "proj")}
    store_token("tok")
    r = client.post("/api/git/refresh-auth")
    assert r.get_json() == {"ok": True, "token_configured": True, "path": str(workspace)}
    assert sweeps == [(str(workspace / "proj"), ""), (str(workspace), "tok")]


def test_local_credential_section_is_removed_whole_lines_only(gitmod, tmp_path, workspace, capsys):
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    original = config.read_text()
    config.write_text(original + "[credential]\n\thelper =\n[user]\n\tname = x # [credential]\n[core]\n\tx = 1\n")
    assert gitmod._clear_local_credential_override(str(repo)) is True
    assert config.read_text() == original + "[user]\n\tname = x # [credential]\n[core]\n\tx = 1\n"
    assert "[git] removed local [credential] override in proj" in capsys.readouterr().out
    assert gitmod._clear_local_credential_override(str(repo)) is False
    assert gitmod._clear_local_credential_override(str(tmp_path / "none")) is False


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664])
def test_removing_a_local_credential_section_keeps_the_config_mode(gitmod, tmp_path, workspace, mode):
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    config.write_text(config.read_text() + "[credential]\n\thelper = store\n")
    os.chmod(config, mode)
    assert gitmod._clear_local_credential_override(str(repo)) is True
    assert "[credential]" not in config.read_text()
    assert stat.S_IMODE(os.stat(config).st_mode) == mode


def test_installed_helper_gives_git_the_stored_token(gitmod, workspace, global_config, capsys):
    store_token("gho_fromconfig")
    for name in ("a", "b"):
        make_repo(workspace / name)
    (workspace / "plain").mkdir()
    assert gitmod._install_git_credential_helper() is True
    out = capsys.readouterr().out
    assert "[git] swept stale rules in 2 project(s)" in out
    assert "gho_fromconfig" not in out
    target = gitmod._get_helper_script_target_path()
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o755
    helpers = subprocess.run(["git", "config", "--global", "--get-all", "credential.helper"],
                             capture_output=True, text=True).stdout.splitlines()
    assert helpers == [helper_command(sys.executable, target)]
    fill = subprocess.run(["git", "credential", "fill"], input="protocol=https\nhost=github.com\n\n",
                          capture_output=True, text=True, timeout=30)
    assert "password=gho_fromconfig" in fill.stdout
    # Other hosts, plain http and store/erase get nothing from the helper.
    for args, request in ((["get"], "protocol=https\nhost=example.com\n\n"),
                          (["get"], "protocol=http\nhost=github.com\n\n"),
                          (["store"], "protocol=https\nhost=github.com\npassword=x\n\n")):
        helper = subprocess.run([sys.executable, target] + args, input=request, capture_output=True, text=True)
        assert helper.stdout == ""
    # Installing twice leaves one helper.
    assert gitmod._install_git_credential_helper() is True
    helpers = subprocess.run(["git", "config", "--global", "--get-all", "credential.helper"],
                             capture_output=True, text=True).stdout.splitlines()
    assert len(helpers) == 1


def test_a_refresh_during_the_start_up_installation_sets_the_helper_once(gitmod, workspace, global_config,
                                                                        tmp_path, monkeypatch):
    # A git whose listing of the helpers takes a while, so that the start-up
    # installation and a refresh (a token posted meanwhile) would both find
    # none and both add one.
    real_git = shutil.which("git")
    slow = tmp_path / "slow-git"
    slow.mkdir()
    (slow / "git").write_text(
        '#!/bin/sh\ncase " $* " in *" --get-all credential.helper "*) sleep 0.3;; esac\n'
        f'exec {shlex.quote(real_git)} "$@"\n')
    (slow / "git").chmod(0o755)
    monkeypatch.setenv("PATH", f"{slow}{os.pathsep}{os.environ['PATH']}")
    store_token("gho_fromconfig")
    for _ in range(3):
        subprocess.run([real_git, "config", "--global", "--unset-all", "credential.helper"])
        results = []
        calls = [gitmod._install_git_credential_helper,
                 lambda: gitmod._refresh_all_project_git_auth("gho_new")]
        threads = [threading.Thread(target=lambda call=call: results.append(call())) for call in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(results, key=str) == [0, True]
        helpers = subprocess.run([real_git, "config", "--global", "--get-all", "credential.helper"],
                                 capture_output=True, text=True).stdout.splitlines()
        assert helpers == [helper_command(sys.executable, gitmod._get_helper_script_target_path())]


def test_installed_helper_steps_aside_when_its_interpreter_is_gone(gitmod, workspace, global_config, tmp_path,
                                                                   monkeypatch, capsys):
    # `make clean` removes the venv whose interpreter the helper command
    # names: git then gets no answer from it, and no error on every use.
    store_token("gho_fromconfig")
    python = tmp_path / "venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    # A script, not a link: an interpreter wrapper (the sanitizer run's)
    # finds its real interpreter beside the name it was started by.
    python.write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} "$@"\n')
    python.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(python))
    assert gitmod._install_git_credential_helper() is True
    capsys.readouterr()
    helper = subprocess.run(["git", "config", "--global", "credential.helper"], capture_output=True,
                            text=True).stdout.strip()
    assert helper == helper_command(str(python), gitmod._get_helper_script_target_path())
    request = "protocol=https\nhost=github.com\n\n"
    # git runs the text after "!" through its shell, the operation appended.
    ask = ["sh", "-c", helper[1:] + " get"]
    answer = subprocess.run(ask, input=request, capture_output=True, text=True)
    assert "password=gho_fromconfig" in answer.stdout
    python.unlink()
    answer = subprocess.run(ask, input=request, capture_output=True, text=True)
    assert (answer.returncode, answer.stdout, answer.stderr) == (0, "", "")
    fill = subprocess.run(["git", "credential", "fill"], input=request, capture_output=True, text=True,
                          env=dict(os.environ, GIT_TERMINAL_PROMPT="0"), timeout=30)
    assert str(python) not in fill.stderr and "not found" not in fill.stderr


def helper_command(python, target):
    """The helper command git runs: the interpreter on the helper script,
    or nothing when either is gone."""
    py, script = shlex.quote(python), shlex.quote(target)
    return f'!f() {{ test -x {py} && test -f {script} || exit 0; exec {py} {script} "$@"; }}; f'


def test_install_without_the_bundled_script(gitmod, monkeypatch, global_config, workspace, capsys, tmp_path):
    # An empty workspace of its own: the sweep that follows finds nothing to
    # say (a repository another test left in a shared one added a line).
    missing = str(tmp_path / "nope.py")
    monkeypatch.setattr(gitmod, "_get_bundled_helper_source_path", lambda: missing)
    assert gitmod._install_git_credential_helper() is False
    assert capsys.readouterr().out == f"[git] warning: bundled helper not found at {missing}\n"
    assert gitmod._refresh_all_project_git_auth("tok") == 0
    assert gitmod._refresh_all_project_git_auth() == 0


def test_a_helper_that_cannot_be_installed_still_leaves_no_token_unswept(gitmod, monkeypatch, global_config,
                                                                        workspace, tmp_path, capsys):
    # The helper's copy cannot be written (a full disk acts alike): the
    # sweep runs all the same, and no line names an internal function.
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setattr(gitmod, "_get_helper_script_target_path", lambda: str(blocker / "helper.py"))
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "https://ghp_UNSWEPT1@github.com/o/r.git")
    assert gitmod._install_git_credential_helper() is False
    out = capsys.readouterr().out
    assert out.startswith("[git] warning: could not install the git credential helper: ")
    assert "[git] stripped embedded token from origin in proj\n" in out
    assert "_install" not in out and "ghp_UNSWEPT1" not in out
    assert git(repo, "config", "remote.origin.url").strip() == "https://github.com/o/r.git"
