"""The URL-token functions and the stale GitHub credential sweep of
routes.git, against real repositories, the isolated global git configuration
and ~/.git-credentials of the test HOME (both restored after each test)."""
import os
import pathlib
import stat
import subprocess
import sys

import pytest

from tests.repo_helpers import git, make_repo


@pytest.mark.parametrize("url, want", [
    ("https://TOKEN@github.com/o/r.git", "https://github.com/o/r.git"),
    ("http://user:tok@host/r.git", "http://host/r.git"),
    ("https://github.com/o/r.git", "https://github.com/o/r.git"),
    ("git@github.com:o/r.git", "git@github.com:o/r.git"),
    ("ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"),
    ("HTTPS://TOKEN@github.com/r", "HTTPS://TOKEN@github.com/r"),
    ("https://github.com/o/r@v1", "https://github.com/o/r@v1"),
    ("https://@github.com/r", "https://@github.com/r"),
    ("https://A@B@github.com/r", "https://B@github.com/r"),
    ("https://T@host/r\n", "https://host/r"),
])
def test_strip_token_from_url(gitmod, url, want):
    assert gitmod._strip_token_from_url(url) == want
    assert gitmod._strip_token_from_url(url=url) == want


@pytest.mark.parametrize("url, want", [
    ("https://OLD@github.com/r", "https://NEW@github.com/r"),
    ("https://github.com/r", "https://NEW@github.com/r"),
    ("http://OLD@host/r", "http://host/r"),
])
def test_inject_token_to_url(gitmod, url, want):
    assert gitmod._inject_token_to_url(url, "NEW") == want


@pytest.mark.parametrize("call", [
    lambda m: m._strip_token_from_url(None),
    lambda m: m._strip_token_from_url(b"https://t@h/r"),
    lambda m: m._inject_token_to_url("https://h/r", None),
])
def test_url_functions_need_text(gitmod, call):
    with pytest.raises(TypeError):
        call(gitmod)


def test_strip_embedded_tokens_from_remotes(gitmod, tmp_path, workspace, capsys):
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "https://ghp_abcdefghijkl@github.com/o/r.git")
    git(repo, "remote", "add", "plainhttp", "http://user:pw@host/r.git")
    git(repo, "remote", "add", "scp", "git@github.com:o/r.git")
    git(repo, "remote", "add", "second", "https://u:tok2@GitHub.com/x.git")
    # Only GitHub credentials go: another host's password, a user name alone
    # and ssh addresses are the user's own.
    git(repo, "remote", "add", "otherhost", "https://u:tok3@host/x.git")
    git(repo, "remote", "add", "username", "https://nuser@github.com/x.git")
    git(repo, "remote", "add", "ssh", "ssh://ghp_abc@github.com/x.git")
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 2
    assert capsys.readouterr().out == (
        "[git] stripped embedded token from origin in proj\n"
        "[git] stripped embedded token from second in proj\n")
    assert git(repo, "remote", "get-url", "origin").strip() == "https://github.com/o/r.git"
    assert git(repo, "remote", "get-url", "second").strip() == "https://GitHub.com/x.git"
    for name, url in (("otherhost", "https://u:tok3@host/x.git"), ("username", "https://nuser@github.com/x.git"),
                      ("ssh", "ssh://ghp_abc@github.com/x.git")):
        assert git(repo, "remote", "get-url", name).strip() == url
    assert git(repo, "remote", "get-url", "plainhttp").strip() == "http://user:pw@host/r.git"
    assert git(repo, "remote", "get-url", "scp").strip() == "git@github.com:o/r.git"
    assert gitmod._strip_embedded_tokens_from_remotes(project_dir=str(repo)) == 0
    assert capsys.readouterr().out == ""


def test_strip_embedded_tokens_reads_the_stored_url(gitmod, tmp_path, workspace, capsys):
    # A credential that only a rewrite rule adds is not in the remote: the
    # remote keeps its own URL (the first of several), not the rewritten one.
    repo = make_repo(workspace / "proj")
    git(repo, "config", "url.https://u:tok@gitlab.example/.insteadOf", "gl:")
    git(repo, "remote", "add", "alias", "gl:o/r.git")
    git(repo, "remote", "add", "two", "https://u:tok3@github.com/a.git")
    git(repo, "config", "--add", "remote.two.url", "https://other/b.git")
    config = (repo / ".git" / "config").read_bytes()
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 1
    assert capsys.readouterr().out == "[git] stripped embedded token from two in proj\n"
    assert git(repo, "config", "--get-all", "remote.alias.url").strip() == "gl:o/r.git"
    assert git(repo, "config", "--get-all", "remote.two.url").split() == [
        "https://github.com/a.git", "https://other/b.git"]
    # The kept line (the newest comes first) puts that URL back, the other
    # left as it is: the file as it was, byte for byte.
    kept = pathlib.Path.home() / ".quillon" / "git-credential-helper.previous"
    subprocess.run(["sh", "-c", kept.read_text().splitlines()[0]], check=True)
    assert git(repo, "config", "--get-all", "remote.two.url").split() == [
        "https://u:tok3@github.com/a.git", "https://other/b.git"]
    assert (repo / ".git" / "config").read_bytes() == config


def test_strip_embedded_tokens_nothing_to_do(gitmod, tmp_path, workspace, capsys):
    (tmp_path / "plain").mkdir()
    assert gitmod._strip_embedded_tokens_from_remotes(str(tmp_path / "plain")) == 0
    assert gitmod._strip_embedded_tokens_from_remotes(str(make_repo(workspace / "r"))) == 0
    assert capsys.readouterr().out == ""


def test_strip_embedded_tokens_unusable_folder_warns(gitmod, capsys):
    assert gitmod._strip_embedded_tokens_from_remotes(42) == 0
    out = capsys.readouterr().out
    assert out.startswith("[git] warning: could not strip the tokens from the remotes of 42: ")


MARKED_KEY = "url.https://ghp_SECRETTOKEN1234567890@github.com/.insteadof"


def test_sweep_removes_local_and_global_rules(gitmod, tmp_path, workspace, capsys, home_git_state):
    repo = make_repo(workspace / "proj")
    git(repo, "config", "url.https://ghp_SECRETTOKEN1234567890@github.com/.insteadOf", "https://github.com/")
    git(repo, "config", "--add", "url.https://ghp_SECRETTOKEN1234567890@github.com/.insteadOf", "gh:")
    git(repo, "config", "url.https://mirror.example/.insteadOf", "https://x@github.com/")
    git(repo, "config", "--global", "url.https://ghp_other@github.com/.insteadOf", "https://github.com/")
    cleaned = gitmod._clear_stale_github_auth_rules(cwd=str(repo))
    out = capsys.readouterr().out
    # The first pass lists every level (the key with two values twice, the
    # global key once); only what git actually removed is counted and
    # reported: the first unset removes both values, the repeat and the
    # global key's unset at repository level remove nothing. The second
    # pass removes the global key.
    assert cleaned == 2
    assert out.splitlines() == [
        "[git] removed stale insteadOf rule (local): url.https://***@github.com/.instead...",
        "[git] removed stale insteadOf rule (--global): url.https://***@github.com/.instead..."]
    assert "SECRET" not in out and "ghp_other" not in out
    listing = git(repo, "config", "--get-regexp", r"^url\.", check=False)
    assert listing == "url.https://mirror.example/.insteadof https://x@github.com/\n"


def test_sweep_never_names_a_rule_on_a_command_line(gitmod, tmp_path, workspace, capsys, home_git_state, command_lines):
    # The rule's name is the token: git can only be told which setting to
    # remove on its command line, so the sweep edits the files itself, as
    # written by hand (one line with its header, CR LF, an escaped quote, a
    # comment, a continued value), and leaves an included file alone,
    # naming it.
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    initial = config.read_bytes()
    included = tmp_path / "included"
    included.write_text('[url "https://ghp_INCLUDED@github.com/"]\n\tinsteadOf = inc:\n')
    kept = (b'[url "https://mirror.example/"]\n\tinsteadOf = https://keep@github.com/\n'
            + f"[include]\n\tpath = {included}\n".encode())
    config.write_bytes(
        initial
        + b'[URL "https://ghp_LOCAL1@github.com/"] INSTEADOF = https://github.com/\n'
        + b'[url "https://ghp_LOCAL2@github.com/a\\"b"]\r\n\t# why\r\n\tinsteadOf = "gh:" ; note\r\n'
        + b"\tinsteadOf = x\\\r\n   y\r\n" + kept)
    config.chmod(0o600)
    global_config = pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])
    global_before = global_config.read_bytes()
    global_config.write_bytes(global_before + b'[url "https://ghp_GLOBAL@github.com/"]\n\tinsteadOf = gh2:\n')

    assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 3
    assert "ghp_" not in command_lines()
    assert "--show-origin" in command_lines()
    shown = [f"url.https://***@github.com/{rest}.insteadof"[:35] for rest in ("", 'a"b', "")]
    assert capsys.readouterr().out.splitlines() == [
        f"[git] removed stale insteadOf rule (local): {shown[0]}...",
        f"[git] removed stale insteadOf rule (local): {shown[1]}...",
        f"[git] warning: could not remove stale insteadOf rules (local) from {included}, which still holds a token: "
        "an included file, not edited",
        f"[git] removed stale insteadOf rule (--global): {shown[2]}..."]
    assert config.read_bytes() == initial + b"\t# why\r\n" + kept
    assert stat.S_IMODE(config.stat().st_mode) == 0o600
    assert global_config.read_bytes() == global_before
    assert "ghp_INCLUDED" in included.read_text()
    # git reads both files as before, less the rules.
    assert git(repo, "config", "--get-regexp", r"^url\.") == (
        "url.https://mirror.example/.insteadof https://keep@github.com/\n"
        "url.https://ghp_INCLUDED@github.com/.insteadof inc:\n")


def test_sweep_leaves_a_file_another_git_holds(gitmod, tmp_path, workspace, capsys, home_git_state):
    repo = make_repo(workspace / "proj")
    git(repo, "config", "url.https://ghp_T@github.com/.insteadOf", "https://github.com/")
    lock = repo / ".git" / "config.lock"
    lock.write_text("")
    try:
        assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 0
    finally:
        lock.unlink()
    config = repo / ".git" / "config"
    assert capsys.readouterr().out == (
        f"[git] warning: could not remove stale insteadOf rules (local) from {config}, which still holds a token: "
        f"Unable to create '{lock}': File exists (another git process seems to be writing it)\n")
    assert "ghp_T@github.com" in config.read_text()


def test_sweep_says_when_git_lists_a_rule_the_file_does_not_show(gitmod, tmp_path, workspace, capsys, monkeypatch,
                                                                  home_git_state):
    repo = make_repo(workspace / "proj")
    real = gitmod.git_cmd

    def listing_a_rule(args, cwd=None, timeout=60):
        if args.startswith("config -z --show-scope --show-origin"):
            return {"ok": True, "stdout": "local\0file:.git/config\0url.https://ghp_X@github.com/.insteadof\nv\0",
                    "stderr": "", "code": 0}
        return real(args, cwd=cwd, timeout=timeout)

    monkeypatch.setattr(gitmod, "git_cmd", listing_a_rule)
    assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 0
    assert capsys.readouterr().out == (
        f"[git] warning: could not remove stale insteadOf rules (local) from {repo / '.git' / 'config'}, which still holds a token: "
        "1 rule(s) git lists there were not found in it\n")


def test_sweep_keeps_every_value_it_removes_at_the_level_it_removed_it(gitmod, tmp_path, workspace, capsys, home_git_state,
                                                                      kept_file):
    repo = make_repo(workspace / "my proj")
    git(repo, "config", "url.https://ghp_T@github.com/.insteadOf", "https://github.com/")
    git(repo, "config", "--add", "url.https://ghp_T@github.com/.insteadOf", "gh:")
    git(repo, "config", "--global", "url.https://ghp_G@github.com/.insteadOf", "it's")
    files = [repo / ".git" / "config", pathlib.Path(os.environ["GIT_CONFIG_GLOBAL"])]
    before = [f.read_bytes() for f in files]
    assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 2
    assert "ghp_" not in capsys.readouterr().out
    assert [f.read_bytes() for f in files] != before
    assert stat.S_IMODE(kept_file.stat().st_mode) == 0o600
    # Each file put back where the rules stood, as they were spelled.
    for _ in range(2):
        subprocess.run(["sh", str(kept_file)], check=True)
        assert [f.read_bytes() for f in files] == before


@pytest.mark.parametrize("planted", ["full", "link", "dangling link", "fifo", "folder", "hard link"])
def test_a_removal_that_cannot_be_kept_is_not_made(gitmod, tmp_path, workspace, capsys, home_git_state, kept_file,
                                                   planted):
    # Kept first, then removed: what cannot be put back stays, and no
    # second name is ever written through.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("")
    if planted == "full":
        kept_file.write_bytes(b"#" * (1 << 20))
        why = f"would grow past 1048576 bytes: '{kept_file}'"
    elif planted in ("link", "dangling link"):
        kept_file.symlink_to(elsewhere if planted == "link" else tmp_path / "nowhere")
        why = f"[Errno 40] Too many levels of symbolic links: '{kept_file}'"
    elif planted == "fifo":
        os.mkfifo(kept_file)
        why = f"[Errno 6] No such device or address: '{kept_file}'"
    elif planted == "folder":
        kept_file.mkdir()
        why = f"[Errno 21] Is a directory: '{kept_file}'"
    else:
        os.link(elsewhere, kept_file)
        why = f"has another name (a hard link), not written: '{kept_file}'"
    repo = make_repo(workspace / "proj")
    git(repo, "config", "url.https://ghp_T@github.com/.insteadOf", "https://github.com/")
    git(repo, "remote", "add", "origin", "https://ghp_R@github.com/o/r.git")
    (repo / ".git" / "config").open("a").write("[credential]\n\thelper = store\n")
    before = (repo / ".git" / "config").read_bytes()
    store = pathlib.Path.home() / ".git-credentials"
    store.write_text("https://u:ghp_S@github.com\n")
    assert gitmod._clear_stale_github_auth_rules(cwd=str(repo)) == 0
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 0
    assert gitmod._clear_local_credential_override(str(repo)) is False
    config = repo / ".git" / "config"
    assert capsys.readouterr().out.splitlines() == [
        f"[git] warning: could not remove stale insteadOf rules (local) from {config}, which still holds a token: it could not be kept: {why}",
        f"[git] warning: could not clear ~/.git-credentials (a token may remain there): it could not be kept: {why}",
        f"[git] warning: the remote origin of proj still holds a token in {config} (it could not be kept: {why})",
        f"[git] warning: could not remove the local [credential] section of {repo}: it could not be kept: {why}"]
    assert config.read_bytes() == before
    assert store.read_text() == "https://u:ghp_S@github.com\n"
    assert elsewhere.read_text() == ""
    if planted == "full":
        assert kept_file.read_bytes() == b"#" * (1 << 20)


def test_strip_counts_only_remotes_git_rewrote(gitmod, tmp_path, workspace, capsys):
    # Another git writing the configuration (its lock file held): the remote
    # stays as it is, is not counted, and the file is named.
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "https://u:tok@github.com/a/b.git")
    lock = repo / ".git" / "config.lock"
    lock.write_text("")
    assert gitmod._strip_embedded_tokens_from_remotes(str(repo)) == 0
    assert capsys.readouterr().out == (
        f"[git] warning: the remote origin of proj still holds a token in {repo / '.git' / 'config'} "
        f"(Unable to create '{lock}': File exists (another git process seems to be writing it))\n")
    assert git(repo, "config", "remote.origin.url").strip() == "https://u:tok@github.com/a/b.git"


@pytest.mark.parametrize("where", ["included", "lone CR"])
def test_every_file_a_strip_leaves_a_token_in_is_named(gitmod, tmp_path, workspace, capsys, where):
    repo = make_repo(workspace / "proj")
    config = repo / ".git" / "config"
    if where == "included":
        # git reads the remote from a file the sweep does not edit.
        included = tmp_path / "remotes.cfg"
        included.write_text('[remote "origin"]\n\turl = https://u:tok@github.com/a/b.git\n')
        with config.open("a") as fh:
            fh.write(f"[include]\n\tpath = {included}\n")
        holder, why = included, "no remote.origin.url with that value"
    else:
        # A lone CR inside an unquoted value: git reads it as a blank.
        with config.open("ab") as fh:
            fh.write(b'[remote "origin"]\n\turl = https://u:tok@github.com/a/b.git\r;x\n\tx = a\rb\n')
        holder, why = None, None
    assert git(repo, "config", "remote.origin.url").startswith("https://u:tok@github.com/")
    fixed = gitmod._strip_embedded_tokens_from_remotes(str(repo))
    out = capsys.readouterr().out
    if git(repo, "config", "remote.origin.url").startswith("https://u:tok@"):
        assert fixed == 0
        assert out == (f"[git] warning: the remote origin of proj still holds a token in {holder or config} "
                       f"({why or 'git still reads it there'})\n")
    else:
        assert (fixed, out) == (1, "[git] stripped embedded token from origin in proj\n")


def test_sweep_filters_credential_store(gitmod, tmp_path, workspace, capsys, home_git_state):
    store = pathlib.Path.home() / ".git-credentials"
    store.write_text("https://u:t1@github.com\nhttps://u:keep@gitlab.com\nhttps://u:t2@github.com\n")
    store.chmod(0o600)
    repo = make_repo(workspace / "proj")
    assert gitmod._clear_stale_github_auth_rules(str(repo)) == 0
    assert capsys.readouterr().out == "[git] cleared 2 stale github credential(s) from ~/.git-credentials\n"
    assert store.read_text() == "https://u:keep@gitlab.com\n"
    assert stat.S_IMODE(store.stat().st_mode) == 0o600
    assert gitmod._clear_stale_github_auth_rules(str(repo)) == 0
    assert capsys.readouterr().out == ""


def test_sweep_step_failures_are_printed_not_raised(gitmod, tmp_path, capsys, home_git_state):
    store = pathlib.Path.home() / ".git-credentials"
    store.mkdir()
    try:
        assert gitmod._clear_stale_github_auth_rules(str(tmp_path / "missing")) == 0
    finally:
        store.rmdir()
    out = capsys.readouterr().out
    assert out.startswith("[git] warning: could not clear ~/.git-credentials (a token may remain there): ")
    assert out.count("\n") == 1


def test_sweep_quiet_when_nothing_stale(gitmod, tmp_path, workspace, capsys, home_git_state):
    assert gitmod._clear_stale_github_auth_rules(str(make_repo(workspace / "r"))) == 0
    assert gitmod._clear_stale_github_auth_rules() == 0
    assert capsys.readouterr().out == ""


def test_setup_git_auth_runs_the_sweep(gitmod, tmp_path, home_git_state, monkeypatch):
    calls = []
    monkeypatch.setattr(gitmod, "_clear_stale_github_auth_rules",
                        lambda cwd=None: calls.append(cwd) or 7)
    assert gitmod._setup_git_auth("/some/dir", "tok") == 7
    assert gitmod._setup_git_auth(cwd="/other") == 7
    assert calls == ["/some/dir", "/other"]


def test_keychain_on_macos(gitmod, tmp_path, workspace, capsys, monkeypatch, home_git_state):
    """A stand-in `security` that deletes three entries, then finds none."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    count = tmp_path / "count"
    count.write_text("3")
    tool = bin_dir / "security"
    tool.write_text(
        "#!/bin/sh\n"
        f'[ "$*" = "delete-internet-password -s github.com" ] || exit 2\n'
        f'n=$(cat "{count}"); [ "$n" -gt 0 ] || exit 44\n'
        f'echo $((n - 1)) > "{count}"\n')
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(sys, "platform", "darwin")
    assert gitmod._clear_stale_github_auth_rules(str(make_repo(workspace / "r"))) == 3
    assert capsys.readouterr().out == "[git] cleared 3 stale github credential(s) from macOS Keychain\n"
    assert count.read_text() == "0\n"


def test_keychain_tool_missing(gitmod, tmp_path, capsys, monkeypatch, home_git_state):
    monkeypatch.setattr(sys, "platform", "darwin")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert gitmod._clear_stale_github_auth_rules(str(tmp_path)) == 0
    assert capsys.readouterr().out.startswith("[git] warning: could not clear macOS Keychain: ")
