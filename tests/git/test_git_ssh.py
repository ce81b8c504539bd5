"""The user's ssh set-up through the server: a core.sshCommand (global,
included from the global file, or the repository's own) is run by push,
pull and clone exactly as plain git runs it, and where none is configured
the system's ssh runs in batch mode, so one that would ask fails at once."""
import os
import pathlib
import subprocess
import time

import pytest

from tests.git.sync_helpers import bare_remote, commit_file, post
from tests.repo_helpers import git, make_repo

# An ssh for git: logs each call's arguments (one line per call), answers
# OpenSSH's "-G" probe, and runs the remote command (the last argument)
# here, as an ssh server would.
LOGGING_SSH = """#!/bin/sh
printf '%s|' "$@" >> '{log}'
echo >> '{log}'
for arg; do [ "$arg" = -G ] && exit 0; last=$arg; done
if (exec 3</dev/tty) 2>/dev/null; then echo 'a terminal was open to ssh' >> '{log}'; fi
exec sh -c "$last"
"""


@pytest.fixture
def logging_ssh(tmp_path):
    """A logging ssh script and a function reading (and emptying) its log."""
    log = tmp_path / "ssh-log"
    script = tmp_path / "bin with space" / "log-ssh"
    script.parent.mkdir()
    script.write_text(LOGGING_SSH.format(log=log))
    script.chmod(0o755)

    def calls():
        text = log.read_text() if log.exists() else ""
        log.unlink(missing_ok=True)
        return text.splitlines()
    return script, calls


@pytest.fixture
def ssh_pair(workspace, tmp_path, home_git_state, monkeypatch):
    """The project, its bare remote reached over ssh (origin), and a plain
    clone of the project to run the same commands with plain git."""
    for name in ("GIT_SSH", "GIT_SSH_COMMAND"):
        monkeypatch.delenv(name, raising=False)
    repo = make_repo(workspace / "proj")
    remote = bare_remote(tmp_path / "remote.git", repo)
    url = f"ssh://git.example.invalid{remote}"
    git(repo, "remote", "set-url", "origin", url)
    plain = tmp_path / "plain"
    git(tmp_path, "clone", "-q", str(remote), str(plain))
    git(plain, "remote", "set-url", "origin", url)
    return repo, plain, url


def plain_git(cwd, *args):
    """git as a user runs it in a terminal: the test's own environment."""
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr


def configure(where, script, repo, plain, tmp_path):
    command = f"'{script}' -o IdentitiesOnly=yes"
    if where == "global":
        plain_git(tmp_path, "config", "--global", "core.sshCommand", command)
    elif where == "included":
        included = tmp_path / "ssh.inc"
        included.write_text(f"[core]\n\tsshCommand = \"{command}\"\n")
        plain_git(tmp_path, "config", "--global", "include.path", str(included))
    else:
        for folder in (repo, plain):
            plain_git(folder, "config", "core.sshCommand", command)


@pytest.mark.parametrize("where", ["global", "included", "repository"])
def test_the_users_ssh_command_runs_as_plain_git_runs_it(client, workspace, tmp_path, ssh_pair, logging_ssh, where):
    repo, plain, url = ssh_pair
    script, calls = logging_ssh
    configure(where, script, repo, plain, tmp_path)

    commit_file(repo, "a.txt", "a\n")
    assert post(client, "push", {"remote": "origin", "branch": "main"})[1]["ok"] is True
    pushed = calls()
    plain_git(plain, "pull", "--no-rebase", "origin", "main")
    pulled = calls()
    commit_file(plain, "b.txt", "b\n")
    plain_git(plain, "push", "origin", "main")
    assert pushed == calls() != []

    assert post(client, "pull", {"remote": "origin", "branch": "main"})[1]["ok"] is True
    assert (repo / "b.txt").read_text() == "b\n"
    through_server = calls()
    assert through_server == pulled != []

    if where != "repository":  # a clone has no repository configuration yet
        r = client.post("/api/git/clone", json={"url": url, "path": "copy"})
        assert r.get_json()["ok"] is True, r.get_json()
        assert (workspace / "copy" / "b.txt").exists()
        through_server = calls()
        plain_git(tmp_path, "clone", "-q", url, str(tmp_path / "plain-copy"))
        assert through_server == calls() != []
    assert not any("terminal" in line for line in through_server)


# An ssh on PATH that asks (as a real one does for a new host key or a
# passphrase) unless told not to: in batch mode it fails at once.
ASKING_SSH = """#!/bin/sh
printf '%s|' "$@" >> '{log}'
echo >> '{log}'
case " $* " in *" BatchMode=yes "*) echo 'Host key verification failed.' >&2; exit 255;; esac
echo 'asked' >> '{log}'
sleep 30
exit 255
"""


def test_without_an_ssh_command_the_system_ssh_runs_in_batch_mode(client, workspace, tmp_path, ssh_pair,
                                                                   monkeypatch):
    bin_dir = tmp_path / "path-bin"
    bin_dir.mkdir()
    log = tmp_path / "asking-log"
    (bin_dir / "ssh").write_text(ASKING_SSH.format(log=log))
    (bin_dir / "ssh").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    started = time.monotonic()
    status, body = post(client, "push", {"remote": "origin", "branch": "main"})
    assert body["ok"] is False
    assert "Host key verification failed." in body["stderr"]
    r = client.post("/api/git/clone", json={"url": ssh_pair[2], "path": "copy"})
    assert "Host key verification failed." in str(r.get_json()), r.get_json()
    assert time.monotonic() - started < 20
    lines = log.read_text().splitlines()
    assert len(lines) == 2 and "asked" not in lines
    assert all(line.startswith("-o|BatchMode=yes|") and "git.example.invalid|" in line for line in lines)


def test_an_ssh_command_the_server_was_started_with_stays(gitmod, tmp_path, monkeypatch):
    make_repo(tmp_path / "r")
    env_of = lambda: gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path / "r"))["stdout"].splitlines()
    for name, value in (("GIT_SSH_COMMAND", "ssh -i /keys/id"), ("GIT_SSH", "/usr/local/bin/my-ssh")):
        monkeypatch.delenv("GIT_SSH", raising=False)
        monkeypatch.delenv("GIT_SSH_COMMAND", raising=False)
        monkeypatch.setenv(name, value)
        env = env_of()
        assert f"{name}={value}" in env
        assert not any(line.startswith(("GIT_SSH=", "GIT_SSH_COMMAND=")) and line != f"{name}={value}"
                       for line in env)


def test_the_batch_ssh_is_written_once_and_again_when_a_git_finds_it_missing(gitmod, tmp_path, monkeypatch):
    monkeypatch.delenv("GIT_SSH", raising=False)
    monkeypatch.delenv("GIT_SSH_COMMAND", raising=False)
    make_repo(tmp_path / "r")

    def program():
        env = gitmod.git_cmd("-c alias.env='!env' env", cwd=str(tmp_path / "r"))["stdout"].splitlines()
        found = [line.split("=", 1)[1] for line in env if line.startswith("GIT_SSH=")]
        assert len(found) == 1 and not any(line.startswith("GIT_SSH_COMMAND=") for line in env)
        return pathlib.Path(found[0])
    first = program()
    assert first == pathlib.Path.home() / ".quillon" / "git-private" / "batch-ssh" / "ssh"
    text = first.read_text()
    assert 'exec ssh -o BatchMode=yes "$@"' in text and first.stat().st_mode & 0o777 == 0o700
    # Checked once, not at every run.
    stamp = first.stat().st_mtime_ns
    assert program() == first and first.stat().st_mtime_ns == stamp
    # Removed while the server runs: the git that needs it says so, and the
    # next run has it written again.
    first.unlink()
    r = gitmod.git_cmd("ls-remote ssh://git.example.invalid/r.git", cwd=str(tmp_path / "r"))
    assert r["ok"] is False and str(first) in r["stderr"]
    assert program().read_text() == text
