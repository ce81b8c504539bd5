"""Remote URLs read exactly as git reads them, and credentials that never
reach a command line (every user of the machine can read those while git
runs): a URL's own, one stored in a remote, one that a rule of the user's
writes into a URL."""
import base64
import pathlib

import pytest

from tests.git.fake_git_http import FakeGitHttp, make_bare
from tests.git.sync_helpers import git_reads, post
from tests.repo_helpers import git

RAW_AT = 'Invalid URL: an "@" in the user name or password must be written as %40'
RAW_SLASH = (": git ends the host part at the first '/', so the rest of the password would be read as the "
             "path and shown on a command line every user of this machine can read; write a '/' in a "
             "password as %2F")

def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.fixture
def user_gitconfig():
    """The user's own global git configuration, as it was after the test."""
    path = pathlib.Path.home() / ".gitconfig"
    before = path.read_text()
    yield path
    path.write_text(before)
    (pathlib.Path.home() / ".git-credentials").unlink(missing_ok=True)


@pytest.mark.parametrize("scheme, userinfo, host", [
    ("http", "alice:s3cret", "127.0.0.1"),
    ("http", "al%40ice:p%3Aw%2Fd%25", "127.0.0.1"),  # @ : / % written as escapes
    ("http", "alice:a:b", "127.0.0.1"),  # a raw ':' in the password
    ("http", ":pw", "127.0.0.1"),  # no user name
    ("http", "alice:", "127.0.0.1"),  # an empty password
    ("http", "ghp_tok", "127.0.0.1"),  # a user name alone that is a token
    ("http", "a%zz:b%4", "127.0.0.1"),  # escapes that are none stay as written
    ("HTTP", "bob:pw", "127.0.0.1"),
    ("Http", "bob:pw", "127.0.0.1"),
    ("http", "bob:pw", "::1"),
    ("http", "alice:p@ss", "127.0.0.1"),  # a raw '@': git ends the user part at the first one
    ("http", "alice:a/b", "127.0.0.1"),  # a raw '/' ends the host: there is no user part
])
def test_url_credentials_are_read_as_git_reads_them(client, workspace, tmp_path, sweeps, scheme, userinfo, host):
    make_bare(tmp_path / "served", "r.git")
    try:
        server = FakeGitHttp(tmp_path / "served", host=host)
    except OSError:
        pytest.skip(f"no loopback address {host} here")
    netloc = server.netloc
    url = f"{scheme}://{userinfo}@{netloc}/r.git"
    user, password, read_host = git_reads(url)
    # The server takes exactly what git reads; a password the URL does not
    # give is an empty one (no terminal can ask for it), and a password
    # without a user name goes with x-token-auth (git sends no empty one).
    if not user and password:
        user = "x-token-auth"
    server.expected_auth = basic(user or "", password or "")
    with server:
        r = client.post("/api/git/clone", json={"url": url, "path": "c"})
        requests = list(server.requests)
    code, body = r.status_code, r.get_json()
    if "@" in read_host:
        assert (code, body) == (400, {"error": RAW_AT})
        assert requests == []
    elif "/" in userinfo:
        # git would take "alice:a" for the host and "b@host/r.git" for the
        # path: refused before any git runs, the password's pieces hidden.
        assert (code, body) == (400, {"error": f"Invalid URL 'http://***@{netloc}/r.git'" + RAW_SLASH})
        assert requests == []
    elif read_host != netloc:
        assert code == 500 and requests == []
    else:
        assert (code, body) == (200, {"ok": True, "path": "c"})
        assert {auth for _, auth in requests if auth} == {basic(user or "", password or "")}
        assert git(workspace / "c", "remote", "get-url", "origin").strip() == f"http://{netloc}/r.git"


@pytest.fixture
def rule_with_token(client, workspace, tmp_path, user_gitconfig, monkeypatch):
    """A rule of the user's own, set by hand, that writes a token into every
    URL of a git host (https://git.example.invalid/ is served by a local
    server that takes only that token); git's trace of every command line
    it starts goes to a file."""
    make_bare(tmp_path / "served", "r.git")
    server = FakeGitHttp(tmp_path / "served", user="ghp_T0KEN", password="")
    git(workspace, "config", "--global", f"url.http://ghp_T0KEN@{server.netloc}/.insteadOf",
        "https://git.example.invalid/")
    trace = tmp_path / "git-trace"
    monkeypatch.setenv("GIT_TRACE", str(trace))
    with server:
        yield server, trace


def test_a_users_rule_never_puts_its_token_on_a_command_line(client, workspace, rule_with_token, sweeps):
    server, trace = rule_with_token
    r = client.post("/api/git/clone", json={"url": "https://git.example.invalid/r.git", "path": "c"})
    assert r.get_json() == {"ok": True, "path": "c"}
    _, pulled = post(client, "pull", {"branch": "main"}, path="c")
    assert pulled["ok"] is True, pulled
    assert "run_command: git-remote-http" in trace.read_text()
    assert "T0KEN" not in trace.read_text()
    assert {auth for _, auth in server.requests if auth} == {basic("ghp_T0KEN", "")}


def test_a_rule_naming_the_whole_url_is_refused_rather_than_shown(client, workspace, rule_with_token):
    # No rule the server adds can win over one that names the very same URL.
    server, trace = rule_with_token
    git(workspace, "clone", "-q", f"http://ghp_T0KEN@{server.netloc}/r.git", "c")
    git(workspace / "c", "remote", "set-url", "origin", "https://git.example.invalid/r.git")
    git(workspace, "config", "--global", f"url.http://ghp_T0KEN@{server.netloc}/r.git.insteadOf",
        "https://git.example.invalid/r.git")
    trace.unlink(missing_ok=True)
    assert post(client, "pull", {"branch": "main"}, path="c") == (500, {"error": (
        "A url.<base>.insteadOf rule of your git configuration writes credentials into the URL "
        "https://git.example.invalid/r.git, and git would show them to every user of this machine: "
        "keep them in a credential helper instead")})
    assert "T0KEN" not in (trace.read_text() if trace.exists() else "")


def test_a_remotes_own_credentials_come_before_the_users_helpers(client, workspace, tmp_path, user_gitconfig):
    # A credential store holding a stale password for the same host: plain
    # git uses the URL's own credentials first, and so does the route.
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served", user="bob", password="right") as server:
        git(workspace, "clone", "-q", server.url("r.git", credentials="bob:right"), "proj")
        git(workspace, "config", "--global", "credential.helper", "store")
        (pathlib.Path.home() / ".git-credentials").write_text(f"http://bob:stale@{server.netloc}\n")
        _, body = post(client, "pull", {"branch": "main"})
        sent = {auth for _, auth in server.requests if auth}
    assert body["ok"] is True and body["auth_failed"] is False, body
    assert sent == {basic("bob", "right")}
