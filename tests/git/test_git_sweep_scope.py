"""What the stale GitHub credential sweep may change: only GitHub
credentials, each kept first so the kept file puts it back, every other byte
of every file as it was; and only in the user's own global files and the
repositories git finds inside the workspace."""
import os
import pathlib
import re
import stat
import subprocess
import sys

import pytest

from tests.repo_helpers import git, make_repo


def listed(path):
    """The variables git reads from one file (value-less ones apart), as a
    sorted list."""
    out = subprocess.run(["git", "config", "-z", "--file", str(path), "--list"], capture_output=True,
                         check=True).stdout
    return sorted(out.split(b"\0"))


def git_now(cwd, *args):
    """git's output as bytes (a CR stays a CR), with the environment as the
    test has set it (tests.repo_helpers' git keeps the session's)."""
    return subprocess.run(["git", *args], cwd=cwd, capture_output=True).stdout


def put_back(kept_file):
    done = subprocess.run(["sh", str(kept_file)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def shown(key):
    return key[:35] + "..."


def test_a_realistic_global_set_up_loses_only_its_github_credentials(gitmod, tmp_path, workspace, monkeypatch,
                                                                    capsys, kept_file, command_lines):
    # A dotfiles layout: ~/.gitconfig is a link, it includes another file,
    # and ~/.config/git/config is read beside it; SSH rules, a user name
    # alone, other GitHub-like hosts, comments, CR LF and lone CRs.
    home = tmp_path / "home"
    (home / "dotfiles").mkdir(parents=True)
    (home / ".config" / "git").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("GIT_CONFIG_GLOBAL", raising=False)
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    included = home / "dotfiles" / "work.inc"
    included.write_bytes(b'[url "https://ghp_INCLUDED@github.com/"]\n\tinsteadOf = inc:\n')
    kept = [
        b"# dotfiles: ~/.gitconfig\n[user]\n\tname = Ada\n\temail = ada@example.invalid\n"
        b"[include]\n\tpath = " + bytes(included) + b"\n",
        b'[url "git@github.com:"]\n\tinsteadOf = https://github.com/\n\tpushInsteadOf = https://github.com/\n',
        b'[url "ssh://git@github.com/"]\r\n\tinsteadOf = gh:\r\n',
        b'[url "https://nuser@github.com/"]\n\tinsteadOf = https://github.com/nuser/\n',
        b'[url "https://tok@github.company.example/"]\n\tinsteadOf = ghe:\n'
        b'[url "https://u:pw@gitlab.example/"]\n\tinsteadOf = gl:\n',
        b'[alias]\n\tx = "!echo a\rb"\n[core]\n\tcomment = note\r\tsshCommand = touch marker\n',
        b"\t# a comment stays\n",
        b"[init]\n\tdefaultBranch = main",
    ]
    removed = [
        b'[url "https://ghp_GLOBALTOKEN1@GitHub.com/"] ; stale\r\n\tinsteadOf = https://github.com/org/\r\n'
        b"\tinsteadOf\r\n\tinsteadOf =\r\n",
        b'[url "https://x-access-token:gho_T2@github.com/"]\n',
        b"\tpushInsteadOf = https://github.com/\n",
    ]
    target = home / "dotfiles" / "gitconfig"
    target.write_bytes(b"".join(kept[:5]) + removed[0] + kept[5] + removed[1] + kept[6] + removed[2] + kept[7])
    target.chmod(0o640)
    (home / ".gitconfig").symlink_to("dotfiles/gitconfig")
    xdg = home / ".config" / "git" / "config"
    xdg.write_bytes(b'[url "https://u:secret@github.com/"]\n\tpushInsteadOf = x:\n[color]\n\tui = auto\n')
    store = home / ".git-credentials"
    store.write_bytes(b"https://u:ghp_1@github.com\nhttps://nuser@github.com\n"
                      b"https://u:pw@github.company.example\r\nhttps://u:pw@GitHub.com\r\n")
    before = {path: listed(path) for path in (target, xdg)}
    included_before = included.read_bytes()

    assert gitmod._clear_stale_github_auth_rules() == 3
    out = capsys.readouterr().out
    assert out.splitlines() == [
        "[git] removed stale insteadOf rule (--global): " + shown("url.https://***@github.com/.pushinsteadof"),
        f"[git] warning: could not remove stale insteadOf rules (--global) from {included}, which still holds a token: "
        "an included file, not edited",
        "[git] removed stale insteadOf rule (--global): " + shown("url.https://***@GitHub.com/.insteadof"),
        "[git] removed stale insteadOf rule (--global): " + shown("url.https://***@github.com/.pushinsteadof"),
        "[git] cleared 2 stale github credential(s) from ~/.git-credentials"]
    for secret in ("ghp_", "gho_", "secret"):
        assert secret not in out and secret not in command_lines()
    # Byte for byte, less the lines named; the link stays a link, the mode
    # stays.
    assert target.read_bytes() == b"".join(kept)
    assert (home / ".gitconfig").is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert xdg.read_bytes() == b"[color]\n\tui = auto\n"
    assert included.read_bytes() == included_before
    assert store.read_bytes() == b"https://nuser@github.com\nhttps://u:pw@github.company.example\r\n"
    # git still reads the file as it did: the lone CRs stayed inside values.
    assert git_now(workspace, "config", "--global", "alias.x") == b"!echo a\rb\n"
    assert git_now(workspace, "config", "--global", "core.sshCommand") == b""
    assert gitmod._clear_stale_github_auth_rules() == 0
    assert capsys.readouterr().out.splitlines() == [
        f"[git] warning: could not remove stale insteadOf rules (--global) from {included}, which still holds a token: "
        "an included file, not edited"]

    # The kept file puts back every removed setting, value-less and empty
    # ones included, and every removed credential line.
    put_back(kept_file)
    assert {path: listed(path) for path in (target, xdg)} == before
    assert (home / ".gitconfig").is_symlink()
    assert sorted(store.read_bytes().splitlines()) == sorted(
        b"https://nuser@github.com\nhttps://u:pw@github.company.example\nhttps://u:ghp_1@github.com\n"
        b"https://u:pw@GitHub.com\n".splitlines())


def test_removing_a_local_credential_section_keeps_every_other_byte(gitmod, workspace, capsys, kept_file):
    # git reads a lone CR as part of a value: made a line feed, it would
    # break the alias and turn a comment into a core.sshCommand.
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    head = config.read_bytes().replace(b"\n", b"\r\n")
    section = b"[credential]\r\n\thelper = store\r\n\thelper\r\n\thelper =\r\n"
    tail = b'[alias]\r\n\tx = "!echo a\rb"\r\n[core]\r\n\tcomment = note\r\tsshCommand = touch marker\r\n'
    config.write_bytes(head + section + tail)
    config.chmod(0o604)
    before = listed(config)

    assert gitmod._clear_local_credential_override(str(repo)) is True
    assert capsys.readouterr().out == "[git] removed local [credential] override in proj\n"
    assert config.read_bytes() == head + tail
    assert stat.S_IMODE(config.stat().st_mode) == 0o604
    assert not (repo / ".git" / "config.lock").exists()
    assert git_now(repo, "config", "alias.x") == b"!echo a\rb\n"
    assert git_now(repo, "config", "core.sshCommand") == b""
    assert gitmod._clear_local_credential_override(str(repo)) is False

    put_back(kept_file)
    assert listed(config) == before


def test_a_linked_repository_config_is_not_replaced(gitmod, tmp_path, workspace, capsys):
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    real = repo / ".git" / "config.real"
    real.write_bytes(config.read_bytes() + b"[credential]\n\thelper = store\n")
    config.unlink()
    config.symlink_to("config.real")
    before = real.read_bytes()
    assert gitmod._clear_local_credential_override(str(repo)) is False
    assert capsys.readouterr().out == (
        f"[git] warning: could not remove the local [credential] section of {repo}: "
        f"{config} is a symbolic link; not edited\n")
    assert config.is_symlink() and real.read_bytes() == before


def test_a_linked_repository_config_keeping_a_token_says_so_once(gitmod, workspace, capsys):
    # The start-up sweep of the workspace: one line naming the repository
    # and that its remote still holds the token; no section, no line.
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "https://ghp_LINKED@github.com/o/r.git")
    config = repo / ".git" / "config"
    (repo / ".git" / "config.real").write_bytes(config.read_bytes())
    config.unlink()
    config.symlink_to("config.real")
    gitmod._strip_embedded_tokens_from_remotes(str(repo))
    gitmod._clear_local_credential_override(str(repo))
    assert capsys.readouterr().out == (
        f"[git] warning: the remote origin of proj still holds a token in {config} ({config} is a symbolic link; "
        "not edited)\n")
    assert "ghp_LINKED" in (repo / ".git" / "config.real").read_text()


def outside_repo(path):
    """A repository with every kind of stale credential."""
    repo = make_repo(path)
    git(repo, "config", "url.https://ghp_OUT@github.com/.insteadOf", "https://github.com/")
    git(repo, "remote", "add", "origin", "https://ghp_REMOTE@github.com/o/r.git")
    with open(repo / ".git" / "config", "a") as fh:
        fh.write("[credential]\n\thelper = store\n")
    return repo


def test_the_sweep_stays_out_of_repositories_outside_the_workspace(gitmod, tmp_path, workspace, capsys,
                                                                   home_git_state, kept_file):
    # A project whose .git is a link to, or a gitdir: file naming, a
    # repository outside the workspace: every route refuses it, and so does
    # the sweep.
    linked_to = outside_repo(tmp_path / "outside-a")
    named = outside_repo(tmp_path / "outside-b")
    (workspace / "linked").mkdir()
    (workspace / "linked" / ".git").symlink_to(linked_to / ".git")
    (workspace / "gitfile").mkdir()
    (workspace / "gitfile" / ".git").write_text(f"gitdir: {named / '.git'}\n")
    inside = outside_repo(workspace / "inside")
    before = {r: (r / ".git" / "config").read_bytes() for r in (linked_to, named)}

    assert gitmod._install_git_credential_helper() is True
    out = capsys.readouterr().out
    assert "[git] not sweeping linked: Repository is outside the workspace\n" in out
    assert "[git] not sweeping gitfile: Repository is outside the workspace\n" in out
    assert "[git] swept stale rules in 1 project(s)\n" in out
    assert {r: (r / ".git" / "config").read_bytes() for r in (linked_to, named)} == before
    assert "ghp_" not in (inside / ".git" / "config").read_text()
    # Called one by one, each step leaves them alone too.
    for folder in (workspace / "linked", workspace / "gitfile"):
        assert gitmod._clear_stale_github_auth_rules(cwd=str(folder)) == 0
        assert gitmod._strip_embedded_tokens_from_remotes(str(folder)) == 0
        assert gitmod._clear_local_credential_override(str(folder)) is False
    assert {r: (r / ".git" / "config").read_bytes() for r in (linked_to, named)} == before
    assert "ghp_" not in capsys.readouterr().out


def test_a_project_with_an_undecodable_name_is_swept_with_the_others(gitmod, tmp_path, workspace, capsys,
                                                                     home_git_state, kept_file):
    # A folder name that is not UTF-8 reaches Python as a str with lone
    # surrogates; it is a path like any other and stops no other sweep.
    odd = outside_repo(pathlib.Path(os.fsdecode(bytes(workspace) + b"/caf\xe9")))
    plain = outside_repo(workspace / "plain")

    assert gitmod._install_git_credential_helper() is True
    out = capsys.readouterr().out
    assert "workspace sweep failed" not in out
    assert "[git] swept stale rules in 2 project(s)\n" in out
    assert "ghp_" not in (plain / ".git" / "config").read_text()
    assert "ghp_REMOTE" not in (odd / ".git" / "config").read_text()


# Runs the start-up installation (its sweeps of the global set-up and of the
# workspace) in a child whose files may not grow past LIMIT bytes (a full
# disk acts alike); what it prints is its output.
UNDER_A_SIZE_LIMIT = """
import resource, signal, sys
sys.path[:0] = [{host!r}, {root!r}]
import routes.git as gitmod
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
print(gitmod._clear_stale_github_auth_rules(cwd={repo!r}), gitmod._strip_embedded_tokens_from_remotes({repo!r}),
      gitmod._clear_local_credential_override({repo!r}))
print(gitmod._install_git_credential_helper())
"""


def test_a_removal_that_could_not_be_written_is_not_kept(workspace, home_git_state, kept_file):
    from tests.support import HOST_DIR, ROOT

    limit = 16 << 10
    padding = "# " + "x" * (64 << 10) + "\n"
    global_file = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    global_file.write_text(global_file.read_text() + padding +
                           "[credential]\n\thelper = store\n[url \"https://ghp_G@github.com/\"]\n"
                           "\tinsteadOf = https://github.com/\n")
    store = pathlib.Path.home() / ".git-credentials"
    store.write_text("https://u:ghp_S@github.com\n" + "".join(f"https://u{n}:pw@gitlab.example\n" for n in range(2000)))
    repo = outside_repo(workspace / "proj")
    with open(repo / ".git" / "config", "a") as fh:
        fh.write(padding)
    files = [global_file, store, repo / ".git" / "config"]
    before = [f.read_bytes() for f in files]
    assert all(len(data) > limit for data in before)

    done = subprocess.run([sys.executable, "-c", UNDER_A_SIZE_LIMIT.format(
        host=str(HOST_DIR), root=str(ROOT), limit=limit, repo=str(repo))], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    config = repo / ".git" / "config"
    # git itself, killed past the limit, leaves its lock file behind.
    (global_file.parent / (global_file.name + ".lock")).unlink(missing_ok=True)
    lines = [re.sub(r"\.quillon-\w{6}'", ".quillon-XXXXXX'", line) for line in done.stdout.splitlines()]
    assert lines == [
        f"[git] warning: could not remove stale insteadOf rules (local) from {config}, which still holds a token: "
        f"cannot write {config}.lock: File too large",
        f"[git] warning: could not remove stale insteadOf rules (--global) from {global_file}, which still holds a token: "
        f"cannot write {global_file}.lock: File too large",
        f"[git] warning: could not clear ~/.git-credentials (a token may remain there): [Errno 27] File too large: '{store}.quillon-XXXXXX'",
        f"[git] warning: the remote origin of proj still holds a token in {config} (cannot write {config}.lock: File too large)",
        f"[git] warning: could not remove the local [credential] section of {repo}: cannot write {config}.lock: "
        "File too large",
        "0 0 False",
        f"[git] warning: could not remove the earlier global credential.helper settings from {global_file}: "
        f"cannot write {global_file}.lock: File too large",
        "[git] warning: could not set the global credential.helper: git was killed by signal 25 (File size limit "
        "exceeded)",
        # The sweep runs all the same, and names every file still holding a
        # token (git, killed past the limit, left its lock on the global file).
        f"[git] warning: could not remove stale insteadOf rules (--global) from {global_file}, which still holds a token: "
        f"Unable to create '{global_file}.lock': File exists (another git process seems to be writing it)",
        f"[git] warning: could not clear ~/.git-credentials (a token may remain there): [Errno 27] File too large: '{store}.quillon-XXXXXX'",
        f"[git] warning: could not remove stale insteadOf rules (local) from {config}, which still holds a token: "
        f"cannot write {config}.lock: File too large",
        f"[git] warning: could not remove stale insteadOf rules (--global) from {global_file}, which still holds a token: "
        f"Unable to create '{global_file}.lock': File exists (another git process seems to be writing it)",
        f"[git] warning: could not clear ~/.git-credentials (a token may remain there): [Errno 27] File too large: '{store}.quillon-XXXXXX'",
        f"[git] warning: the remote origin of proj still holds a token in {config} (cannot write {config}.lock: File too large)",
        f"[git] warning: could not remove the local [credential] section of {repo}: cannot write {config}.lock: "
        "File too large",
        "[git] swept stale rules in 1 project(s)",
        "False"]
    assert [f.read_bytes() for f in files] == before
    # Nothing was removed, so nothing is kept: running the file adds nothing.
    assert not kept_file.exists() or kept_file.read_bytes() == b""
    assert not list(pathlib.Path(repo / ".git").glob("config.*")) and not list(store.parent.glob(".git-credentials.*"))


def git_reads_config_system():
    """git 2.32 and later read GIT_CONFIG_SYSTEM (older ones write --system to /etc/gitconfig)."""
    version = subprocess.run(["git", "--version"], capture_output=True, text=True).stdout.split()[2]
    return tuple(int(part) for part in version.split(".")[:2]) >= (2, 32)


@pytest.mark.skipif(not git_reads_config_system(), reason="the system file would be /etc/gitconfig")
@pytest.mark.parametrize("nosystem, edited", [("2", False), ("-1", False), ("1k", False), ("0", True)])
def test_the_system_helpers_stay_where_git_reads_no_system_file(gitmod, monkeypatch, home_git_state, kept_file,
                                                                 capsys, nosystem, edited):
    # git reads GIT_CONFIG_NOSYSTEM as true or false, or as a whole number
    # (a unit after it): other than 0, it reads no system file.
    system = pathlib.Path(os.environ["GIT_CONFIG_SYSTEM"])
    saved = system.read_bytes() if system.exists() else None
    text = b"[credential]\n\thelper = cache --timeout=60\n"
    system.write_bytes(text)
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", nosystem)
    try:
        assert gitmod._install_git_credential_helper() is True
        assert (system.read_bytes() != text) is edited
    finally:
        if saved is None:
            system.unlink()
        else:
            system.write_bytes(saved)
