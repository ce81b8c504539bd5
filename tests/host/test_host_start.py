"""The host server's start as a user meets it: the real server child on a
private HOME. It refuses to start without a feature module, keeps its
folder and log private, says what it changed in the user's git set-up (after
it listens), and a restarted server logs each line once."""
import http.client
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

from tests.readme_text import wheel_command
from tests.support import HOST_DIR, HostProcess, wait_for

if not sys.platform.startswith("linux"):
    pytest.skip("POSIX server child", allow_module_level=True)

BLUEPRINTS = ("routes.git", "routes.run", "routes.notebook", "routes.venv", "routes.mirel",
              "routes.host_console")


@pytest.fixture
def home(tmp_path):
    home = tmp_path / "home"
    (home / "ws").mkdir(parents=True)
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    return home


def child_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(home / "ws"), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    return env


def request(server, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request(method, path, body=b"" if method == "POST" else None)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def text_of(server):
    return "".join(server.lines)


def started(home, **kw):
    return HostProcess(child_env(home), home, **kw)


def git_helpers(home):
    done = subprocess.run(["git", "config", "--global", "--get-all", "credential.helper"],
                          env=child_env(home), capture_output=True, text=True)
    return done.stdout.splitlines()


def test_config_folder_and_log_are_private_and_narrowed(home):
    config = home / ".quillon"
    config.mkdir(mode=0o755)
    os.chmod(config, 0o755)
    (config / "server.log").write_text("old line\n")
    os.chmod(config / "server.log", 0o644)
    server = started(home)
    try:
        assert stat.S_IMODE(os.stat(config).st_mode) == 0o700
        assert stat.S_IMODE(os.stat(config / "server.log").st_mode) == 0o600
        assert "Quillon server ready on" in (config / "server.log").read_text()
    finally:
        server.stop()


def test_new_config_folder_and_log_are_private(home):
    server = started(home)
    try:
        assert wait_for(lambda: "[host] git" in text_of(server), timeout=30), text_of(server)
        assert stat.S_IMODE(os.stat(home / ".quillon").st_mode) == 0o700
        assert stat.S_IMODE(os.stat(home / ".quillon" / "server.log").st_mode) == 0o600
    finally:
        server.stop()


def test_git_set_up_change_is_reported_once_the_server_listens(home):
    subprocess.run(["git", "config", "--global", "credential.helper", "store"], env=child_env(home), check=True)
    (home / ".git-credentials").write_text("https://ada:ghp_old@github.com\nhttps://ada:pw@gitlab.example\n")
    server = started(home)
    try:
        assert wait_for(lambda: "[host] git set-up changed" in text_of(server), timeout=30), text_of(server)
        out = text_of(server)
        # The credential helper is installed after the server answers.
        assert out.index("Quillon server ready on") < out.index("[git] installed global credential helper")
        previous = home / ".quillon" / "git-credential-helper.previous"
        line = next(x for x in server.lines if x.startswith("[host] git set-up changed"))
        assert line == (
            "[host] git set-up changed: the global credential.helper now runs Quillon's helper; "
            f"1 earlier global credential.helper value(s) removed (listed in {previous}); "
            "1 GitHub credential line(s) removed from ~/.git-credentials (the helper answers for GitHub now); "
            "to undo: git config --global --unset-all credential.helper, then add back the listed value(s) "
            "with git config --global --add credential.helper VALUE\n")
        assert previous.read_text() == "global\tstore\n"
        assert stat.S_IMODE(os.stat(previous).st_mode) == 0o600
        assert "ghp_old" not in out
        assert (home / ".git-credentials").read_text() == "https://ada:pw@gitlab.example\n"
        assert len(git_helpers(home)) == 1 and "git-credential-quillon.py" in git_helpers(home)[0]
    finally:
        server.stop()
    again = started(home)
    try:
        assert wait_for(lambda: "[host] git credential helper already" in text_of(again), timeout=30), \
            text_of(again)
        assert ("[host] git credential helper already installed (global credential.helper); "
                "to remove it: git config --global --unset-all credential.helper\n") in again.lines
        assert previous.read_text() == "global\tstore\n"  # what the user had stays listed
    finally:
        again.stop()


def test_restarted_server_logs_each_line_once(home):
    server = started(home)
    new_pid = None
    try:
        assert wait_for(lambda: "[host] git" in text_of(server), timeout=30), text_of(server)
        old_pid = server.proc.pid
        assert request(server, "POST", "/api/server/restart")[0] == 200
        assert server.proc.wait(timeout=15) == 0

        def new_server():
            nonlocal new_pid
            try:
                status, data = request(server, "GET", "/api/server/status")
            except OSError:
                return False
            new_pid = data.get("pid")
            return status == 200 and new_pid != old_pid
        assert wait_for(new_server, timeout=60)
        log = home / ".quillon" / "server.log"
        assert wait_for(lambda: log.read_text().count("] [host] git ") >= 2, timeout=30), log.read_text()
        text = log.read_text()
        assert text.count("Quillon server ready on") == 2, text  # one per server, the restart's not twice
        assert text.count("[SERVER] Restart requested") == 1, text
        assert text.count("[host] git ") == 2, text
    finally:
        server.stop()
        if new_pid is not None:
            try:
                os.kill(new_pid, 15)  # the replacement our own server child started for this test
            except ProcessLookupError:
                pass


def copy_host_without_modules(tmp_path):
    host = tmp_path / "host"
    shutil.copytree(HOST_DIR, host, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "build"))
    return host


def run_to_exit(host, home):
    env = dict(child_env(home), QUILLON_PORT="1", QUILLON_HOST="127.0.0.1")
    return subprocess.run([sys.executable, str(host / "run_server.py")], env=env, cwd=str(home),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def test_server_without_feature_modules_refuses_to_start(tmp_path, home):
    host = copy_host_without_modules(tmp_path)
    done = run_to_exit(host, home)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Quillon server ready" not in done.stdout
    lines = done.stdout.splitlines()
    assert lines[0] == ("[host] cannot start: none of the feature modules could be imported; "
                        "not installed: " + ", ".join(BLUEPRINTS))
    assert lines[1].startswith("[host] build them in a source checkout with `make setup`")
    assert wheel_command() in lines[1]  # the README's


def test_broken_modules_are_named_as_failed(tmp_path, home):
    host = copy_host_without_modules(tmp_path)
    (host / "routes" / "git.py").write_text("raise ImportError('built for another Python')\n")
    (host / "routes" / "run.py").write_text("VALUE = 1\n")  # no blueprint
    done = run_to_exit(host, home)
    assert done.returncode == 1, done.stdout + done.stderr
    refusal = next(x for x in done.stdout.splitlines() if x.startswith("[host] cannot start"))
    assert refusal == ("[host] cannot start: none of the feature modules could be imported; "
                       "not installed: routes.notebook, routes.venv, routes.mirel, routes.host_console; "
                       "failed to load (see above): routes.git, routes.run")
    assert "[host] failed to load routes.git: ImportError: built for another Python" in done.stdout
