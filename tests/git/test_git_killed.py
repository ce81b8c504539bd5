"""A git child killed by a signal is answered when it ends, saying so, even
while what it started (ssh here) still holds its output."""
import time

from tests.git.sync_helpers import post
from tests.repo_helpers import git, make_repo


def test_a_killed_git_is_answered_at_once_saying_so(client, workspace, tmp_path, monkeypatch):
    repo = make_repo(workspace / "proj")
    git(repo, "remote", "add", "origin", "ssh://127.0.0.1/r.git")
    # git push starts ssh itself: this one ends that git (its parent) and
    # lingers with git's standard error open.
    ssh = tmp_path / "fake-ssh"
    ssh.write_text("#!/bin/sh\nkill -9 $PPID\nexec sleep 60\n")
    ssh.chmod(0o755)
    monkeypatch.setenv("GIT_SSH_COMMAND", str(ssh))
    start = time.monotonic()
    code, body = post(client, "push", {"branch": "main"})
    assert time.monotonic() - start < 30  # not the push's 120 s limit
    assert code == 200 and body["ok"] is False
    assert body["stderr"] == "git was killed by signal 9 (Killed)\n"
