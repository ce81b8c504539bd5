"""POST /api/git/push and /api/git/pull against bare repositories on disk and
a local HTTP server that refuses every request; `_is_auth_failure`."""
import json
import pathlib
import stat

import pytest

from tests.repo_helpers import git, make_repo
from tests.git.sync_helpers import bare_remote, clone, commit_file, post, refusing_server  # noqa: F401

HINT = "Token may be expired or revoked. Please re-authorize via GitHub OAuth."


def host_hint(server_url):
    """The hint for a host other than GitHub, which the GitHub sign-in cannot help."""
    host = server_url.split("://", 1)[1]
    return (f"The credentials for {host} were refused: check the user name and password or token "
            "in the remote's URL or in your git credential helper.")
PULL_KEYS = ["ok", "stdout", "stderr", "has_conflicts", "needs_reconcile", "auth_failed", "auth_method",
             "hint", "no_remote", "already_up_to_date", "rebase_conflict", "unrelated_histories"]
FLAGS = ["has_conflicts", "needs_reconcile", "auth_failed", "no_remote", "already_up_to_date",
         "rebase_conflict", "unrelated_histories"]


def flags_set(body):
    return {f for f in FLAGS if body[f]}


@pytest.fixture
def pair(workspace, tmp_path):
    """The project (with origin tracking main) and a second clone of its remote."""
    repo = make_repo(workspace / "proj")
    remote = bare_remote(tmp_path / "remote.git", repo)
    other = clone(remote, tmp_path / "other")
    return repo, remote, other


@pytest.fixture
def evil_script(tmp_path):
    """A program that creates a file when git is tricked into running it."""
    marker = tmp_path / "PWNED"
    script = tmp_path / "evil.sh"
    script.write_text(f"#!/bin/sh\ntouch '{marker}'\nexit 1\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return script, marker


# ------------------------------------------------------------ _is_auth_failure

@pytest.mark.parametrize("result,want", [
    (None, False),
    ({}, False),
    ({"stdout": "", "stderr": ""}, False),
    ({"stdout": None, "stderr": None}, False),
    ({"stderr": "fatal: Authentication failed for 'https://x/'"}, True),
    ({"stderr": "fatal: authentication failed"}, False),
    ({"stdout": "The requested URL returned error: 4", "stderr": "03"}, True),
    ({"stdout": "Bad credentials"}, True),
])
def test_is_auth_failure(gitmod, result, want):
    assert gitmod._is_auth_failure(result) is want
    assert gitmod._is_auth_failure(result=result) is want


# ------------------------------------------------------------ push

def test_push_current_branch(client, pair):
    repo, remote, _ = pair
    commit_file(repo, "a", "a")
    code, body = post(client, "push", {})
    assert code == 200 and list(body) == ["ok", "stdout", "stderr"] and body["ok"] is True
    assert git(remote, "rev-parse", "main") == git(repo, "rev-parse", "main")


def test_push_set_upstream(client, workspace, tmp_path):
    repo = make_repo(workspace / "proj")
    bare_remote(tmp_path / "remote.git")
    git(repo, "remote", "add", "origin", str(tmp_path / "remote.git"))
    git(repo, "checkout", "-q", "-b", "feature")
    assert post(client, "push", {"branch": "feature", "set_upstream": True})[1]["ok"] is True
    assert git(repo, "rev-parse", "--abbrev-ref", "feature@{upstream}").strip() == "origin/feature"


@pytest.mark.parametrize("body,prefix", [
    ({"force": True, "set_upstream": True}, "push --recurse-submodules=no --force --end-of-options origin main"),
    ({"set_upstream": 1}, "push --recurse-submodules=no -u --end-of-options origin main"),
    ({"remote": "", "branch": "main"}, "push --recurse-submodules=no --end-of-options main"),
    ({"branch": "a b"}, "push --recurse-submodules=no --end-of-options origin 'a b'"),
])
def test_push_command(client, pair, recorder, body, prefix):
    post(client, "push", body)
    assert [c for c in recorder.calls if c.startswith("push")] == [prefix]


def test_push_rejected_is_200_ok_false(client, pair):
    repo, _, other = pair
    commit_file(other, "b", "b")
    git(other, "push", "-q")
    commit_file(repo, "a", "a")
    code, body = post(client, "push", {})
    assert code == 200 and body["ok"] is False and "rejected" in body["stderr"]
    assert "auth_failed" not in body
    code, body = post(client, "push", {"force": True})
    assert body["ok"] is True


def test_push_missing_remote(client, repo):
    code, body = post(client, "push", {"remote": "nowhere"})
    assert code == 200 and body["ok"] is False and "nowhere" in body["stderr"]


@pytest.mark.parametrize("kind", ["no commits", "no repository"])
def test_push_without_branch(client, workspace, kind):
    (workspace / "proj").mkdir()
    if kind == "no commits":
        git(workspace / "proj", "init", "-q", "-b", "main")
    assert post(client, "push", {"branch": None}) == (400, {
        "ok": False, "stdout": "",
        "stderr": "No branch specified and could not detect current branch. Please provide a branch name."})


def test_push_refused_credentials(client, workspace, refusing_server, capsys):
    import utils

    utils.save_config({"workspace": str(workspace), "github_token": "t0ken", "github_auth_method": "oauth"})
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", refusing_server + "/r.git")
    code, body = post(client, "push", {})
    assert code == 200
    assert list(body) == ["ok", "stdout", "stderr", "auth_failed", "auth_method", "hint"]
    assert body["ok"] is False and body["auth_failed"] is True
    assert body["auth_method"] == "oauth" and body["hint"] == host_hint(refusing_server)
    assert "t0ken" not in json.dumps(body)
    assert "[git/push] auth failed with current token; frontend should re-trigger OAuth" in capsys.readouterr().out


def test_push_refused_with_unreadable_config(client, workspace, refusing_server, capsys):
    import utils

    # Without a readable configuration the folder is found in the default workspace.
    repo = make_repo(pathlib.Path(utils.WORKSPACE) / "unreadable-config")
    git(repo, "remote", "add", "origin", refusing_server + "/r.git")
    with open(utils._config_path(), "w") as fh:
        fh.write("{broken")
    code, body = post(client, "push", {"remote": "origin", "branch": "main"}, path="unreadable-config")
    out = capsys.readouterr().out
    assert body["auth_failed"] is True and body["auth_method"] == ""
    warning = out.index("[git/push] Warning: load_config failed: ")
    assert warning < out.index("[git/push] auth failed")


def test_push_reply_hides_credentials_in_url(client, workspace, refusing_server):
    repo = make_repo(workspace / "proj")
    url = refusing_server.replace("http://", "http://someone:s3cret-t0ken@") + "/r.git"
    git(repo, "remote", "add", "origin", url)
    code, body = post(client, "push", {})
    assert code == 200 and body["ok"] is False
    assert "s3cret-t0ken" not in json.dumps(body)


def test_push_injected_option_creates_nothing(client, pair, evil_script):
    script, marker = evil_script
    _, remote, _ = pair
    for body in ({"remote": f"--receive-pack={script} {remote}"},
                 {"remote": "origin", "branch": f"--receive-pack={script}"}):
        code, reply = post(client, "push", body)
        assert code == 400 and reply["error"]
    assert not marker.exists()


@pytest.mark.parametrize("branch", ["+main", "main:other", ":main"])
def test_push_refspec_like_branch_refused(client, pair, recorder, branch):
    code, body = post(client, "push", {"branch": branch})
    assert code == 400 and body["error"]
    assert not any(c.startswith("push") for c in recorder.calls)


# ------------------------------------------------------------ pull

def test_pull_up_to_date(client, pair):
    code, body = post(client, "pull", {})
    assert code == 200 and list(body) == PULL_KEYS
    assert body["ok"] is True and flags_set(body) == {"already_up_to_date"}
    assert body["auth_method"] == "" and body["hint"] == ""


def test_pull_fast_forward_with_conflict_words_in_file_names(client, pair):
    repo, _, other = pair
    commit_file(other, "REBASE-CONFLICT-notes.md", "x", message="CONFLICT: rebase conflict notes")
    git(other, "push", "-q")
    code, body = post(client, "pull", {})
    assert body["ok"] is True and "CONFLICT" in body["stdout"]
    assert flags_set(body) == set()
    assert (repo / "REBASE-CONFLICT-notes.md").exists()


def diverge(pair, same_file=True):
    repo, _, other = pair
    commit_file(other, "README.md" if same_file else "theirs", "theirs\n")
    git(other, "push", "-q")
    commit_file(repo, "README.md" if same_file else "ours", "ours\n")


def test_pull_divergent_without_strategy(client, pair):
    diverge(pair, same_file=False)
    _, body = post(client, "pull", {})
    if (pair[0] / "theirs").exists():
        # git before 2.33 merges by default (its hint on strategies is no refusal).
        assert body["ok"] is True and flags_set(body) == set()
    else:
        assert body["ok"] is False and "needs_reconcile" in flags_set(body)


def test_pull_merge_conflict(client, pair):
    diverge(pair)
    _, body = post(client, "pull", {"strategy": "merge"})
    assert body["ok"] is False and flags_set(body) == {"has_conflicts"}
    assert "UU README.md" in git(pair[0], "status", "--porcelain")


def test_pull_without_strategy_ending_in_a_merge_conflict_is_no_rebase(client, pair):
    # git before 2.33 merges, after a hint that speaks of rebasing; later
    # git refuses divergent branches without a strategy.
    diverge(pair)
    _, body = post(client, "pull", {})
    assert body["ok"] is False
    if "UU README.md" in git(pair[0], "status", "--porcelain"):
        assert flags_set(body) == {"has_conflicts"}, body
        assert client.get("/api/git/merge-state", query_string={"path": "proj"}).get_json()["state"] == "merge"
    else:
        assert flags_set(body) == {"needs_reconcile"}, body


def test_pull_rebase_conflict(client, pair):
    diverge(pair)
    _, body = post(client, "pull", {"strategy": "rebase"})
    assert body["ok"] is False
    assert {"has_conflicts", "rebase_conflict"} <= flags_set(body)


def test_pull_with_unmerged_files_found_by_status(client, pair):
    diverge(pair)
    git(pair[0], "pull", "-q", "--no-rebase", check=False)  # leaves README.md unmerged
    _, body = post(client, "pull", {"strategy": "merge"})
    assert body["ok"] is False and "CONFLICT" not in body["stdout"] + body["stderr"]
    assert body["has_conflicts"] is True


def test_pull_merge_strategy_merges_divergent(client, pair):
    diverge(pair, same_file=False)
    _, body = post(client, "pull", {"strategy": "merge"})
    assert body["ok"] is True and (pair[0] / "theirs").exists()


@pytest.mark.parametrize("body", [{"remote": "nowhere"}, {"remote": ""}])
def test_pull_no_remote_or_upstream(client, repo, body):
    _, reply = post(client, "pull", body)
    assert reply["ok"] is False and flags_set(reply) == {"no_remote"}


def test_pull_unrelated_histories(client, workspace, tmp_path):
    repo = make_repo(workspace / "proj", {"mine": "m"})
    stranger = make_repo(tmp_path / "stranger", {"theirs": "t"})
    remote = bare_remote(tmp_path / "remote.git", stranger)
    git(repo, "remote", "add", "origin", str(remote))
    _, body = post(client, "pull", {"branch": "main", "strategy": "merge"})
    assert body["ok"] is False and "unrelated_histories" in flags_set(body)
    _, body = post(client, "pull", {"branch": "main", "strategy": "merge", "allow_unrelated_histories": True})
    assert body["ok"] is True and (repo / "theirs").exists()


@pytest.mark.parametrize("body,want", [
    ({}, "pull --no-recurse-submodules origin"),
    ({"strategy": "Rebase"}, "pull --no-recurse-submodules origin"),
    ({"strategy": "rebase", "branch": "main"}, "pull --no-recurse-submodules --rebase origin main"),
    ({"strategy": "merge", "branch": "a b"}, "pull --no-recurse-submodules --no-rebase origin 'a b'"),
    ({"strategy": "ff-only", "allow_unrelated_histories": 1},
     "pull --no-recurse-submodules --ff-only --allow-unrelated-histories origin"),
    ({"remote": ""}, "pull --no-recurse-submodules"),
    ({"remote": "", "branch": "main"}, "pull --no-recurse-submodules main"),
])
def test_pull_command(client, pair, recorder, body, want):
    post(client, "pull", body)
    assert [c for c in recorder.calls if c.startswith("pull")] == [want]


def test_pull_time_out_sets_no_flag(client, pair, recorder):
    recorder.fake("pull", {"ok": False, "stdout": "", "stderr": "Command timed out", "code": -1})
    _, body = post(client, "pull", {})
    assert body["ok"] is False and flags_set(body) == set()
    assert recorder.calls[-1] == "status --porcelain"


def test_pull_refused_credentials(client, workspace, refusing_server):
    import utils

    utils.save_config({"workspace": str(workspace), "github_auth_method": "oauth"})
    repo = make_repo(workspace / "proj")
    url = refusing_server.replace("http://", "http://someone:s3cret-t0ken@") + "/r.git"
    git(repo, "remote", "add", "origin", url)
    code, body = post(client, "pull", {"branch": "main"})
    assert code == 200 and body["ok"] is False
    assert body["auth_failed"] is True and body["auth_method"] == "oauth"
    assert body["hint"] == host_hint(refusing_server)
    assert "s3cret-t0ken" not in json.dumps(body)


@pytest.mark.parametrize("route", ["push", "pull"])
def test_github_refusal_hints_at_the_github_sign_in(client, repo, recorder, route):
    git(repo, "remote", "add", "origin", "https://github.com/o/r.git")
    recorder.fake(route, {"ok": False, "stdout": "", "code": 128,
                          "stderr": "fatal: Authentication failed for 'https://github.com/o/r.git/'\n"})
    _, body = post(client, route, {"branch": "main"})
    assert body["auth_failed"] is True and body["hint"] == HINT


def test_pull_injected_option_creates_nothing(client, pair, evil_script):
    script, marker = evil_script
    _, remote, _ = pair
    for body in ({"remote": f"--upload-pack={script} {remote}"},
                 {"remote": "origin", "branch": f"--upload-pack={script}"}):
        code, reply = post(client, "pull", body)
        assert code == 400 and reply["error"]
    assert not marker.exists()


@pytest.mark.parametrize("body, error", [
    ([1], "Request body must be a JSON object"),
    ({"remote": None}, "remote must be text"),
    ({"branch": 3}, "branch must be text"),
])
def test_pull_bad_body_is_refused(client, pair, body, error):
    assert post(client, "pull", body) == (400, {"error": error})


@pytest.mark.parametrize("route", ["push", "pull"])
def test_credentials_in_git_output_are_masked(client, pair, recorder, route):
    leak = {"ok": False, "stdout": "To https://me:ghp_s3cret@example.invalid/r.git\n",
            "stderr": "fatal: unable to access 'https://me:ghp_s3cret@example.invalid/r.git/': "
                      "The requested URL returned error: 403\n", "code": 128}
    recorder.fake(route, leak)
    code, body = post(client, route, {"branch": "main"})
    assert code == 200 and body["auth_failed"] is True
    assert body["stdout"] == "To https://***@example.invalid/r.git\n"
    assert "ghp_s3cret" not in json.dumps(body)


def test_pull_from_a_url_keeps_its_credentials_off_the_command_line(client, workspace, tmp_path, recorder):
    import base64
    from tests.git.fake_git_http import FakeGitHttp, make_bare
    bare = make_bare(tmp_path / "served", "r.git")
    git(workspace, "clone", "-q", str(bare), "proj")
    with FakeGitHttp(tmp_path / "served", user="bob", password="pw-9") as server:
        _, body = post(client, "pull", {"remote": server.url("r.git", credentials="bob:pw-9"), "branch": "main"})
        sent = {auth for _, auth in server.requests if auth}
    assert body["ok"] is True, body
    assert sent == {"Basic " + base64.b64encode(b"bob:pw-9").decode()}
    assert not any("pw-9" in call for call in recorder.calls)


@pytest.fixture
def served_with_stored_token(workspace, tmp_path, monkeypatch):
    """workspace/proj cloned from a password-protected HTTP server, with the
    credential stored in origin's URL; git's trace of every command line it
    starts goes to a file."""
    import base64
    from tests.git.fake_git_http import FakeGitHttp, make_bare
    make_bare(tmp_path / "served", "r.git")
    trace = tmp_path / "git-trace"
    with FakeGitHttp(tmp_path / "served", user="bob", password="pw-9") as server:
        git(workspace, "clone", "-q", server.url("r.git", credentials="bob:pw-9"), "proj")
        monkeypatch.setenv("GIT_TRACE", str(trace))
        yield server, trace, "Basic " + base64.b64encode(b"bob:pw-9").decode()


@pytest.mark.parametrize("body", [{"branch": "main"}, {"remote": "origin"}, {"remote": ""}])
def test_pull_hands_a_stored_token_to_git_off_the_command_line(client, workspace, served_with_stored_token,
                                                              body):
    server, trace, authorization = served_with_stored_token
    url = server.url("r.git", credentials="bob:pw-9")
    if body.get("remote") == "":
        git(workspace / "proj", "branch", "--set-upstream-to=origin/main")
    code, reply = post(client, "pull", body)
    assert code == 200 and reply["ok"] is True, reply
    assert {auth for _, auth in server.requests if auth} == {authorization}
    assert "run_command: git-remote-http" in trace.read_text()
    assert "pw-9" not in trace.read_text()
    assert git(workspace / "proj", "remote", "get-url", "origin").strip() == url  # the user's own setting


def test_push_hands_a_stored_push_url_token_to_git_off_the_command_line(client, workspace,
                                                                       served_with_stored_token):
    server, trace, _ = served_with_stored_token
    repo = workspace / "proj"
    git(repo, "config", "remote.origin.pushurl", server.url("r.git", credentials="carol:tok-7"))
    import base64
    post(client, "push", {"branch": "main"})  # a dumb server takes no push
    assert "Basic " + base64.b64encode(b"carol:tok-7").decode() in {a for _, a in server.requests}
    assert "run_command: git-remote-http" in trace.read_text()
    assert "tok-7" not in trace.read_text() and "pw-9" not in trace.read_text()
