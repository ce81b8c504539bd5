"""A credential written into an http URL goes to the origin it was written
for and nowhere else: a remote that redirects git to another host (or port)
gets nothing sent there, whatever the URL form, on clone, pull and push,
for a URL in the request and for one stored in a remote."""
import base64
import json

import pytest

from tests.git.fake_git_http import FakeGitHttp, Redirector, make_bare
from tests.git.sync_helpers import post
from tests.repo_helpers import git

TOK = "T0KENx7q"

# The user information of every form that carries a credential to git.
FORMS = [":" + TOK, "alice:" + TOK, TOK, "%3a" + TOK]


def decoded(authorization):
    """The "user:password" of a Basic Authorization header, or the header."""
    if authorization and authorization.startswith("Basic "):
        return base64.b64decode(authorization[6:]).decode("utf-8", "replace")
    return authorization or ""


@pytest.fixture
def redirecting(tmp_path):
    """(first, second): `first` answers every request with a 302 to the same
    path at `second`, which serves r.git only with a credential nobody has
    and records every request."""
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served", user="someone", password="not-the-token") as second:
        with Redirector(second) as first:
            yield first, second


def run_route(client, workspace, route, url):
    """Runs `route` against `url`: a clone of it, or a pull or push naming it
    ("pull", "push") or with it stored as origin's URL ("pull-stored",
    "push-stored") in a clone of a local repository."""
    if route == "clone":
        return client.post("/api/git/clone", json={"url": url, "path": "c"})
    repo = workspace / "proj"
    if not repo.exists():
        bare = make_bare(workspace.parent / "local", "r.git")
        git(workspace, "clone", "-q", str(bare), "proj")
    if route.endswith("-stored"):
        git(repo, "config", "remote.origin.url", url)
        body = {"branch": "main"}
    else:
        body = {"remote": url, "branch": "main"}
    return client.post(f"/api/git/{route.split('-')[0]}", query_string={"path": "proj"}, json=body)


@pytest.mark.parametrize("route", ["clone", "pull", "pull-stored", "push", "push-stored"])
@pytest.mark.parametrize("userinfo", FORMS)
def test_a_redirect_takes_no_credential_along(client, workspace, redirecting, route, userinfo):
    first, second = redirecting
    reply = run_route(client, workspace, route, first.url("r.git", credentials=userinfo))
    assert second.requests, "git followed no redirect: the test shows nothing"
    sent = [decoded(auth) for _, auth in first.requests + second.requests]
    assert not [s for s in sent if TOK in s]
    assert TOK not in reply.get_data(as_text=True)


@pytest.mark.parametrize("follow", ["true", "false"])
@pytest.mark.parametrize("userinfo", [":" + TOK, "alice:" + TOK])
def test_the_users_redirect_setting_takes_no_credential_along(client, workspace, redirecting, monkeypatch,
                                                             follow, userinfo):
    # http.followRedirects=true: every request may be redirected; false:
    # none is. Either way the other origin gets nothing.
    first, second = redirecting
    monkeypatch.setenv("GIT_CONFIG_PARAMETERS", f"'http.followredirects={follow}'")
    reply = run_route(client, workspace, "clone", first.url("r.git", credentials=userinfo))
    assert reply.status_code == 500
    assert not [auth for _, auth in first.requests + second.requests if TOK in decoded(auth)]
    assert bool(second.requests) == (follow == "true")


@pytest.mark.parametrize("follow", ["initial", "true"])
def test_a_redirect_after_sign_in_takes_no_credential_along(client, workspace, tmp_path, monkeypatch, follow):
    # The first origin takes the credential, then sends git elsewhere: the
    # credential went to it, and to nobody else.
    monkeypatch.setenv("GIT_CONFIG_PARAMETERS", f"'http.followredirects={follow}'")
    make_bare(tmp_path / "served", "r.git")
    with FakeGitHttp(tmp_path / "served", user="someone", password="not-the-token") as second, \
            Redirector(second, user="x-token-auth", password=TOK) as first:
        reply = run_route(client, workspace, "clone", first.url("r.git", credentials=":" + TOK))
    assert reply.status_code == 500
    assert {decoded(auth) for _, auth in first.requests if auth} == {"x-token-auth:" + TOK}
    assert second.requests and not [auth for _, auth in second.requests if TOK in decoded(auth)]


@pytest.mark.parametrize("userinfo, sent_as", [
    (":" + TOK, "x-token-auth:" + TOK),
    ("alice:" + TOK, "alice:" + TOK),
    (TOK, TOK + ":"),
])
def test_the_credential_reaches_its_own_origin(client, workspace, tmp_path, userinfo, sent_as):
    # A password without a user name goes with one in its place: git takes
    # no empty user name from a helper.
    make_bare(tmp_path / "served", "r.git")
    user, _, password = sent_as.partition(":")
    with FakeGitHttp(tmp_path / "served", user=user, password=password) as server:
        reply = client.post("/api/git/clone", json={"url": server.url("r.git", credentials=userinfo)})
        sent = {decoded(auth) for _, auth in server.requests if auth}
    assert (reply.status_code, reply.get_json()) == (200, {"ok": True, "path": "r"})
    assert sent == {sent_as}


@pytest.mark.parametrize("host, spelled", [("::1", "[::1]"), ("127.0.0.1", "LOCALHOST"), ("127.0.0.1", "127.0.0.1")])
@pytest.mark.parametrize("userinfo", [":" + TOK, "al%69ce:" + TOK])
def test_the_helper_knows_its_origin_however_the_host_is_written(client, workspace, tmp_path, host, spelled,
                                                                   userinfo):
    # git names the host to the helper as the URL writes it (brackets, port
    # and letter case kept): the helper answers it, and the clone works.
    make_bare(tmp_path / "served", "r.git")
    user = "x-token-auth" if userinfo.startswith(":") else "alice"
    with FakeGitHttp(tmp_path / "served", user=user, password=TOK, host=host) as server:
        url = f"http://{userinfo}@{spelled}:{server.port}/r.git"
        reply = client.post("/api/git/clone", json={"url": url, "path": "c"})
    assert (reply.status_code, reply.get_json()) == (200, {"ok": True, "path": "c"})


@pytest.fixture
def with_submodule(workspace, tmp_path):
    """workspace/proj, a clone of a local repository whose submodule "sub"
    comes from an HTTP server that wants bob:TOK, its URL holding them as
    `git submodule` stores it; upstream has since moved the submodule's
    pointer to a new commit. Yields the server."""
    served = tmp_path / "served"
    sub_bare = make_bare(served, "sub.git")
    with FakeGitHttp(served, user="bob", password=TOK) as server:
        top = make_bare(tmp_path, "top.git")
        work = tmp_path / "top.edit"
        git(tmp_path, "clone", "-q", str(top), str(work))
        git(work, "-c", "protocol.file.allow=always", "submodule", "add", "-q",
            server.url("sub.git", credentials="bob:" + TOK), "sub")
        git(work, "commit", "-q", "-m", "sub")
        git(work, "push", "-q", "origin", "main")
        git(workspace, "clone", "-q", str(top), "proj")
        git(workspace / "proj", "submodule", "update", "-q", "--init")
        sub_work = tmp_path / "sub.edit"
        git(tmp_path, "clone", "-q", str(sub_bare), str(sub_work))
        (sub_work / "new.txt").write_text("new\n")
        git(sub_work, "add", "new.txt")
        git(sub_work, "commit", "-q", "-m", "new")
        git(sub_work, "push", "-q", "origin", "main")
        git(sub_bare, "update-server-info")
        git(work / "sub", "pull", "-q", "origin", "main")
        git(work, "commit", "-q", "-am", "move sub")
        git(work, "push", "-q", "origin", "main")
        server.requests.clear()
        yield server


@pytest.mark.parametrize("setting", [None, "submodule.recurse=true", "fetch.recurseSubmodules=yes"])
def test_pull_never_connects_a_submodule_with_its_stored_credential(client, workspace, with_submodule,
                                                                    command_lines, setting):
    repo = workspace / "proj"
    if setting:
        git(repo, "config", *setting.split("="))
    code, body = post(client, "pull", {"branch": "main"})
    assert code == 200 and body["ok"] is True, body
    assert with_submodule.requests == []
    assert TOK not in command_lines() and TOK not in json.dumps(body)


@pytest.mark.parametrize("setting", ["submodule.recurse=true", "push.recurseSubmodules=on-demand"])
def test_push_never_connects_a_submodule_with_its_stored_credential(client, workspace, with_submodule,
                                                                    command_lines, setting):
    repo = workspace / "proj"
    git(repo, "config", *setting.split("="))
    git(repo / "sub", "checkout", "-q", "-b", "local")
    (repo / "sub" / "more.txt").write_text("more\n")
    git(repo / "sub", "add", "more.txt")
    git(repo / "sub", "commit", "-q", "-m", "more")
    git(repo, "commit", "-q", "-am", "sub ahead")
    code, body = post(client, "push", {"branch": "main"})
    assert code == 200, body
    assert with_submodule.requests == []
    assert TOK not in command_lines() and TOK not in json.dumps(body)


@pytest.fixture
def partial_clone(workspace, tmp_path):
    """workspace/proj, a partial clone (no file contents but the checked-out
    ones) whose origin now names an HTTP URL holding bob:TOK; yields the
    first commit, whose file content the clone lacks."""
    work = tmp_path / "upstream"
    git(tmp_path, "init", "-q", "-b", "main", str(work))
    (work / "f.txt").write_text("one\n")
    git(work, "add", "f.txt")
    git(work, "commit", "-q", "-m", "one")
    first = git(work, "rev-parse", "HEAD").strip()
    (work / "f.txt").write_text("two\n")
    git(work, "commit", "-q", "-am", "two")
    git(work, "config", "uploadpack.allowFilter", "true")
    git(workspace, "clone", "-q", "--filter=blob:none", "file://" + str(work), "proj")
    git(workspace / "proj", "config", "remote.origin.url", f"http://bob:{TOK}@127.0.0.1:9/r.git")
    yield first


@pytest.mark.parametrize("route, method, body", [
    ("commit-diff", "get", None),
    ("checkout-commit", "post", {}),
    ("checkout-commit", "post", {"filepath": "f.txt"}),
])
def test_a_missing_object_is_fetched_by_no_route_but_pull(client, partial_clone, command_lines, route, method,
                                                          body):
    # git would fetch what a partial clone lacks from its remote, that
    # remote's URL, token and all, on git-remote-http's command line: only
    # a pull, push or clone connects, through the origin-bound helper.
    if method == "get":
        r = client.get(f"/api/git/{route}", query_string={"path": "proj", "ref": partial_clone})
    else:
        r = client.post(f"/api/git/{route}", query_string={"path": "proj"}, json=dict(body, ref=partial_clone))
    assert [line for line in command_lines().splitlines() if "remote-http" in line] == []
    assert TOK not in command_lines() and TOK not in r.get_data(as_text=True)
