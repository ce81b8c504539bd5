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


def plant_past_the_look(repo, tmp_path, how):
    """A FIFO git would open for the repository, reached a way a look at the
    files from the server's own process does not follow; returns the file
    the warning names or None where the repository is only skipped."""
    config = repo / ".git" / "config"
    fifo = repo / "evil.cfg"  # git runs in the work tree's top folder
    if how == "many includes":
        # git follows every include; the FIFO comes after 70 plain ones.
        lines = []
        for i in range(70):
            (repo / ".git" / f"inc{i}.cfg").write_text("[core]\n")
            lines.append(f"[include]\n\tpath = inc{i}.cfg\n")
        lines.append(f"[include]\n\tpath = {fifo}\n")
        with config.open("a") as fh:
            fh.write("".join(lines))
    elif how in ("//proc", "/./proc", "/usr/../proc"):
        with config.open("a") as fh:
            fh.write(f"[include]\n\tpath = {how}/self/cwd/evil.cfg\n")
    elif how == "link to /proc":
        os.symlink("/proc/self/cwd/evil.cfg", repo / ".git" / "inc.cfg")
        with config.open("a") as fh:
            fh.write("[include]\n\tpath = inc.cfg\n")
    elif how == "config past the look's budget":
        # git reads a configuration of any size; the include is at its end.
        with config.open("a") as fh:
            fh.write("[x]\n" + "\ta = " + "b" * 200 + "\n" * 1 + ("\ta = " + "b" * 200 + "\n") * 22000)
            fh.write(f"[include]\n\tpath = {fifo}\n")
    elif how == "%(prefix)":
        # git 2.35 on reads "%(prefix)" as its own installation folder.
        with config.open("a") as fh:
            fh.write("[include]\n\tpath = %(prefix)/../proc/self/cwd/evil.cfg\n")
    elif how == ".git a link into /proc":
        os.rename(repo / ".git", repo / "real.git")
        os.symlink("/proc/self/cwd/real.git", repo / ".git")
        fifo = repo / "real.git" / "config"
        fifo.unlink()
    elif how in (".git with many line ends", "commondir with many line ends"):
        # git drops every trailing line end of a pointer file, however many.
        os.rename(repo / ".git", repo / "gd")
        if how == ".git with many line ends":
            (repo / ".git").write_text("gitdir: gd" + "\n" * 5000)
        else:
            (repo / "gd" / "worktrees" / "w").mkdir(parents=True)
            wt = repo / "gd" / "worktrees" / "w"
            (wt / "HEAD").write_text((repo / "gd" / "HEAD").read_text())
            (wt / "commondir").write_text("../.." + "\n" * 5000)
            (repo / ".git").write_text("gitdir: gd/worktrees/w\n")
        fifo = repo / "gd" / "config"
        fifo.unlink()
    elif how == "config.worktree":
        git(repo, "config", "core.repositoryformatversion", "1")
        git(repo, "config", "extensions.worktreeConfig", "true")
        fifo = repo / ".git" / "config.worktree"
    elif how == "HEAD":
        fifo = repo / ".git" / "HEAD"
        fifo.unlink()
    elif how == "gitdir with a trailing blank":
        # git drops only the line end of a .git file: "gd " is the git
        # folder, while a look that drops blanks too reads "gd".
        os.rename(repo / ".git", repo / "gd ")
        (repo / ".git").write_text("gitdir: gd \n")
        fifo = repo / "gd " / "config.inc"
        with (repo / "gd " / "config").open("a") as fh:
            fh.write(f"[include]\n\tpath = {fifo}\n")
    os.mkfifo(fifo)
    return fifo


PAST_THE_LOOK = ["many includes", "//proc", "/./proc", "/usr/../proc", "link to /proc",
                 "config past the look's budget", "config.worktree", "HEAD", "gitdir with a trailing blank",
                 "%(prefix)", ".git a link into /proc", ".git with many line ends",
                 "commondir with many line ends"]


@pytest.mark.parametrize("how", PAST_THE_LOOK)
def test_the_start_up_sweep_waits_on_no_fifo_git_would_open(gitmod, workspace, tmp_path, tokened, capsys,
                                                           home_git_state, how):
    plant_past_the_look(tokened["proj"], tmp_path, how)
    began = time.monotonic()
    gitmod._install_git_credential_helper()
    took = time.monotonic() - began
    out = capsys.readouterr().out.splitlines()
    assert took < PROMPT, (took, out)
    assert any(line.startswith("[git] warning: not sweeping proj: ") for line in out), out
    assert "[git] stripped embedded token from origin in other" in out


@pytest.mark.parametrize("where", ["system", "include"])
def test_dev_null_as_a_configuration_file_is_read_as_git_reads_it(gitmod, workspace, tmp_path, tokened, capsys,
                                                                  monkeypatch, home_git_state, where):
    # "/dev/null" is the usual way to leave a scope's file out: git reads it
    # as empty, at once. (Never as the global file here: the helper's
    # installation writes that one, and git, run as root, would rename its
    # new file over the device.)
    if where == "system":
        monkeypatch.setenv("GIT_CONFIG_SYSTEM", "/dev/null")
        monkeypatch.delenv("GIT_CONFIG_NOSYSTEM", raising=False)
    else:
        with (tokened["proj"] / ".git" / "config").open("a") as fh:
            fh.write("[include]\n\tpath = /dev/null\n")
    gitmod._install_git_credential_helper()
    out = capsys.readouterr().out.splitlines()
    assert not any("not a regular file" in line for line in out), out
    assert "[git] stripped embedded token from origin in proj" in out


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
    # The sweep's own look names config.worktree and HEAD, the read's check
    # the index: either way the file, and that a token may remain.
    named = [line for line in out if str(fifo) in line]
    assert len(named) == 1, out
    assert named[0].startswith("[git] warning: not sweeping bad: "), named
    assert f"{fifo} is not a regular file" in named[0], named
    assert named[0].endswith(", so a token may remain"), named
    for name in ("other", "proj"):
        assert f"[git] stripped embedded token from origin in {name}" in out, out
