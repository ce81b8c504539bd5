"""A password in any URL form git (or ssh, which git starts with the URL's
parts as arguments) could read one from never reaches a command line, a
reply, a log line or a file: outside http and https (whose credentials the
server hands git beside its command line) such a URL is refused with a 400
before git runs, on every route that takes a URL."""
import os
import pathlib
import subprocess

import pytest

from tests.git.sync_helpers import files_holding, git_reads, post
from tests.repo_helpers import git, make_repo

TOK = "T0PSECRETx9"
ONLY_HTTP = (": only http and https URLs may carry a password here (git would put any other on a command "
             "line every user of this machine can read); use an ssh key or a credential helper instead")

# (URL, what `git credential fill` reads from it: (user, password, host),
# None when it cannot read it as a URL). The forms it cannot read go whole
# onto ssh's command line (git takes "x:..." for an scp-like address), the
# password with them; git decodes a URL's escapes before it reads it or
# hands its host part to ssh.
ALICE = ("alice", TOK, "127.0.0.1")


def no_user_info(scheme):
    """The refusal's end for a URL of a scheme that may carry no user information."""
    return (f": git's {scheme}:// URLs may not carry a user name or password here; only http and https URLs "
            "(whose password goes to a credential helper) and ssh or scp-like addresses with a user name alone may")


# The refusals of the forms that may carry no user information at all.
REFUSED_AS = {"git": no_user_info("git"), "ftp": no_user_info("ftp"), "file": no_user_info("file"),
              "https+http": no_user_info("https+http")}
FORMS = [
    (f"ssh://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"alice:{TOK}@127.0.0.1:r.git", None),
    (f"git://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"ftp://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"file://alice:{TOK}@/srv/r.git", ("alice", TOK, "")),
    (f" https://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"  http://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"https+http://alice:{TOK}@127.0.0.1/r.git", ALICE),
    (f"http:/alice:{TOK}@127.0.0.1/r.git", None),
    (f"http:alice:{TOK}@127.0.0.1/r.git", None),
    (f"ssh://alice%3a{TOK}@127.0.0.1/r.git", ("alice:" + TOK, None, "127.0.0.1")),
    (f"ssh://alice%3A{TOK}@127.0.0.1/r.git", ("alice:" + TOK, None, "127.0.0.1")),
    (f"git://alice%3a{TOK}@127.0.0.1/r.git", ("alice:" + TOK, None, "127.0.0.1")),
    (f"ssh://alice%3A{TOK}%40127.0.0.1/r.git", (None, None, f"alice:{TOK}@127.0.0.1")),
    (f"ssh://alice%253a{TOK}@127.0.0.1/r.git", ("alice%3a" + TOK, None, "127.0.0.1")),
    (f"alice%3a{TOK}@127.0.0.1:r.git", None),
]


@pytest.fixture
def watched(tmp_path, monkeypatch, command_lines):
    """git's trace of every command line it starts, and an ssh that records
    its own and fails: a function giving both."""
    seen = tmp_path / "ssh-argv"
    ssh = tmp_path / "fake-ssh"
    ssh.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{seen}"\nexit 255\n')
    ssh.chmod(0o755)
    monkeypatch.setenv("GIT_SSH_COMMAND", str(ssh))
    return lambda: command_lines() + (seen.read_text() if seen.exists() else "")


@pytest.mark.parametrize("url, git_reads_it", FORMS)
def test_a_password_outside_http_reaches_nothing(client, workspace, tmp_path, watched, capsys, url, git_reads_it):
    assert git_reads(url) == git_reads_it
    repo = make_repo(workspace / "proj")
    before = git(repo, "remote", "-v")
    answers = [
        client.post("/api/git/clone", json={"url": url, "path": "c"}),
        client.post("/api/git/push", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
        client.post("/api/git/pull", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
    ]
    # remote-add trims its URL: a blank before "https://" is then gone, and
    # the URL takes the http path (stored as sent, shown masked).
    if not url.strip().startswith(("http://", "https://")):
        answers.append(client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}))
    masked = None
    for r in answers:
        assert r.status_code == 400, r.get_json()
        error = r.get_json()["error"]
        tail = REFUSED_AS.get(url.partition("://")[0], ONLY_HTTP)
        assert error.startswith("Invalid URL '") and error.endswith(tail) and TOK not in error
        masked = masked or error
    assert "***" in masked
    assert not (workspace / "c").exists()
    assert git(repo, "remote", "-v") == before
    assert TOK not in watched()
    out = capsys.readouterr()
    assert TOK not in out.out + out.err
    assert files_holding(tmp_path, TOK) == [] and files_holding(pathlib.Path.home(), TOK) == []


# (URL, the address plain git hands ssh): git decodes a URL's escapes
# first; an scp-like address goes as written.
SSH_SEES = [
    (f"ssh://alice%3a{TOK}@127.0.0.1/r.git", f"alice:{TOK}@127.0.0.1"),
    (f"ssh://alice%3A{TOK}%40127.0.0.1/r.git", f"alice:{TOK}@127.0.0.1"),
    (f"ssh://alice%253a{TOK}@127.0.0.1/r.git", f"alice%3a{TOK}@127.0.0.1"),
    (f"alice%3a{TOK}@127.0.0.1:r.git", f"alice%3a{TOK}@127.0.0.1"),
    # Everything up to the first '/' goes to ssh, a '?' or '#' too.
    (f"ssh://alice:{TOK}?x@127.0.0.1/r.git", f"alice:{TOK}?x@127.0.0.1"),
    (f"ssh://alice%3a{TOK}%23x%40127.0.0.1/r.git", f"alice:{TOK}#x@127.0.0.1"),
    # A password whose escape decodes to a blank or a '/': refused, and the
    # refusal shows none of it.
    (f"ssh://alice:{TOK}%20x@127.0.0.1/r.git", f"alice:{TOK} x@127.0.0.1"),
    (f"ssh://alice:x%2f{TOK}@127.0.0.1/r.git", f"git-upload-pack '/{TOK}@127.0.0.1/r.git'"),
    (f"ssh://alice%3ax%2f{TOK}%40127.0.0.1/r.git", f"git-upload-pack '/{TOK}@127.0.0.1/r.git'"),
]


@pytest.mark.parametrize("url, address", SSH_SEES)
def test_encoded_forms_are_judged_as_git_hands_them_to_ssh(client, workspace, tmp_path, watched, url, address):
    subprocess.run(["git", "ls-remote", url], cwd=tmp_path, capture_output=True, env=dict(os.environ))
    assert address in watched().splitlines()  # plain git: the token on ssh's command line
    r = client.post("/api/git/clone", json={"url": url, "path": "c"})
    assert r.status_code == 400 and TOK not in r.get_json()["error"]


@pytest.mark.parametrize("stored", [f"ssh://alice%3a{TOK}@127.0.0.1/r.git", "https://example.invalid/r.git"])
def test_an_encoded_password_stored_or_written_in_by_a_rule_is_refused(client, workspace, watched, stored):
    repo = make_repo(workspace / "proj")
    git(repo, "config", "remote.origin.url", stored)
    git(repo, "config", f"url.ssh://alice%3A{TOK}@127.0.0.1/.insteadOf", "https://example.invalid/")
    for route in ("pull", "push"):
        code, body = post(client, route, {"branch": "main"})
        assert (code, body) == (400, {"error": "Invalid URL 'ssh://***@127.0.0.1/r.git'" + ONLY_HTTP})
    assert TOK not in watched()


@pytest.mark.parametrize("url, shown", [
    # A path, as git reads the address: nothing of it is user information.
    ("git@127.0.0.1:team/x:y@z.git", "git@127.0.0.1:team/x:y@z.git"),
    ("ssh://git@127.0.0.1/team/x:y@z.git", "ssh://***@127.0.0.1/team/x:y@z.git"),
    ("https://127.0.0.1/team/x:y@z.git", "https://127.0.0.1/team/x:y@z.git"),
    # What git reads as a user's password stays hidden.
    ("http://alice:TOK@127.0.0.1/r.git", "http://***@127.0.0.1/r.git"),
    ("alice:TOK@127.0.0.1:r.git", "alice:***@127.0.0.1:r.git"),
])
def test_the_remote_listing_masks_only_user_information(client, workspace, url, shown):
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "up", url)
    listed = client.get("/api/git/remote?path=proj").get_json()["remotes"]
    assert {item["url"] for item in listed if item["name"] == "up"} == {shown}


def test_a_colon_and_at_after_the_host_or_in_a_path_are_no_password(client, workspace, tmp_path, watched):
    # Plain git clones, pulls from and pushes to such paths, and reads no
    # password from them.
    source = make_repo(tmp_path / "a:b@c")
    bare = tmp_path / "x:y@z.git"
    git(tmp_path, "clone", "-q", "--bare", str(source), str(bare))
    assert git_reads(f"ssh://git@127.0.0.1/x:{TOK}@z.git") == ("git", None, "127.0.0.1")
    r = client.post("/api/git/clone", json={"url": str(source), "path": "c"})
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "path": "c"})
    r = client.post("/api/git/remote-add", json={"path": "c", "name": "up", "url": str(bare)})
    assert r.status_code == 200, r.get_json()
    for route in ("pull", "push"):
        code, body = post(client, route, {"remote": str(bare), "branch": "main"}, path="c")
        assert code == 200 and body["ok"] is True, body
    r = client.post("/api/git/clone", json={"url": f"ssh://git@127.0.0.1/x:{TOK}@z.git", "path": "d"})
    assert r.status_code == 500  # git ran, and ssh (which fails here) was started
    assert "git@127.0.0.1" in watched()


def test_a_login_alone_still_goes_to_ssh(client, workspace, watched):
    # A user name is no secret: such a URL reaches git, and ssh, as before.
    r = client.post("/api/git/clone", json={"url": "ssh://git@127.0.0.1/r.git", "path": "c"})
    assert r.status_code == 500
    assert "git@127.0.0.1" in watched()


def test_a_stored_remote_with_a_password_outside_http_is_refused(client, workspace, watched):
    repo = make_repo(workspace / "proj")
    git(repo, "config", "remote.origin.url", f"ssh://alice:{TOK}@127.0.0.1/r.git")
    for route in ("pull", "push"):
        code, body = post(client, route, {"branch": "main"})
        assert (code, body) == (400, {"error": "Invalid URL 'ssh://***@127.0.0.1/r.git'" + ONLY_HTTP})
    assert TOK not in watched()


def test_a_url_with_a_line_break_is_refused_naming_it(client, workspace, capsys):
    url = f"http://u:{TOK}@127.0.0.1:9/r.git\n"
    r = client.post("/api/git/clone", json={"url": url, "path": "c"})
    assert (r.status_code, r.get_json()) == (
        400, {"error": "Invalid URL (it holds a line break): 'http://***@127.0.0.1:9/r.git\n'"})
    assert not (workspace / "c").exists()
    assert TOK not in capsys.readouterr().out


def test_an_http_host_holding_an_escaped_at_is_refused(client, workspace, watched):
    # git reads no user information here (no raw '@') but the host
    # "alice:TOK@127.0.0.1": the URL, token and all, would go onto the
    # command line of git's http helper.
    # (With a port, git leaves the host's escapes as written.)
    assert git_reads(f"http://alice%3a{TOK}%40127.0.0.1/r.git") == (None, None, f"alice:{TOK}@127.0.0.1")
    make_repo(workspace / "proj")
    answers = []
    for url in (f"http://alice%3a{TOK}%40127.0.0.1/r.git", f"HTTPS://alice%3A{TOK}%40127.0.0.1:9/r.git"):
        answers += [
            client.post("/api/git/clone", json={"url": url, "path": "c"}),
            client.post("/api/git/pull", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
            client.post("/api/git/push", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
            client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}),
        ]
    for r in answers:
        assert (r.status_code, r.get_json()) == (
            400, {"error": 'Invalid URL: its host holds an "@" (a user name or password ends at a raw "@")'})
    assert TOK not in watched()


@pytest.mark.parametrize("userinfo", [f"alice:{TOK}?x", f"alice:x#{TOK}", f"{TOK}?x"])
def test_a_password_before_a_query_mark_is_refused(client, workspace, watched, userinfo):
    # git reads no credential here (a '?' or '#' comes first), curl cannot
    # use the URL, and git's http helper would get it, password and all, on
    # its command line: refused in a request and in a stored remote.
    url = f"http://{userinfo}@127.0.0.1:9/r.git"
    refusal = (400, {"error": 'Invalid URL: a "?" or "#" in the user name or password must be written as %3F or %23'})
    repo = make_repo(workspace / "proj")
    answers = [
        client.post("/api/git/clone", json={"url": url, "path": "c"}),
        client.post("/api/git/pull", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
        client.post("/api/git/push", query_string={"path": "proj"}, json={"remote": url, "branch": "main"}),
        client.post("/api/git/remote-add", json={"path": "proj", "name": "up", "url": url}),
    ]
    git(repo, "config", "remote.origin.url", url)
    answers += [client.post(f"/api/git/{route}", query_string={"path": "proj"}, json={"branch": "main"})
                for route in ("pull", "push")]
    assert [(r.status_code, r.get_json()) for r in answers] == [refusal] * 6
    assert TOK not in watched()
