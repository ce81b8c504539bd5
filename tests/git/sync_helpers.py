"""Helpers shared by the branch, history, commit and push/pull route tests."""
import http.server
import os
import pathlib
import subprocess
import threading

import pytest

from tests.repo_helpers import git, make_repo


def post(client, route, body=None, path="proj", **kwargs):
    """POSTs a JSON body to /api/git/<route> for the folder `path`."""
    query = {"path": path} if path is not None else {}
    r = client.post(f"/api/git/{route}", query_string=query, json=body, **kwargs)
    return r.status_code, r.get_json()


def get(client, route, path="proj", **query):
    if path is not None:
        query["path"] = path
    r = client.get(f"/api/git/{route}", query_string=query)
    return r.status_code, r.get_json()


# Where the repository lies: read from git's setup trace of a command that
# only reads HEAD, or asked of rev-parse when the runner cannot read it.
PLACE_QUESTIONS = ("symbolic-ref -q HEAD", "rev-parse --absolute-git-dir --git-common-dir --show-toplevel")


class Recorder:
    """Wraps the module's runner and records every command fragment."""

    def __init__(self, gitmod, monkeypatch):
        self.calls = []
        self._real = gitmod.git_cmd
        self._fakes = []
        monkeypatch.setattr(gitmod, "git_cmd", self._run)

    @property
    def actions(self):
        """The calls besides the read-only question every route asks first:
        where the repository lies."""
        return [c for c in self.calls if not c.startswith(PLACE_QUESTIONS)]

    def fake(self, starts_with, result):
        """Answers fragments that start with `starts_with` with `result`."""
        self._fakes.append((starts_with, result))

    def _run(self, args, cwd=None, timeout=60):
        self.calls.append(args)
        for prefix, result in self._fakes:
            if args.startswith(prefix):
                return dict(result)
        return self._real(args, cwd=cwd, timeout=timeout)


# Fills in what a URL leaves out (git would ask a terminal), recognisably.
FILL = ('!f() { u=; while read -r l; do case "$l" in username=*) u=1;; esac; done; '
        '[ -n "$u" ] || echo username=NOUSER; echo password=NOPASS; }; f')


def git_reads(url):
    """(user name, password, host) as git's own credential code reads `url`:
    `git credential fill` prints what it derives; None for a part the URL
    does not give. None as a whole when git cannot read `url` as a URL."""
    done = subprocess.run(["git", "-c", "credential.helper=", "-c", f"credential.helper={FILL}",
                           "credential", "fill"], input=f"url={url}\n\n", capture_output=True, text=True)
    if done.returncode != 0:
        return None
    attrs = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    user, password = attrs.get("username"), attrs.get("password")
    return (None if user == "NOUSER" else user, None if password == "NOPASS" else password, attrs["host"])


def files_holding(root, needle):
    """Every file below `root` whose bytes hold `needle`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = pathlib.Path(folder) / name
            try:
                if needle.encode() in path.read_bytes():
                    found.append(path)
            except OSError:
                pass
    return found


def installed_git_version():
    """(major, minor) of the git on PATH, which the routes run."""
    words = subprocess.run(["git", "--version"], capture_output=True, text=True, check=True).stdout.split()
    return tuple(int(part) for part in words[2].split(".")[:2])


def bare_remote(path, source=None):
    """A bare repository at `path`, filled from `source`'s main when given."""
    path = pathlib.Path(path)
    git(path.parent, "init", "-q", "--bare", "-b", "main", str(path))
    if source is not None:
        git(source, "remote", "add", "origin", str(path))
        git(source, "push", "-q", "-u", "origin", "main")
    return path


def commit_file(repo, name, text, message=None):
    (pathlib.Path(repo) / name).write_text(text)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", message or f"edit {name}")


def clone(remote, dest):
    git(pathlib.Path(dest).parent, "clone", "-q", str(remote), str(dest))
    return pathlib.Path(dest)


class _Refuse(http.server.BaseHTTPRequestHandler):
    def _deny(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="test"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = _deny

    def log_message(self, *args):
        pass


@pytest.fixture
def refusing_server():
    """An HTTP server on 127.0.0.1 that answers 401 to every request."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Refuse)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


__all__ = ["post", "get", "git_reads", "files_holding", "Recorder", "PLACE_QUESTIONS", "installed_git_version", "bare_remote", "commit_file", "clone", "make_repo", "git"]
