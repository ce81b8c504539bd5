"""Real git repositories for the route tests."""
import os
import pathlib
import subprocess

# The tests' own git calls carry an identity, so they work whatever a test
# (or the code under test) does to the global configuration.
_GIT_ENV = dict(
    os.environ,
    GIT_AUTHOR_NAME="Test User",
    GIT_AUTHOR_EMAIL="test@example.invalid",
    GIT_COMMITTER_NAME="Test User",
    GIT_COMMITTER_EMAIL="test@example.invalid",
)


def git(cwd, *args, check=True):
    """Runs real git in `cwd` and returns its stdout."""
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, env=_GIT_ENV)
    if check and done.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {done.stderr}")
    return done.stdout


def make_repo(path, files=None, message="initial"):
    """A repository at `path` on branch main with `files` committed."""
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    for name, text in (files or {"README.md": "hello\n"}).items():
        target = path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    git(path, "add", "-A")
    git(path, "commit", "-q", "-m", message)
    return path
