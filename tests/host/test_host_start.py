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
import tomllib

import pytest

from tests.git.sync_helpers import installed_git_version
from tests.readme_text import wheel_command
from tests.support import HOST_DIR, SERVER_GONE, HostProcess, free_port, wait_for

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


def status_of(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", path)
        return conn.getresponse().status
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


def git_config(home, *args, cwd=None):
    return subprocess.run(["git", *args], cwd=cwd, env=system_git_env(home), capture_output=True, text=True).stdout


def system_git_env(home):
    """child_env with a system configuration of its own that git reads."""
    env = dict(child_env(home), GIT_CONFIG_SYSTEM=str(home / "gitconfig-system"))
    env.pop("GIT_CONFIG_NOSYSTEM", None)
    return env


GLOBAL_SET_UP = """# Ada's dotfiles
[user]
\tname = Ada
\temail = ada@example.invalid
[init]
\tdefaultBranch = main
[Credential]
\tHelper = cache --timeout=60 ; the first one asked
\thelper = store
[url "https://ghp_glob@github.com/"]
\tinsteadOf = https://github.com/
[include]
\tpath = {included}
[alias]
\tst = status -sb
"""


def stale_set_up(home):
    """Everything a start removes, as a real set-up holds it (comments,
    letter case, helper order, an included file): earlier system and global
    helpers, token rules, a stored GitHub credential and, in a workspace
    repository, a token rule, a token in a remote URL and a local
    [credential] section. A second project reads the included file too."""
    git_config(home, "config", "--system", "credential.helper", "cache --timeout=60")
    included = home / "dotfiles" / "github.inc"
    included.parent.mkdir()
    included.write_text("[url \"https://ghp_incl@github.com/\"]\n\tinsteadOf = gh:\n")
    (home / ".gitconfig").write_text(GLOBAL_SET_UP.format(included=included))
    (home / ".git-credentials").write_bytes(b"https://ada:pw@gitlab.example\r\nhttps://ada:ghp_old@github.com\n"
                                            b"https://bob:pw2@gitlab.example")
    (home / ".git-credentials").chmod(0o600)
    project = home / "ws" / "proj"
    project.mkdir()
    git_config(home, "init", "-q", cwd=project)
    git_config(home, "remote", "add", "origin", "https://ghp_remote@github.com/a/b.git", cwd=project)
    git_config(home, "config", "url.https://ghp_local@github.com/.insteadOf", "https://github.com/", cwd=project)
    with open(project / ".git" / "config", "a") as fh:
        fh.write("[credential]\n\thelper = \n")
    (home / "ws" / "other").mkdir()
    git_config(home, "init", "-q", cwd=home / "ws" / "other")
    return project


def set_up_files(home, project):
    """The bytes of every file a start edits."""
    files = [home / "gitconfig-system", home / ".gitconfig", home / ".git-credentials", project / ".git" / "config",
             home / "dotfiles" / "github.inc"]
    return {f: f.read_bytes() for f in files}


def test_a_start_keeps_what_it_removes_and_says_so_in_one_line(home):
    project = stale_set_up(home)
    original = set_up_files(home, project)
    kept = home / ".quillon" / "git-credential-helper.previous"

    def undo_twice():
        git_config(home, "config", "--global", "--unset-all", "credential.helper")
        for _ in range(2):
            undone = subprocess.run(["sh", str(kept)], env=system_git_env(home), capture_output=True, text=True)
            assert undone.returncode == 0, undone.stderr
            for path, data in set_up_files(home, project).items():
                assert data.decode() == original[path].decode(), path

    server = HostProcess(system_git_env(home), home)
    try:
        assert wait_for(lambda: "[host] git set-up changed" in text_of(server), timeout=30), text_of(server)
        assert server.proc.poll() is None
    finally:
        server.stop()
    out = text_of(server)
    assert "ghp_" not in out
    git_lines = [x for x in server.lines if x.startswith(("[git", "[host] git"))]
    included = home / "dotfiles" / "github.inc"
    assert git_lines == [
        # Once, though the global sweep and both projects read that file.
        f"[git] warning: could not remove stale insteadOf rules (--global) from {included}, which still holds a token: "
        "an included file, not edited\n",
        "[host] git set-up changed: the global credential.helper now runs Quillon's helper; "
        # git before 2.32 reads /etc/gitconfig whatever GIT_CONFIG_SYSTEM says (the
        # old-git stage points only --system at it): its system helper is not counted.
        + ("3 earlier global/system" if installed_git_version() >= (2, 32) else "2 earlier global") +
        " credential.helper value(s) removed; "
        "2 GitHub url.*.insteadOf rule(s) carrying a token removed; "
        "1 GitHub credential line(s) removed from ~/.git-credentials; "
        "1 token(s) removed from the remote URLs of workspace repositories; "
        "1 local [credential] section(s) removed from workspace repositories; "
        f"what was removed is kept in {kept}, each line a command that puts one thing back; "
        "to undo: git config --global --unset-all credential.helper, then run the lines of that file you want "
        "back\n"]
    # After the server answers.
    assert out.index("Quillon server ready on") < out.index("[host] git set-up changed")
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    assert (home / ".git-credentials").read_bytes() == b"https://ada:pw@gitlab.example\r\nhttps://bob:pw2@gitlab.example"
    assert "ghp_" not in git_config(home, "config", "--list", cwd=project).replace("ghp_incl", "")

    again = HostProcess(system_git_env(home), home)
    try:
        assert wait_for(lambda: "[host] git credential helper already" in text_of(again), timeout=30), \
            text_of(again)
    finally:
        again.stop()
    assert [x for x in again.lines if x.startswith(("[git", "[host] git"))] == [
        f"[git] warning: could not remove stale insteadOf rules (--global) from {included}, which still holds a token: "
        "an included file, not edited\n",
        "[host] git credential helper already installed (global credential.helper); "
        "to remove it: git config --global --unset-all credential.helper\n"]
    before = kept.read_text()

    # The undo the line gives puts back every file as it was, byte for
    # byte; running the file again changes nothing.
    undo_twice()
    assert kept.read_text() == before
    assert not list(home.rglob("*.quillon-restore"))

    # Another start removes the same again; its undo leaves one copy of each.
    third = HostProcess(system_git_env(home), home)
    try:
        assert wait_for(lambda: "[host] git set-up changed" in text_of(third), timeout=30), text_of(third)
    finally:
        third.stop()
    assert set_up_files(home, project) != original
    undo_twice()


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
            except SERVER_GONE:
                return False
            new_pid = data.get("pid")
            return status == 200 and new_pid != old_pid
        assert wait_for(new_server, timeout=60)
        log = home / ".quillon" / "server.log"
        assert wait_for(lambda: log.read_text().count("] [host] git ") >= 2, timeout=30), log.read_text()
        text = log.read_text()
        assert text.count("Quillon server ready on") == 2, text  # one per server, the restart's not twice
        assert text.count("[SERVER] Restart requested") == 1, text
        # One line each on the git set-up, none of the installation's own.
        assert text.count("[host] git ") == 2, text
        assert "] [git] " not in text and "\n[git] " not in text, text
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


def test_a_server_without_some_modules_names_them_and_what_they_serve(tmp_path, home):
    host = copy_host_without_modules(tmp_path)
    left_out = ("routes.venv", "mirel_bridge")
    for built in [*HOST_DIR.glob("*.so"), *HOST_DIR.glob("routes/*.so")]:
        relative = built.relative_to(HOST_DIR)
        if ".".join(relative.parts).split(".cpython")[0] not in left_out:
            (host / relative).symlink_to(built)
    server = started(home, host_dir=host)
    try:
        ready = next(i for i, x in enumerate(server.lines) if x.startswith("Quillon server ready on"))
        assert [x for x in server.lines[:ready] if x.startswith("[host]")] == [
            "[host] missing routes.venv (not installed): /api/venv/* and /api/compilers "
            "(environments, packages, compilers) answer 404\n",
            "[host] missing mirel_bridge (not installed): the messaging bridge that /api/mirel/* starts and drives\n"]
        assert status_of(server, "/api/health") == 200
        assert status_of(server, "/api/compilers") == 404
    finally:
        server.stop()


VERSION = tomllib.loads((HOST_DIR / "pyproject.toml").read_text())["tool"]["quillon"]["version"]


@pytest.mark.parametrize("script, args, status, out, err", [
    ("run_server.py", ["--version"], 0, f"run_server.py {VERSION}\n", ""),
    ("quillon_server.py", ["--version"], 0, f"quillon_server.py {VERSION}\n", ""),
    ("run_server.py", ["--help"], 0, "usage: run_server.py [-h] [--version]\n\nStarts the Quillon server", ""),
    ("quillon_server.py", ["-h"], 0, "usage: quillon_server.py [-h] [--version]\n\nStarts the Quillon server", ""),
    ("run_server.py", ["--port", "1"], 2, "",
     "usage: run_server.py [-h] [--version]\nrun_server.py: error: unrecognized arguments: --port 1\n"),
    ("quillon_server.py", ["serve"], 2, "",
     "usage: quillon_server.py [-h] [--version]\nquillon_server.py: error: unrecognized arguments: serve\n"),
])
def test_options_print_and_end_before_anything_is_touched(tmp_path, script, args, status, out, err):
    home = tmp_path / "home"
    home.mkdir()
    env = dict(child_env(home), QUILLON_WORKSPACE=str(tmp_path / "ws"))
    done = subprocess.run([sys.executable, str(HOST_DIR / script), *args], env=env, cwd=str(home),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (status, err)
    assert done.stdout.startswith(out) and (out or not done.stdout)
    if "--help" in args:
        assert "~/.quillon/git-credential-helper.previous" in done.stdout  # what a start changes
        # The environment list is whole, each entry indented; what the
        # settings and the signals do follows it as a paragraph of its own.
        environment = done.stdout.split("environment:\n", 1)[1].split("\n\n", 1)[0]
        assert [line.split()[0] for line in environment.splitlines() if not line.startswith("    ")] == [
            "QUILLON_PORT", "QUILLON_HOST", "QUILLON_WORKSPACE", "HOME"]
        assert ("\n\nA setting that is not valid ends the server with status 2 and its message,\n"
                "before anything is made.") in done.stdout
    assert list(tmp_path.iterdir()) == [home] and list(home.iterdir()) == []  # no workspace, ~/.quillon, git set-up


@pytest.mark.parametrize("setting, value, message", [
    ("QUILLON_PORT", "abc", "QUILLON_PORT must be a port number from 1 to 65535, not 'abc'"),
    ("QUILLON_PORT", "70000", "QUILLON_PORT must be a port number from 1 to 65535, not '70000'"),
    ("QUILLON_PORT", "0", "QUILLON_PORT must be a port number from 1 to 65535, not '0'"),
    ("QUILLON_WORKSPACE", "relws", "QUILLON_WORKSPACE must be an absolute path, not 'relws'"),
    ("QUILLON_WORKSPACE", "/", "QUILLON_WORKSPACE / is the root folder: the server never serves from there"),
    ("QUILLON_WORKSPACE", "{tmp}/afile", "QUILLON_WORKSPACE {tmp}/afile exists and is not a folder"),
    ("QUILLON_HOST", "999.1.1.1", "QUILLON_HOST must be an address of this machine to listen on, not "
                                  "'999.1.1.1': [Errno -2] Name or service not known"),
    ("QUILLON_HOST", "192.0.2.1", "QUILLON_HOST must be an address of this machine to listen on, not "
                                  "'192.0.2.1': Cannot assign requested address"),
])
def test_a_setting_that_is_not_valid_ends_the_server_with_status_2(tmp_path, setting, value, message):
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "afile").write_text("not a folder")
    env = dict(child_env(home), QUILLON_WORKSPACE=str(tmp_path / "ws"))
    env[setting] = value.format(tmp=tmp_path)
    done = subprocess.run([sys.executable, str(HOST_DIR / "run_server.py")], env=env, cwd=str(home),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        2, "", f"run_server.py: error: {message.format(tmp=tmp_path)}\n")
    # Neither the folder it named (relative to where it started) nor the default was made.
    assert sorted(tmp_path.iterdir()) == [tmp_path / "afile", home] and list(home.iterdir()) == []


def _post_json(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


# `quillon >&- 2>&-` and the like: the server's first files and sockets
# must not land on the closed descriptors (a listening socket on 1 took the
# lines a route prints, and every later request failed).
# Every way the server starts: the script, and the two commands a wheel
# installs, each as the launcher pip writes for it (the installed commands
# themselves are started so in the package tests).
CONSOLE_SCRIPT = """import re
import sys
from {module} import main
if __name__ == "__main__":
    sys.argv[0] = re.sub(r"(-script\\.pyw|\\.exe)?$", "", sys.argv[0])
    sys.exit(main())
"""
ENTRY_POINTS = {"run_server.py": None, "quillon": "quillon_server", "quillon-server": "run_server"}


def start_command(entry, folder):
    if ENTRY_POINTS[entry] is None:
        return [sys.executable, str(HOST_DIR / "run_server.py")], {}
    script = folder / entry
    script.write_text(CONSOLE_SCRIPT.format(module=ENTRY_POINTS[entry]))
    # Ahead of what the tests run with (under the sanitizers, the folder
    # whose sitecustomize keeps the runtime out of git and other children).
    path = os.pathsep.join(filter(None, [str(HOST_DIR), os.environ.get("PYTHONPATH")]))
    return [sys.executable, str(script)], {"PYTHONPATH": path}


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("closed", [(1,), (1, 2), (0, 1, 2)])
def test_a_server_started_with_its_standard_descriptors_closed_serves_on(tmp_path, home, closed, entry):
    command, extra = start_command(entry, tmp_path)
    env = dict(child_env(home), QUILLON_PORT=str(free_port()), QUILLON_HOST="127.0.0.1", **extra)
    port = int(env["QUILLON_PORT"])

    def close_them():  # in the test's own child, before the server's code runs
        for fd in closed:
            os.close(fd)

    server = subprocess.Popen(command, env=env, cwd=str(home),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              close_fds=True, preexec_fn=close_them, start_new_session=True)
    try:
        log = home / ".quillon" / "server.log"
        assert wait_for(lambda: log.exists() and "Quillon server ready" in log.read_text(), timeout=60)
        for name in ("demo", "demo2", "demo3"):
            status, kind, body = _post_json(port, "/api/git/init", {"path": name})
            assert (status, kind) == (200, "application/json"), body
            assert json.loads(body)["ok"] is True and (home / "ws" / name / ".git").is_dir()
        assert {fd: os.readlink(f"/proc/{server.pid}/fd/{fd}") for fd in closed} == {
            fd: "/dev/null" for fd in closed}
        assert server.poll() is None
    finally:
        server.terminate()
        assert server.wait(timeout=30) == 0


@pytest.mark.parametrize("value", ["8080", " 8080 ", "", "+8080"])
def test_a_valid_port_setting_is_taken(tmp_path, value):
    env = dict(child_env(tmp_path), QUILLON_PORT=value)
    done = subprocess.run([sys.executable, "-c", "import utils; print(utils.PORT, utils.SETTING_PROBLEMS)"],
                          env=env, cwd=str(HOST_DIR), capture_output=True, text=True, timeout=60)
    assert done.stdout == f"{8080 if value else 12345} []\n", done.stderr
