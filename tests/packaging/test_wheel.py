"""The distributable package: the compiled wheel (every C++ module built
one CMake target at a time) installed into a fresh venv serves every
blueprint through its `quillon-server` command, and the development
install serves through `quillon`. Slow by nature (a full module build and
two venvs): `make test-package` runs it, apart from the route tests."""
import json
import os
import pathlib
import subprocess
import sys
import urllib.request
import zipfile

import pytest

from support import HOST_DIR, ROOT, free_port, wait_for

# One route per blueprint; a module the wheel does not hold is not asked.
ONE_ROUTE_EACH = {
    "routes/git": "/api/git/status",
    "routes/run": "/api/run/processes",
    "routes/notebook": "/api/notebook/kernel/status",
    "routes/venv": "/api/compilers",
    "routes/host_console": "/api/health",
    "routes/mirel": "/api/mirel/status",
}


def run(cmd, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kw)
    assert done.returncode == 0, f"{cmd} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done


@pytest.fixture(scope="module")
def built_wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    env = dict(os.environ, QUILLON_CYTHON_BUILD="1")
    done = run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-v", "-w", str(out),
                str(HOST_DIR)], env=env, cwd=str(ROOT), timeout=1800)
    wheels = list(out.glob("quillon-*.whl"))
    assert len(wheels) == 1, (done.stdout + done.stderr)[-2000:]
    return wheels[0], done.stdout + done.stderr


def fresh_venv(path, *extra):
    run([sys.executable, "-m", "venv", str(path)], timeout=300)
    py = path / "bin" / "python"
    run([str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r", str(ROOT / "requirements.txt"),
         *extra], timeout=1200)
    return path


class Server:
    def __init__(self, command, home):
        self.port = free_port()
        workspace = home / "workspace"
        workspace.mkdir(parents=True, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLON_", "PYTHON"))}
        env.update(HOME=str(home), QUILLON_PORT=str(self.port), QUILLON_WORKSPACE=str(workspace),
                   GIT_CONFIG_GLOBAL=str(home / ".gitconfig"), GIT_CONFIG_SYSTEM=str(home / "gitconfig-system"))
        self.log = open(home / "server.out", "w+")
        self.proc = subprocess.Popen(command, cwd=str(home), env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")

    def ready(self):
        try:
            return self.get("/api/git/status")[0] == 200
        except OSError:
            return self.proc.poll() is None and False

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def test_compiled_wheel_serves_every_blueprint(built_wheel, tmp_path):
    wheel, build_output = built_wheel
    assert "[Cython] Summary:" in build_output and " 0 skipped" in build_output
    assert wheel.name.endswith("linux_x86_64.whl") or "-cp312-" in wheel.name  # a platform wheel
    names = zipfile.ZipFile(wheel).namelist()
    assert "scripts/git-credential-quillon.py" in names
    assert "static/index.html" in names
    assert not [n for n in names if n.endswith((".cc", ".h")) or n.startswith(("tests/", "build", "core/"))]
    modules = {n.split(".")[0] for n in names if n.endswith(".so")}
    built = {b.name for b in (ROOT / "bindings").iterdir() if b.is_dir() and b.name not in ("common", "wheelsmith")}
    assert {m.rsplit("/", 1)[-1] for m in modules} == built

    venv = fresh_venv(tmp_path / "venv")
    run([str(venv / "bin" / "pip"), "install", "-q", "--no-deps", str(wheel)], timeout=600)
    site = pathlib.Path(run([str(venv / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"])
                        .stdout.strip())
    assert (site / "scripts" / "git-credential-quillon.py").is_file()
    server = Server([str(venv / "bin" / "quillon-server")], tmp_path / "home")
    try:
        assert wait_for(server.ready, timeout=60), server.output()
        for module, route in ONE_ROUTE_EACH.items():
            if module in modules:
                status, _ = server.get(route)
                assert status == 200, (route, server.output())
    finally:
        server.stop()


def test_development_install_serves_in_place_modules(tmp_path):
    venv = fresh_venv(tmp_path / "venv")
    run([str(venv / "bin" / "pip"), "install", "-q", "--no-build-isolation", "--no-deps", "-e", str(HOST_DIR)],
        timeout=600)
    server = Server([str(venv / "bin" / "quillon")], tmp_path / "home")
    try:
        assert wait_for(server.ready, timeout=60), server.output()
        assert server.get("/api/run/processes")[0] == 200
    finally:
        server.stop()
