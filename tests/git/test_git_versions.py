"""The git the server runs: a git older than the routes support (2.30) is
named, at start-up and in every git route's answer, and never run."""
import os

import pytest


@pytest.fixture
def old_git(tmp_path, monkeypatch):
    """A git 2.29.2 first on PATH; anything it is asked to do but tell its
    version leaves a mark."""
    folder = tmp_path / "bin"
    folder.mkdir()
    ran = tmp_path / "ran"
    script = folder / "git"
    script.write_text('#!/bin/sh\nif [ "$1" = --version ]; then echo "git version 2.29.2"; exit 0; fi\n'
                      f'echo "$@" >> "{ran}"\nexit 1\n')
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return f"git 2.29.2 ({script}) is too old: Quillon needs git 2.30 or later", ran


@pytest.mark.parametrize("method, route, body", [
    ("GET", "status", None), ("GET", "log", None), ("POST", "commit", {"message": "m"}),
    ("GET", "merge-state", None), ("POST", "conflict-resolve", {"file": "a"}), ("POST", "init", {}),
    ("POST", "clone", {"url": "/srv/r.git"}),
])
def test_routes_name_the_git_that_is_too_old(client, repo, old_git, method, route, body):
    too_old, ran = old_git
    r = client.open(f"/api/git/{route}", method=method, query_string={"path": "proj"}, json=body)
    assert (r.status_code, r.get_json()) == (500, {"error": too_old})
    assert not ran.exists()


def test_git_cmd_runs_nothing_on_a_git_too_old(gitmod, workspace, old_git):
    too_old, ran = old_git
    assert gitmod.git_cmd("status") == {"ok": False, "stdout": "", "stderr": too_old, "code": -1}
    assert not ran.exists()


def test_start_up_says_which_git_it_found_and_which_it_needs(gitmod, workspace, old_git, capsys):
    too_old, ran = old_git
    assert gitmod._install_git_credential_helper() is False
    assert capsys.readouterr().out == (
        f"[git] warning: {too_old}; every git route refuses until it is updated\n")
    assert not ran.exists()


def test_a_supported_git_again_is_noticed_at_once(client, repo, old_git, monkeypatch):
    assert client.get("/api/git/status", query_string={"path": "proj"}).status_code == 500
    monkeypatch.undo()
    r = client.get("/api/git/status", query_string={"path": "proj"})
    assert r.status_code == 200 and r.get_json()["branch"] == "main"
