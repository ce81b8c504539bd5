"""A FIFO (an archive can hold one) where git reads its configuration: the
repository's .git/config, a file it includes, the global configuration, the
credential store. git would wait on it forever; the start-up sweep and a
token save never do: the repository is skipped, and the file named, with a
word that a token may remain."""
import os
import time

import pytest

from tests.repo_helpers import git, make_repo

# Far below git's own time limit in the sweeps (10 s a call): an answer this
# quick waited on nothing.
PROMPT = 2.0


def warning(file):
    return f"{file} is not a regular file (git would wait on it), so a token may remain"


@pytest.fixture
def tokened(workspace):
    """Two projects whose remotes hold a GitHub token: "proj", whose
    configuration the test plants a FIFO in, and "other"."""
    repos = {}
    for name in ("proj", "other"):
        repo = make_repo(workspace / name)
        git(repo, "remote", "add", "origin", "https://ghp_abcdefghijkl@github.com/o/r.git")
        repos[name] = repo
    return repos


def plant(repo, tmp_path, where):
    """A FIFO as the repository's configuration, or as a file it includes;
    returns its path."""
    if where == "config":
        fifo = repo / ".git" / "config"
        fifo.unlink()
    else:
        fifo = tmp_path / "included.cfg"
        with (repo / ".git" / "config").open("a") as fh:
            fh.write('[includeIf "gitdir:/nowhere/"]\n\tpath = ../../included.cfg\n'
                     if where == "includeIf" else f"[include]\n\tpath = {fifo}\n")
        if where == "includeIf":
            # Named as the include names it, from the including file's folder.
            os.mkfifo(repo.parent / "included.cfg")
            return repo / ".git" / "../../included.cfg"
    os.mkfifo(fifo)
    return fifo


@pytest.mark.parametrize("where", ["config", "include", "includeIf"])
def test_the_start_up_sweep_skips_a_repository_git_would_wait_on(gitmod, workspace, tmp_path, tokened, capsys,
                                                                 home_git_state, where):
    fifo = plant(tokened["proj"], tmp_path, where)
    began = time.monotonic()
    gitmod._install_git_credential_helper()
    assert time.monotonic() - began < PROMPT
    out = capsys.readouterr().out.splitlines()
    assert f"[git] warning: not sweeping proj: {warning(fifo)}" in out
    # The other project is swept as before.
    assert "[git] stripped embedded token from origin in other" in out
    assert git(tokened["other"], "remote", "get-url", "origin").strip() == "https://github.com/o/r.git"


@pytest.mark.parametrize("call", ["strip", "rules", "credential section"])
def test_each_sweep_of_one_repository_answers_at_once(gitmod, workspace, tmp_path, tokened, capsys, call):
    fifo = plant(tokened["proj"], tmp_path, "config")
    folder = str(tokened["proj"])
    began = time.monotonic()
    if call == "strip":
        assert gitmod._strip_embedded_tokens_from_remotes(folder) == 0
        want = f"[git] warning: could not strip the tokens from the remotes of {folder}: "
    elif call == "rules":
        assert gitmod._clear_stale_github_auth_rules(cwd=folder) == 0
        want = f"[git] warning: could not remove stale insteadOf rules for {folder}: "
    else:
        assert gitmod._clear_local_credential_override(folder) is False
        want = f"[git] warning: could not remove the local [credential] section of {folder}: "
    assert time.monotonic() - began < PROMPT
    assert capsys.readouterr().out == want + warning(fifo) + "\n"


def test_a_token_save_answers_at_once_naming_a_global_fifo(client, workspace, tmp_path, capsys, monkeypatch):
    fifo = tmp_path / "global-fifo"
    os.mkfifo(fifo)
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(fifo))
    began = time.monotonic()
    r = client.post("/api/config", json={"github_token": "ghp_new"})
    assert time.monotonic() - began < PROMPT
    assert r.status_code == 200 and r.get_json()["token_changed"] is True
    assert capsys.readouterr().out == (
        "[config] warning: failed to refresh project git auth: the git credential helper was not installed: "
        f"{warning(fifo)}\n")


def test_a_token_save_answers_at_once_past_a_repository_fifo(client, workspace, tmp_path, tokened, capsys,
                                                           home_git_state):
    fifo = plant(tokened["proj"], tmp_path, "config")
    began = time.monotonic()
    r = client.post("/api/config", json={"github_token": "ghp_new"})
    assert time.monotonic() - began < PROMPT
    assert r.status_code == 200
    assert f"[git] warning: not sweeping proj: {warning(fifo)}" in capsys.readouterr().out.splitlines()


def test_a_credential_store_fifo_is_named(gitmod, workspace, capsys, home_git_state):
    store = os.path.join(os.path.expanduser("~"), ".git-credentials")
    if os.path.lexists(store):
        os.unlink(store)
    os.mkfifo(store)
    try:
        began = time.monotonic()
        assert gitmod._clear_stale_github_auth_rules() == 0
        assert time.monotonic() - began < PROMPT
    finally:
        os.unlink(store)
    out = capsys.readouterr().out
    assert out.startswith("[git] warning: could not clear ~/.git-credentials (a token may remain there): "), out



@pytest.mark.parametrize("planted", ["config.worktree", "HEAD", "index"])
def test_the_start_up_sweep_skips_only_the_repository_holding_a_fifo_git_reads(
        gitmod, workspace, tmp_path, tokened, capsys, home_git_state, planted):
    # A FIFO among the other files of a git folder git reads (config.worktree
    # once extensions.worktreeConfig is on): that repository alone is not
    # swept, and is named; every other one is swept as before, whatever the
    # order the folders are listed in.
    bad = make_repo(workspace / "bad")
    git(bad, "remote", "add", "origin", "https://ghp_abcdefghijkl@github.com/o/b.git")
    git(bad, "config", "extensions.worktreeConfig", "true")
    fifo = bad / ".git" / planted
    if fifo.exists():
        fifo.unlink()
    os.mkfifo(fifo)
    began = time.monotonic()
    gitmod._install_git_credential_helper()
    assert time.monotonic() - began < PROMPT
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if str(fifo) in line] == [
        f"[git] warning: not sweeping bad: Cannot read the repository: {fifo} is not a regular file; a read does "
        "not wait on it, so a token may remain"], out
    for name in ("other", "proj"):
        assert f"[git] stripped embedded token from origin in {name}" in out, out
