"""Every form of address git takes, with a credential in it, checked against
what git itself hands on: the server either hands the credential to git
beside the command line (http and https, the host spelled as libcurl spells
it, so git asks its helper for the very host the credential is kept for), or
refuses the URL with a 400 naming the form before git runs. While the remote
stalls, no process of the machine (git, git-remote-http, ssh) shows the
token on its command line (/proc/<pid>/cmdline), and neither do git's trace,
a reply, a log line or a stored file."""
import os
import pathlib
import secrets
import subprocess
import threading

import pytest

from tests.git.fake_git_http import SmartGitHttp
from tests.git.sync_helpers import files_holding, post
from tests.repo_helpers import git, make_repo

# Unique to this run: the scan of /proc finds no other test's processes.
TOK = "TOK" + secrets.token_hex(8)

ONLY_HTTP = (": only http and https URLs may carry a password here (git would put any other on a command "
             "line every user of this machine can read); use an ssh key or a credential helper instead")


def transport_refusal(shown, name):
    return (f"Invalid URL '{shown}': git's {name}::<address> form may not carry a user name or password here "
            f"(git hands the address whole to git-remote-{name} on a command line every user of this machine "
            f"can read); give the address without \"{name}::\" and keep the password in a credential helper")


def command_lines_holding(needle):
    """The command lines of this machine's processes that hold `needle`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            line = pathlib.Path("/proc", pid, "cmdline").read_bytes()
        except OSError:
            continue
        if needle.encode() in line:
            found.append(line.replace(b"\0", b" ").decode(errors="replace"))
    return found


@pytest.fixture
def traced(tmp_path, monkeypatch):
    """git's trace of every command line it starts (its own, git-remote-http's,
    ssh's) and an ssh that records its arguments and fails: a function giving
    both."""
    trace = tmp_path / "git-trace"
    seen = tmp_path / "ssh-argv"
    ssh = tmp_path / "fake-ssh"
    ssh.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{seen}"\nexit 255\n')
    ssh.chmod(0o755)
    monkeypatch.setenv("GIT_TRACE", str(trace))
    monkeypatch.setenv("GIT_SSH_COMMAND", str(ssh))

    class Traced:
        def __call__(self):
            return "".join(p.read_text() for p in (trace, seen) if p.exists())

        def forget(self):
            """Starts over: what plain git showed is no concern of the server's."""
            trace.unlink(missing_ok=True)
            seen.unlink(missing_ok=True)
    return Traced()


@pytest.fixture
def served(tmp_path):
    """A bare repository r.git with one commit on main, served by smart HTTP
    behind alice's account, on 127.0.0.1 and on ::1."""
    root = tmp_path / "served"
    work = make_repo(tmp_path / "work")
    git(tmp_path, "clone", "-q", "--bare", str(work), str(root / "r.git"))
    return root


def in_flight(server, action):
    """Runs `action` while the server holds its first request: returns what
    it answered and the command lines that showed the token meanwhile."""
    answer = {}
    server.release.clear()
    runner = threading.Thread(target=lambda: answer.setdefault("r", action()))
    runner.start()
    assert server.arrived.wait(30), "git never connected"
    shown = command_lines_holding(TOK)
    server.release.set()
    runner.join(60)
    server.arrived.clear()
    return answer["r"], shown


# (URL with {port}, the address the fake listens on): each spelling plain git
# clones, libcurl's normalised ones included.
HANDLED = [
    ("http://alice:{tok}@127.0.0.1:{port}/r.git", "127.0.0.1"),
    ("HTTP://alice:{tok}@LocalHost:{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@127.1:{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@0x7f000001:{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@0177.0.0.1:{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@127.0.0.1:0{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@%31%32%37.0.0.1:{port}/r.git", "127.0.0.1"),
    ("http://alice:{tok}@[0:0:0:0:0:0:0:1]:{port}/r.git", "::1"),
    ("http://al%69ce:{tok}@[::1]:{port}/r.git", "::1"),
]


@pytest.mark.parametrize("form, listen", HANDLED)
def test_an_http_credential_reaches_its_repository_and_no_command_line(client, workspace, served, traced, capsys,
                                                                      form, listen):
    with SmartGitHttp(served, {"r.git": ("alice", TOK)}, host=listen) as server:
        url = form.format(tok=TOK, port=server.port)
        reply, shown = in_flight(server, lambda: client.post("/api/git/clone", json={"url": url, "path": "c"}))
        assert (reply.status_code, reply.get_json()) == (200, {"ok": True, "path": "c"})
        assert shown == []
        # Stored by hand in a remote, as a user would: a pull maps it to
        # the URL without its credential.
        git(workspace / "c", "config", "remote.up.url", url)
        (code, body), shown = in_flight(server, lambda: post(client, "pull", {"remote": "up", "branch": "main"},
                                                             path="c"))
        assert code == 200 and body["ok"] is True, body
        assert shown == []
    assert {auth for _, auth in server.requests if auth} == {("alice", TOK)}
    assert TOK not in traced()
    assert TOK not in (workspace / "c" / ".git" / "config").read_text().replace(url, "")
    out = capsys.readouterr()
    assert TOK not in out.out + out.err


# (URL, the refusal with {shown} for the URL as the refusal names it): git's
# remote-helper form hands its address, token and all, to git-remote-http.
TRANSPORTS = [
    ("http::http://{tok}@127.0.0.1:{port}/r.git", "http", "http::***@127.0.0.1:{port}/r.git"),
    ("https::https://alice:{tok}@127.0.0.1:{port}/r.git", "https", "https::***@127.0.0.1:{port}/r.git"),
    ("http::http://alice%3a{tok}%40127.0.0.1:{port}/r.git", "http", "http::***@127.0.0.1:{port}/r.git"),
]


@pytest.mark.parametrize("form, name, shown", TRANSPORTS)
def test_a_transport_address_with_user_information_is_refused(client, workspace, served, traced, capsys,
                                                             form, name, shown):
    with SmartGitHttp(served, {"r.git": ("alice", TOK)}) as server:
        url = form.format(tok=TOK, port=server.port)
        refusal = transport_refusal(shown.format(port=server.port), name)
        # Plain git puts the token on its helper's command line.
        plain = subprocess.run(["git", "ls-remote", url], cwd=workspace, capture_output=True, text=True,
                               env=dict(os.environ, GIT_TERMINAL_PROMPT="0"))
        assert f"git-remote-{name}" in traced() and TOK in traced(), plain.stderr
        traced.forget()
        repo = make_repo(workspace / "proj")
        answers = [
            client.post("/api/git/clone", json={"url": url, "path": "c"}),
            client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}),
            client.post("/api/git/push", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
        ]
        git(repo, "config", "remote.stored.url", url)
        answers.append(client.post("/api/git/pull", query_string={"path": "proj"},
                                   json={"remote": "stored", "branch": "main"}))
        for r in answers:
            assert (r.status_code, r.get_json()) == (400, {"error": refusal})
        # Written in by a rule of the user's: refused as the rule makes it.
        git(repo, "config", "remote.clean.url", "https://example.invalid/r.git")
        git(repo, "config", f"url.{url[:-len('r.git')]}.insteadOf", "https://example.invalid/")
        code, body = post(client, "pull", {"remote": "clean", "branch": "main"})
        assert (code, body) == (400, {"error": refusal})
        assert TOK not in traced()
    assert not (workspace / "c").exists()
    assert "up" not in git(repo, "remote").split()
    out = capsys.readouterr()
    assert TOK not in out.out + out.err


# (URL, as the refusal names it, what plain git hands ssh): git reads a
# bracketed host up to its ']', and hands ssh what lies inside, a '/' of the
# password too; an http URL short of a '/' is an scp-like address to git.
SSH_HANDED = [
    ("[alice:T/{tok}@127.0.0.1]:r.git", "[alice:***@127.0.0.1]:r.git", "alice:T/{tok}@127.0.0.1"),
    ("ssh://[alice:T/{tok}@127.0.0.1]/r.git", "ssh://***@127.0.0.1]/r.git", "alice:T/{tok}@127.0.0.1"),
    ("git+ssh://[alice:T%2F{tok}@127.0.0.1]/r.git", "git+ssh://***@127.0.0.1]/r.git", "alice:T/{tok}@127.0.0.1"),
    ("https:/ghp_{tok}@127.0.0.1/r.git", "https:/***@127.0.0.1/r.git",
     "git-upload-pack '/ghp_{tok}@127.0.0.1/r.git'"),
    # A password holding a raw '/': git ends the host part before it, and
    # the password's tail goes to ssh as the path.
    ("alice:T/{tok}@127.0.0.1:r.git", "alice:***@127.0.0.1:r.git",
     "git-upload-pack 'T/{tok}@127.0.0.1:r.git'"),
    ("ssh://alice:T/{tok}@127.0.0.1/r.git", "ssh://***@127.0.0.1/r.git",
     "git-upload-pack '/{tok}@127.0.0.1/r.git'"),
]


@pytest.mark.parametrize("form, shown, handed", SSH_HANDED)
def test_a_host_part_is_read_as_git_hands_it_to_ssh(client, workspace, tmp_path, traced, capsys,
                                                   form, shown, handed):
    url = form.format(tok=TOK)
    subprocess.run(["git", "ls-remote", url], cwd=tmp_path, capture_output=True)
    assert handed.format(tok=TOK) in traced().splitlines()  # plain git: the token on ssh's command line
    traced.forget()
    repo = make_repo(workspace / "proj")
    git(repo, "config", "remote.stored.url", url)
    git(repo, "config", "remote.clean.url", "https://example.invalid/r.git")
    git(repo, "config", f"url.{url.replace('r.git', '')}.insteadOf", "https://example.invalid/")
    answers = [
        client.post("/api/git/clone", json={"url": url, "path": "c"}),
        client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}),
        client.post("/api/git/pull", query_string={"path": "proj"}, json={"remote": "stored", "branch": "main"}),
        client.post("/api/git/push", query_string={"path": "proj"}, json={"remote": "stored", "branch": "main"}),
    ]
    for r in answers:
        assert (r.status_code, r.get_json()) == (400, {"error": f"Invalid URL '{shown}'" + ONLY_HTTP})
    # Written in by a rule of the user's, it is named as the rule makes it.
    code, body = post(client, "pull", {"remote": "clean", "branch": "main"})
    assert code == 400 and body["error"].endswith(ONLY_HTTP) and TOK not in body["error"], body
    assert TOK not in traced()
    out = capsys.readouterr()
    assert TOK not in out.out + out.err
    assert files_holding(workspace, TOK) == [repo / ".git" / "config"]


def test_an_http_host_that_opens_a_bracket_it_does_not_close_is_refused(client, workspace, tmp_path, traced):
    # git reads no user information in "http://[alice:T/TOK@host]/r.git"
    # (its host is "[alice:T") and hands its http helper the URL whole.
    url = f"http://[alice:T/{TOK}@127.0.0.1]/r.git"
    subprocess.run(["git", "ls-remote", url], cwd=tmp_path, capture_output=True)
    assert TOK in traced()
    traced.forget()
    make_repo(workspace / "proj")
    for r in (client.post("/api/git/clone", json={"url": url, "path": "c"}),
              client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}),
              client.post("/api/git/pull", query_string={"path": "proj"}, json={"remote": url, "branch": "main"})):
        assert (r.status_code, r.get_json()) == (
            400, {"error": 'Invalid URL: its host opens a "[" that it does not close before the path'})
    assert TOK not in traced()


def test_other_schemes_may_carry_no_user_information(client, workspace, traced):
    r = client.post("/api/git/clone", json={"url": f"git://alice@127.0.0.1:9/r.git", "path": "c"})
    assert (r.status_code, r.get_json()) == (400, {"error": (
        "Invalid URL 'git://***@127.0.0.1:9/r.git': git's git:// URLs may not carry a user name or password "
        "here; only http and https URLs (whose password goes to a credential helper) and ssh or scp-like "
        "addresses with a user name alone may")})
    # A login alone goes on to ssh, as with git by hand.
    r = client.post("/api/git/clone", json={"url": "ssh://git@127.0.0.1/r.git", "path": "c"})
    assert r.status_code == 500
    assert "git@127.0.0.1" in traced().splitlines()


@pytest.mark.parametrize("second_host", ["127.0.0.1", "localhost"])
def test_two_accounts_push_each_token_to_its_own_repository(client, workspace, served, second_host):
    git(served, "init", "-q", "--bare", "-b", "main", "rb.git")
    accounts = {"r.git": ("alice", "TOKPA" + TOK), "rb.git": ("bob", "TOKPB" + TOK)}
    with SmartGitHttp(served, accounts) as server:
        repo = make_repo(workspace / "proj", {"new.txt": "new\n"})
        git(repo, "remote", "add", "origin", f"http://127.0.0.1:{server.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl",
            f"http://alice:TOKPA{TOK}@127.0.0.1:{server.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl",
            f"http://bob:TOKPB{TOK}@{second_host}:{server.port}/rb.git")
        (code, body), shown = in_flight(
            server, lambda: post(client, "push", {"remote": "origin", "branch": "main", "force": True}))
    assert code == 200 and body["ok"] is True, body
    assert shown == []
    # Each repository saw its own account's token, never the other's.
    assert {(name, auth) for name, auth in server.requests if auth} == set(accounts.items())
    head = git(repo, "rev-parse", "main").strip()
    for name in ("r.git", "rb.git"):
        assert git(served / name, "rev-parse", "main").strip() == head


def test_a_refused_second_account_is_named_in_the_hint(client, workspace, served):
    git(served, "init", "-q", "--bare", "-b", "main", "rb.git")
    accounts = {"r.git": ("alice", "TOKPA"), "rb.git": ("bob", "TOKPB")}
    with SmartGitHttp(served, accounts) as server:
        repo = make_repo(workspace / "proj")
        git(repo, "remote", "add", "origin", f"http://alice:TOKPA@127.0.0.1:{server.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl", f"http://alice:TOKPA@127.0.0.1:{server.port}/r.git")
        git(repo, "config", "--add", "remote.origin.pushurl", f"http://bob:WRONG@localhost:{server.port}/rb.git")
        code, body = post(client, "push", {"remote": "origin", "branch": "main", "force": True})
    assert code == 200 and body["ok"] is False and body["auth_failed"] is True, body
    assert body["hint"] == (f"The credentials for localhost:{server.port} were refused: check the user name and "
                            "password or token in the remote's URL or in your git credential helper.")


def test_two_accounts_for_one_repository_are_refused(client, workspace):
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "http://127.0.0.1:9/r.git")
    git(repo, "config", "--add", "remote.origin.pushurl", "http://alice:A@127.0.0.1:9/r.git")
    git(repo, "config", "--add", "remote.origin.pushurl", "http://bob:B@127.1:9/r.git/")
    code, body = post(client, "push", {"remote": "origin", "branch": "main"})
    assert (code, body) == (400, {"error": (
        "The remote's URLs carry two different credentials for one repository (http://127.0.0.1:9/r.git): git "
        "would send the first to both; keep one of them in the remote")})


def test_a_local_path_is_shown_as_it_is(client, workspace, tmp_path):
    # A path holds no user information: "x:y@z" is part of a folder's name.
    bare = tmp_path / "x:y@z.git"
    git(tmp_path, "init", "-q", "--bare", str(bare))
    make_repo(workspace / "proj")
    r = client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": str(bare)})
    assert r.status_code == 200 and r.get_json()["url"] == str(bare), r.get_json()
    r = client.post("/api/git/remote-add", json={"path": "proj", "name": "web", "url": "http://u:pw@h.invalid/r"})
    assert r.status_code == 200 and r.get_json()["url"] == "http://***@h.invalid/r", r.get_json()
    listed = {item["name"]: item["url"] for item in client.get("/api/git/remote?path=proj").get_json()["remotes"]}
    assert listed == {"up": str(bare), "web": "http://***@h.invalid/r"}


# The spellings of github.com the start-up sweep strips a token from, as
# (remote's host, what git asks the proxy to connect to).
GITHUB_SPELLINGS = [("GitHub.com", "GitHub.com:443"), ("github.com:443", "github.com:443"),
                    ("GITHUB.COM:0443", "GITHUB.COM:443")]


@pytest.mark.parametrize("spelled, connect", GITHUB_SPELLINGS)
def test_a_swept_github_remote_still_pulls_through_the_helper(client, gitmod, workspace, tmp_path, monkeypatch,
                                                             spelled, connect):
    import json
    import sys

    import utils
    from tests.git.fake_git_http import TlsConnectProxy

    token = "ghp_" + TOK
    work = make_repo(tmp_path / "work")
    git(tmp_path, "clone", "-q", "--bare", str(work), str(tmp_path / "gh" / "o" / "r.git"))
    # The helper installed as the user's global one, with the signed-in token.
    home = tmp_path / "home"
    (home / ".quillon").mkdir(parents=True)
    (home / ".quillon" / "config.json").write_text(json.dumps({"github_token": token}))
    script = os.path.join(utils.SERVER_DIR, "scripts", "git-credential-quillon.py")
    (home / ".gitconfig").write_text(f"[credential]\n\thelper = \"!{sys.executable} {script}\"\n")
    with SmartGitHttp(tmp_path / "gh", {"o/r.git": ("x-access-token", token)}) as server, \
            TlsConnectProxy(tmp_path, server) as proxy:
        repo = workspace / "proj"
        git(workspace, "clone", "-q", str(tmp_path / "gh" / "o" / "r.git"), str(repo))
        git(repo, "remote", "set-url", "origin", f"https://{token}@{spelled}/o/r.git")
        git(repo, "config", "http.proxy", proxy.url)
        git(repo, "config", "http.sslCAInfo", str(proxy.cert))
        assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 1
        assert git(repo, "config", "remote.origin.url").strip() == f"https://{spelled}/o/r.git"
        commit = make_repo(tmp_path / "work2", {"more.txt": "more\n"})
        git(commit, "push", "-q", "--force", str(tmp_path / "gh" / "o" / "r.git"), "main")
        monkeypatch.setenv("HOME", str(home))
        monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(home / ".gitconfig"))
        # In the user's terminal, and through the server's pull.
        done = subprocess.run(["git", "fetch", "origin"], cwd=repo, capture_output=True, text=True,
                              env=dict(os.environ, GIT_TERMINAL_PROMPT="0"))
        assert done.returncode == 0, done.stderr
        code, body = post(client, "pull", {"remote": "origin", "branch": "main", "strategy": "rebase",
                                           "allow_unrelated_histories": True})
        assert code == 200 and body["ok"] is True, body
    assert set(proxy.connects) == {connect}
    assert {auth for _, auth in server.requests if auth} == {("x-access-token", token)}
    assert (repo / "more.txt").exists()


def test_the_sweep_reads_a_transports_https_address(gitmod, workspace, capsys):
    # git's https helper reads the token of "https::https://TOKEN@github.com/..."
    # as from the URL itself: the sweep strips it from a remote and removes
    # such a rule, the "https::" kept.
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", f"https::https://ghp_{TOK}@github.com/o/r.git")
    git(repo, "config", f"url.https::https://x:ghp_{TOK}@GitHub.com/.insteadOf", "https://github.com/")
    git(repo, "config", "url.https::https://github.com/.insteadOf", "gh:")
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 1
    assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 1
    assert git(repo, "config", "remote.origin.url").strip() == "https::https://github.com/o/r.git"
    assert git(repo, "config", "--get-regexp", r"^url\.").strip() == "url.https::https://github.com/.insteadof gh:"
    assert TOK not in (repo / ".git" / "config").read_text() + capsys.readouterr().out


def test_the_sweep_strips_every_url_and_push_url_of_a_remote(gitmod, workspace, capsys):
    # git pushes to every push URL (to every URL without one): a token in
    # any value shadows the helper.
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "https://github.com/o/r.git")
    git(repo, "config", "--add", "remote.origin.url", f"https://ghp_{TOK}@github.com/o/second.git")
    git(repo, "config", "--add", "remote.origin.pushurl", f"https://x:ghp_{TOK}@GitHub.com/o/r.git")
    git(repo, "config", "--add", "remote.origin.pushurl", "https://u:keep@gitlab.example/o/r.git")
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 1
    assert capsys.readouterr().out == "[git] stripped embedded token from origin in proj\n"
    assert git(repo, "config", "--get-all", "remote.origin.url").split() == [
        "https://github.com/o/r.git", "https://github.com/o/second.git"]
    assert git(repo, "config", "--get-all", "remote.origin.pushurl").split() == [
        "https://GitHub.com/o/r.git", "https://u:keep@gitlab.example/o/r.git"]
    assert TOK not in (repo / ".git" / "config").read_text()
