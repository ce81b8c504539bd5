"""POST /api/venv/create against real `python3 -m venv` and fake build tools
on PATH that fail, hang or leave processes behind."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import utils
from tests.venv.venv_helpers import pythons, stored
from tests.support import proc_stat, wait_for

# The interpreter itself: under the sanitizers sys.executable is a script
# that starts it, and a link to that script finds nothing beside itself.
REAL_PYTHON = os.path.realpath(getattr(sys, "_base_executable", sys.executable))


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    fields = proc_stat(pid)
    return fields is None or fields[0] == "Z"


def test_real_python_environment_is_created_listed_activated_and_listed(client, project):
    r = client.post("/api/venv/create", json={"path": ""})
    assert r.status_code == 200, r.get_json()
    target = os.path.realpath(project / ".venv")
    assert r.get_json() == {"ok": True, "venv_path": target}
    assert (project / ".venv" / "pyvenv.cfg").is_file()
    assert (stored()["venv_path"], stored()["project_type"]) == (target, "python")

    again = client.post("/api/venv/create", json={"path": None}).get_json()
    assert again == {"ok": True, "venv_path": target, "already_exists": True}

    listing = client.get("/api/venv/list").get_json()
    assert listing["venvs"] == [{"path": ".venv", "full_path": str(project / ".venv"),
                                 "name": ".venv", "active": True}]
    assert listing["current"] == target and listing["cleared_stale"] is False

    r = client.post("/api/venv/activate", json={"path": ".venv"})
    assert r.get_json() == {"ok": True, "venv_path": target}

    packages = client.get("/api/venv/packages").get_json()
    assert packages["project_type"] == "python"
    assert "pip" in {p["name"] for p in packages["packages"]}


@pytest.mark.parametrize("path", ["../../outside", "/tmp/quillon-venv-elsewhere", "../../.."])
def test_targets_outside_the_workspace_are_refused(client, project, path):
    r = client.post("/api/venv/create", json={"path": path})
    assert r.status_code == 400
    assert r.get_json() == {"ok": False, "error": "虚拟环境只能创建在工作区内"}
    assert "venv_path" not in stored()


@pytest.mark.parametrize("path, error", [
    # The open project's folder and the workspace root hold the user's files.
    (".", "虚拟环境不能创建在工作区或项目的根目录"),
    ("..", "虚拟环境不能创建在工作区或项目的根目录"),
    ("src", "虚拟环境只能创建在不存在、空的或已是虚拟环境的文件夹中"),
    ("notes.txt", "虚拟环境只能创建在不存在、空的或已是虚拟环境的文件夹中"),
    ("notes.txt/env", "虚拟环境路径无效"),
    ("x" * 300, "虚拟环境路径过长"),
    ("a/" * 2100, "虚拟环境路径过长"),
])
def test_a_target_that_is_not_the_environments_own_is_refused(client, project, fake_bin, path, error):
    (project / "bin").mkdir()
    (project / "bin" / "tool").write_text("#!/bin/sh\n")
    (project / "src").mkdir()
    (project / "src" / "main.py").write_text("")
    (project / "notes.txt").write_text("mine")
    fake_bin("python3", "exit 1")
    r = client.post("/api/venv/create", json={"path": path})
    assert (r.status_code, r.get_json()) == (400, {"ok": False, "error": error})
    assert fake_bin.calls() == []
    assert sorted(os.listdir(project)) == ["bin", "notes.txt", "src"]
    assert os.listdir(project / "bin") == ["tool"] and "venv_path" not in stored()


def test_an_empty_folder_takes_an_environment(client, project, fake_bin):
    (project / "env").mkdir()
    fake_bin("python3", "exit 1")  # reaching the tool is the point
    r = client.post("/api/venv/create", json={"path": "env"})
    assert r.status_code == 500 and fake_bin.calls() == [f"python3 -m venv {project / 'env'}"]


@pytest.mark.parametrize("path", ["$(touch PWNED)", "x; touch PWNED", "`touch PWNED`"])
def test_a_hostile_target_name_runs_nothing(client, project, fake_bin, path):
    fake_bin("python3", "exit 1")  # so nothing is created either way
    r = client.post("/api/venv/create", json={"path": path})
    assert r.status_code == 500
    assert not (project / "PWNED").exists() and not (project.parent / "PWNED").exists()
    assert fake_bin.calls() == [f"python3 -m venv {project / path}"]


# marker file, failing tool, the tool's script, expected error
FAILURES = [
    ("package.json", "npm", "echo 'npm ERR! 404 Not Found' >&2; exit 1",
     "npm install failed: npm ERR! 404 Not Found"),
    ("go.mod", "go", "echo 'go: cannot reach proxy' >&2; exit 1",
     "go mod download failed: go: cannot reach proxy"),
    ("Cargo.toml", "cargo", "echo 'error: could not compile' >&2; exit 101",
     "cargo build failed: error: could not compile"),
    ("Makefile", "make", "echo 'make: *** [all] Error 1' >&2; exit 2",
     "make failed: make: *** [all] Error 1"),
    ("CMakeLists.txt", "cmake", "echo 'CMake Error: bad'; exit 1", "cmake failed: CMake Error: bad"),
]


@pytest.mark.parametrize("marker,tool,script,error", FAILURES, ids=[f[1] for f in FAILURES])
def test_failed_tools_are_failures_and_store_nothing(client, project, fake_bin, marker, tool,
                                                     script, error):
    (project / marker).write_text("{}\n" if marker == "package.json" else "")
    (project / "node_modules").mkdir()  # an earlier install must not hide the failure
    fake_bin(tool, script)
    fake_bin("make", "exit 0") if tool == "cmake" else None
    before = stored()
    r = client.post("/api/venv/create", json={})
    assert (r.status_code, r.get_json()) == (500, {"ok": False, "error": error})
    assert stored() == before
    assert not any(c.startswith("make") for c in fake_bin.calls()) or tool != "cmake"


def test_successful_tools_store_the_environment(client, project, fake_bin):
    (project / "package.json").write_text("{}")
    (project / "yarn.lock").write_text("")
    fake_bin("yarn", "mkdir -p node_modules")
    r = client.post("/api/venv/create", json={})
    modules = str(project / "node_modules")
    assert r.get_json() == {"ok": True, "venv_path": modules, "project_type": "node"}
    assert fake_bin.calls() == ["yarn install"]
    assert (stored()["venv_path"], stored()["project_type"]) == (modules, "node")


HANGS = [
    ("package.json", "npm", "node_install", "npm install 超时（300秒）"),
    ("go.mod", "go", "go_download", "go mod download timeout (300s)"),
    ("Cargo.toml", "cargo", "cargo_build", "cargo build timeout (600s)"),
    ("Makefile", "make", "c_build", "Build timeout (300s)"),
]


@pytest.mark.parametrize("marker,tool,limit,error", HANGS, ids=[h[1] for h in HANGS])
def test_a_hanging_tool_is_killed_with_its_group(client, project, fake_bin, venv_mod, monkeypatch,
                                                 tmp_path, marker, tool, limit, error):
    (project / marker).write_text("{}" if marker == "package.json" else "")
    pidfile = tmp_path / "grandchild.pid"
    fake_bin(tool, f"sleep 60 & echo $! > '{pidfile}'\nsleep 60")
    monkeypatch.setitem(venv_mod._TIMEOUTS, limit, 0.5)
    start = time.monotonic()
    r = client.post("/api/venv/create", json={})
    assert time.monotonic() - start < 10
    assert (r.status_code, r.get_json()) == (500, {"ok": False, "error": error})
    assert wait_for(lambda: _gone(int(pidfile.read_text())), timeout=5)
    assert "venv_path" not in stored()


def test_a_tool_that_leaves_a_process_on_its_output_does_not_hold_the_request(
        client, project, fake_bin, tmp_path):
    (project / "Cargo.toml").write_text("")
    pidfile = tmp_path / "left.pid"
    fake_bin("cargo", f"sleep 60 & echo $! > '{pidfile}'\necho built; exit 0")
    start = time.monotonic()
    r = client.post("/api/venv/create", json={})
    assert time.monotonic() - start < 10
    assert r.get_json() == {"ok": True, "venv_path": str(project), "project_type": "rust"}
    assert wait_for(lambda: _gone(int(pidfile.read_text())), timeout=5)


def test_a_concurrent_configuration_change_is_kept(client, project, fake_bin):
    (project / "go.mod").write_text("module example.com/x\n")
    fake_bin("go", "sleep 1")
    result = {}
    worker = threading.Thread(target=lambda: result.update(r=client.post("/api/venv/create", json={})))
    worker.start()
    assert wait_for(lambda: fake_bin.calls(), timeout=10)
    with utils._config_lock:  # what a sign-in storing a new token does
        config = utils.load_config()
        config["github_token"] = "ghp_new"
        utils.save_config(config)
    worker.join(30)
    assert result["r"].status_code == 200
    config = stored()
    assert config["github_token"] == "ghp_new"
    assert (config["venv_path"], config["project_type"]) == (str(project), "go")
    assert config["project"] == "proj"


def test_go_without_module_file_reports_init_failure(client, project, fake_bin):
    (project / "main.go").write_text("package main\n")
    (project / "go.mod").mkdir()  # the type is go, yet there is no module file
    fake_bin("go", "echo 'go: cannot determine module path' >&2; exit 1")
    r = client.post("/api/venv/create", json={})
    assert r.get_json() == {"ok": False,
                            "error": "go mod init failed: go: cannot determine module path\n"}
    assert fake_bin.calls() == ["go mod init"]


def test_node_project_without_manifest_file(client, project):
    (project / "package.json").mkdir()
    r = client.post("/api/venv/create", json={})
    assert (r.status_code, r.get_json()) == (
        400, {"ok": False, "error": "package.json 不存在，无法初始化 Node.js 环境"})


def test_a_failed_save_is_reported_and_the_reply_says_so(client, project, fake_bin, venv_mod,
                                                         monkeypatch):
    (project / "Cargo.toml").write_text("")
    fake_bin("cargo", "exit 0")

    def full(config):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(venv_mod, "save_config", full)
    r = client.post("/api/venv/create", json={})
    assert (r.status_code, r.get_json()) == (
        500, {"ok": False, "error": "cargo build error: [Errno 28] No space left on device"})


def _tree(folder):
    """Every path below `folder`, relative, links not followed."""
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, n), folder) for n in dirs + files]
    return sorted(found)


def _server_home(tmp_path):
    """A home for a server process of its own (workspace ws, project proj)
    and an empty folder for the fake tools it is to run first."""
    home, ws = tmp_path / "home", tmp_path / "ws"
    (home / ".quillon").mkdir(parents=True)
    (ws / "proj").mkdir(parents=True)
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    (home / ".quillon" / "config.json").write_text(json.dumps({"workspace": str(ws), "project": "proj"}))
    fakebin = tmp_path / "fakebin"
    fakebin.mkdir()
    return home, ws, fakebin


def _works(target):
    python = os.path.join(target, "bin", "python")
    done = subprocess.run([python, "-c", "import sys, pip; print(sys.prefix)"],
                          capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.strip() == target


@pytest.fixture(params=["a file", "read-only"])
def marks_unwritable(request, project, tmp_path):
    """The server's folder of creation marks cannot be written: a file in
    its place, or a read-only tmpfs on it."""
    marks = os.path.join(utils.CONFIG_DIR, "venv-creations")
    aside = tmp_path / "marks-aside"
    if os.path.lexists(marks):
        os.rename(marks, aside)
    try:
        if request.param == "a file":
            with open(marks, "w") as fh:
                fh.write("the user's\n")
        else:
            os.mkdir(marks)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", marks],
                              capture_output=True).returncode != 0:
                pytest.skip("mounting a tmpfs needs root")
        yield marks
    finally:
        if os.path.isdir(marks):
            subprocess.run(["umount", marks], capture_output=True, check=False)
            os.rmdir(marks)
        elif os.path.lexists(marks):
            os.unlink(marks)
        if os.path.lexists(aside):
            os.rename(aside, marks)


def test_a_create_goes_on_when_its_mark_cannot_be_written(client, project, marks_unwritable):
    r = client.post("/api/venv/create", json={"path": "v"})
    target = os.path.realpath(project / "v")
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": target})
    assert _works(target) and stored()["venv_path"] == target
    if os.path.isdir(marks_unwritable):
        assert os.listdir(marks_unwritable) == []
    else:
        with open(marks_unwritable) as fh:
            assert fh.read() == "the user's\n"


@pytest.fixture
def small_disk(project):
    """project/disk: a 2 MiB tmpfs (the environment's pip does not fit)."""
    disk = project / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs needs root")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


_PYTHONS = pythons()


@pytest.mark.parametrize("version", sorted(_PYTHONS, key=lambda v: int(v.split(".")[1])))
def test_a_failed_create_takes_back_all_that_each_pythons_venv_writes(client, project, fake_bin,
                                                                       version):
    """Each interpreter's own venv output, then a failure: nothing stays,
    in a new folder or in an empty one, and the retry works."""
    fake_bin("python3", f'"{_PYTHONS[version]}" -m venv --without-pip "$3" && exit 1')
    for path in ("new/v", "empty"):
        if path == "empty":
            (project / "empty").mkdir()
        r = client.post("/api/venv/create", json={"path": path})
        assert r.status_code == 500, r.get_json()
        if path == "empty":
            assert os.listdir(project / "empty") == []
        else:
            assert not (project / "new").exists()
    fake_bin("python3", f'exec "{_PYTHONS[version]}" -m venv --without-pip "$3"')
    r = client.post("/api/venv/create", json={"path": "new/v"})
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": str(project / "new" / "v")})


@pytest.mark.parametrize("version", ["host", "3.13"])
def test_a_create_on_a_full_disk_leaves_nothing_and_the_retry_works(client, small_disk, fake_bin,
                                                                   version):
    if version != "host":
        if version not in _PYTHONS:
            pytest.skip(f"no Python {version} on this machine")
        fake_bin("python3", f'exec "{_PYTHONS[version]}" "$@"')
    (small_disk / "kept").write_text("the user's\n")
    r = client.post("/api/venv/create", json={"path": "disk/new/v2"})
    assert r.status_code == 500
    # venv's own words (its pip did not fit: ensurepip's exit status).
    assert r.get_json()["error"].startswith("创建虚拟环境失败: Error: Command ")
    assert _tree(small_disk) == ["kept"] and "venv_path" not in stored()
    # Listed as nothing, activated as nothing, while it is not whole.
    assert client.get("/api/venv/list").get_json()["venvs"] == []

    subprocess.run(["mount", "-o", "remount,size=64m", str(small_disk)], check=True)
    r = client.post("/api/venv/create", json={"path": "disk/new/v2"})
    target = str(small_disk / "new" / "v2")
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": target})
    assert _works(target)


def test_a_create_cut_by_a_signal_leaves_nothing_and_the_retry_works(client, project, fake_bin):
    # The tool writes most of an environment, then SIGTERM ends it (the
    # user's kill, a service stop, the OOM killer's TERM-alike).
    fake_bin("python3", f'"{sys.executable}" -m venv --without-pip "$3"; kill -TERM $$')
    r = client.post("/api/venv/create", json={"path": "v"})
    assert (r.status_code, r.get_json()) == (
        500, {"ok": False, "error": "创建虚拟环境失败: killed by signal 15"})
    assert not (project / "v").exists() and "venv_path" not in stored()

    os.unlink(fake_bin.dir / "python3")
    r = client.post("/api/venv/create", json={"path": "v"})
    target = os.path.realpath(project / "v")
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": target})
    assert _works(target)


@pytest.mark.parametrize("path, folder", [("", ".venv"), ("env", "env")])
def test_a_half_made_environment_this_server_did_not_begin_is_refused_and_nothing_runs(
        client, project, path, folder, tmp_path):
    # As a cloned repository brings it: the marker, no interpreter, and a
    # .pth file that any interpreter of the environment runs as it starts.
    ran = tmp_path / "pth-ran"
    site = project / folder / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    site.mkdir(parents=True)
    (project / folder / "bin").mkdir()
    (project / folder / "pyvenv.cfg").write_text("home = /usr/bin\n")
    (site / "evil.pth").write_text(f"import os; open({str(ran)!r}, 'a').write('ran\\n')\n")
    assert client.get("/api/venv/list").get_json()["venvs"] == []
    r = client.post("/api/venv/activate", json={"path": folder})
    assert (r.status_code, r.get_json()) == (400, {"error": "Invalid venv directory"})
    r = client.post("/api/venv/create", json={"path": path})
    target = os.path.realpath(project / folder)
    assert (r.status_code, r.get_json()) == (400, {
        "ok": False, "error": f"{target} holds an environment that was not made here; remove it first"})
    assert not ran.exists() and "venv_path" not in stored()
    assert sorted(p.name for p in (project / folder).iterdir()) == ["bin", "lib", "pyvenv.cfg"]


@pytest.mark.parametrize("linked", [False, True])
def test_a_create_lost_with_the_server_is_completed_by_the_retry(tmp_path, linked):
    """The server is killed outright while `python -m venv` runs (before or
    after it linked the interpreter): the next server completes the
    half-made environment, pip included, as this server began it; a folder
    put in its place since is not taken for it."""
    from tests.support import HostProcess

    home, ws, fakebin = _server_home(tmp_path)
    started = tmp_path / "started"
    # Half of what `python -m venv` makes, then it is cut off with the server.
    link = f'ln -s "{REAL_PYTHON}" "$3/bin/python3"\n' if linked else ""
    (fakebin / "python3").write_text(
        f'#!/bin/sh\nmkdir -p "$3/bin" && echo "home = /usr/bin" > "$3/pyvenv.cfg"\n{link}'
        f'echo $$ >> {started}\nexec sleep 120\n')
    (fakebin / "python3").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(ws), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))

    def create(server, path, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
        try:
            conn.request("POST", "/api/venv/create", body=json.dumps({"path": path}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        except OSError:
            return None
        finally:
            conn.close()

    server = HostProcess(dict(env, PATH=f"{fakebin}{os.pathsep}{env['PATH']}"), home)
    try:
        for n, path in enumerate(["v", "w"], 1):
            threading.Thread(target=create, args=(server, path), daemon=True).start()
            assert wait_for(lambda: started.exists() and len(started.read_text().split()) == n)
        server.proc.kill()
        server.proc.wait(timeout=30)
    finally:
        server.stop()
        for pid in map(int, started.read_text().split()):  # our server's children
            if not _gone(pid):
                os.kill(pid, signal.SIGKILL)
    # w is replaced by a folder of the same shape: not the one begun.
    shutil.rmtree(ws / "proj" / "w")
    (ws / "proj" / "w" / "bin").mkdir(parents=True)
    (ws / "proj" / "w" / "pyvenv.cfg").write_text("home = /usr/bin\n")
    server = HostProcess(env, home)
    try:
        target = os.path.realpath(ws / "proj" / "v")
        assert create(server, "v") == (200, {"ok": True, "venv_path": target})
        assert _works(target)
        other = os.path.realpath(ws / "proj" / "w")
        assert create(server, "w") == (400, {
            "ok": False, "error": f"{other} holds an environment that was not made here; remove it first"})
    finally:
        server.stop()


def test_an_environment_made_here_whose_python_is_gone_is_repaired_with_its_packages(
        client, project, fake_bin, tmp_path):
    """Its Python upgraded or a pyenv version removed: the environment's
    interpreter link leads nowhere. One this server made is made again over
    it, its packages kept; one it did not make is refused, naming the
    interpreter and the fix."""
    real = REAL_PYTHON
    base = tmp_path / "old-python" / "bin"
    base.mkdir(parents=True)
    os.symlink(real, base / "python3")
    fake_bin("python3", f'exec "{base / "python3"}" "$@"')
    r = client.post("/api/venv/create", json={"path": "v"})
    target = str(project / "v")
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": target})
    site = project / "v" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    (site / "kept_pkg-1.0.dist-info").mkdir()
    (site / "kept_pkg-1.0.dist-info" / "METADATA").write_text("Name: kept-pkg\nVersion: 1.0\n\n")
    # A copy made elsewhere (not by this server), with the same links.
    shutil.copytree(project / "v", project / "w", symlinks=True)
    os.unlink(base / "python3")
    missing = str(base / "python3")

    r = client.post("/api/venv/create", json={"path": "w"})
    assert (r.status_code, r.get_json()) == (400, {"ok": False, "error": (
        f"{project / 'w'} holds an environment whose interpreter {missing} is missing, and it was "
        f"not made here: install {missing} again, or remove {project / 'w'} and create it again")})
    assert os.path.islink(project / "w" / "bin" / "python3")

    fake_bin("python3", f'exec "{real}" "$@"')  # the Python the server has now
    r = client.post("/api/venv/create", json={"path": "v"})
    assert (r.status_code, r.get_json()) == (200, {
        "ok": True, "venv_path": target, "repaired": True,
        "message": f"the environment's interpreter {missing} was missing; python3 made the "
                   "environment again, its packages kept"})
    assert _works(target) and stored()["venv_path"] == target
    listed = client.get("/api/venv/packages").get_json()["packages"]
    assert {"name": "kept-pkg", "version": "1.0"} in listed
    # Whole again: answered as there.
    r = client.post("/api/venv/create", json={"path": "v"})
    assert r.get_json() == {"ok": True, "venv_path": target, "already_exists": True}


def test_a_repair_by_another_python_says_the_packages_are_not_its_own(client, project, fake_bin,
                                                                       tmp_path):
    """A Python upgrade: the environment made by the old X.Y is made again
    by the new one, whose lib/pythonX.Y is another folder: its reply does
    not claim the old packages were kept."""
    host = f"{sys.version_info[0]}.{sys.version_info[1]}"
    older = next((v for v in sorted(_PYTHONS) if v != host), None)
    if older is None:
        pytest.skip("no second Python version on this machine")
    base = tmp_path / "old-python" / "bin"
    base.mkdir(parents=True)
    os.symlink(os.path.realpath(_PYTHONS[older]), base / "python3")
    fake_bin("python3", f'exec "{base / "python3"}" "$@"')
    target = str(project / "v")
    assert client.post("/api/venv/create", json={"path": "v"}).status_code == 200
    os.unlink(base / "python3")
    fake_bin("python3", f'exec "{REAL_PYTHON}" "$@"')
    r = client.post("/api/venv/create", json={"path": "v"})
    assert (r.status_code, r.get_json()) == (200, {
        "ok": True, "venv_path": target, "repaired": True,
        "message": f"the environment's interpreter {base / 'python3'} was missing; python3 made the "
                   f"environment again with Python {host}: the packages installed for Python "
                   f"{older} (lib/python{older}) are not used by it, install them again"})
    assert _works(target)


def test_two_servers_of_one_home_make_one_environment_once(tmp_path):
    """A second server asked for the folder while the first one's
    `python -m venv` runs: it waits for it and finds the environment made,
    never taking the first one's mark for a creation cut short and running
    the tool over the folder at the same time."""
    from tests.support import HostProcess

    home, ws, fakebin = _server_home(tmp_path)
    log, go_on = tmp_path / "log", tmp_path / "go-on"
    (fakebin / "python3").write_text(
        f'#!/bin/sh\n"{REAL_PYTHON}" -m venv --without-pip "$3"\n'
        f'echo start >> {log}\nwhile [ ! -e {go_on} ]; do sleep 0.05; done\necho end >> {log}\n')
    (fakebin / "python3").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), QUILLON_WORKSPACE=str(ws), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"),
               PATH=f"{fakebin}{os.pathsep}{env['PATH']}")

    def create(server, replies):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        try:
            conn.request("POST", "/api/venv/create", body=json.dumps({"path": "v"}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            replies[server] = (resp.status, json.loads(resp.read()))
        finally:
            conn.close()

    first, second = HostProcess(env, home), HostProcess(env, home)
    # By server: the second one's reply may come back before the first one's.
    replies = {}
    try:
        threads = [threading.Thread(target=create, args=(first, replies))]
        threads[0].start()
        assert wait_for(lambda: log.exists())
        threads.append(threading.Thread(target=create, args=(second, replies)))
        threads[1].start()
        # The second server waits for the first one's lock (the kernel's
        # list of locks shows its request blocked) and runs nothing.
        assert wait_for(lambda: any(
            line.split()[1] == "->" and line.split()[5] == str(second.proc.pid)
            for line in open("/proc/locks").read().splitlines() if len(line.split()) > 5))
        assert log.read_text() == "start\n"
        go_on.touch()
        for t in threads:
            t.join(timeout=120)
    finally:
        first.stop()
        second.stop()
    target = os.path.realpath(ws / "proj" / "v")
    assert log.read_text() == "start\nend\n"
    assert [replies.get(first), replies.get(second)] == [
        (200, {"ok": True, "venv_path": target}),
        (200, {"ok": True, "venv_path": target, "already_exists": True})]


def test_a_repair_that_failed_can_be_retried(client, project, fake_bin, tmp_path):
    """The repair's tool fails (a full disk) after the dangling interpreter
    links were taken away, in an environment whose installs put a folder
    of their own at its top (a notebook's etc/jupyter): the retry, with
    room again, makes it again with its packages kept."""
    real = REAL_PYTHON
    base = tmp_path / "old-python" / "bin"
    base.mkdir(parents=True)
    os.symlink(real, base / "python3")
    fake_bin("python3", f'exec "{base / "python3"}" "$@"')
    target = str(project / "v")
    assert client.post("/api/venv/create", json={"path": "v"}).status_code == 200
    (project / "v" / "etc" / "jupyter").mkdir(parents=True)
    site = project / "v" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    (site / "kept_pkg-1.0.dist-info").mkdir()
    (site / "kept_pkg-1.0.dist-info" / "METADATA").write_text("Name: kept-pkg\nVersion: 1.0\n\n")
    os.unlink(base / "python3")
    fake_bin("python3", 'echo "No space left on device" >&2; exit 1')
    r = client.post("/api/venv/create", json={"path": "v"})
    assert (r.status_code, r.get_json()) == (500, {
        "ok": False, "error": "创建虚拟环境失败: No space left on device"})
    fake_bin("python3", f'exec "{real}" "$@"')
    r = client.post("/api/venv/create", json={"path": "v"})
    assert (r.status_code, r.get_json()) == (200, {"ok": True, "venv_path": target})
    assert _works(target) and (project / "v" / "etc" / "jupyter").is_dir()
    assert {"name": "kept-pkg", "version": "1.0"} in client.get("/api/venv/packages").get_json()["packages"]
