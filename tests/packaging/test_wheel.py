"""The distributable package as the README builds and installs it: the
README's wheel command, run as written in a fresh copy of the checkout,
builds every C++ module; `pip install` of the wheel into a fresh venv pulls
what the server imports (`pip check` clean, the symbol index reads its
grammars) and its `quillon-server` serves every blueprint. A source-mode
wheel says it holds no module, and its server refuses to start. The
development install serves through `quillon`. Slow by nature (a full module
build and several venvs): `make test-package` runs it, apart from the route
tests."""
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import urllib.request
import zipfile

import pytest

from tests.readme_text import wheel_command
from tests.support import HOST_DIR, ROOT, free_port, wait_for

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


def fresh_clone(dest):
    """The checkout's files as a clone of it would hold them (tracked and
    new files, as they are now; nothing ignored such as builds or the venv)."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=str(ROOT)).stdout
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if not source.exists() and not source.is_symlink():
            continue  # deleted in the work tree
        target = dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    return dest


def activated(venv, env=None):
    """The environment of a shell in which `venv` is active."""
    env = dict(env or os.environ)
    env.pop("PYTHONHOME", None)
    env.update(VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{env.get('PATH', '')}")
    return env


PROJECT_VENV = pathlib.Path(sys.executable).parent.parent


# The clone's folder name holds what a shell would take apart or run: the
# build must pass every path whole and run nothing of it (a backtick
# command would leave its file behind). No double quote: CMake itself
# cannot configure below one.
CHECKOUT_NAME = "q 'a`touch ran-from-path`$HOME"
RAN_FROM_PATH = "ran-from-path"


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """A fresh clone with the build module that `make setup` builds there
    first (the project's CMake build made it)."""
    dest = fresh_clone(tmp_path_factory.mktemp("clone") / CHECKOUT_NAME)
    for built in HOST_DIR.glob("wheelsmith*.so"):
        shutil.copy2(built, dest / "host" / built.name)
    return dest


@pytest.fixture(scope="module")
def built_wheel(clone):
    """The README's wheel command, as written, from the clone's root, with
    the clone's own venv active (as `make setup` makes it). Its module build
    finds the objects of the project's build in ccache: the same compile
    commands, paths below each checkout (the venv's headers too) hashed
    relative to it."""
    venv = fresh_venv(clone / ".venv")
    # A parallel level the build ignores (cmake --build would reject it) is
    # kept from the per-module builds: the wheel builds all the same.
    env = dict(activated(venv), CMAKE_BUILD_PARALLEL_LEVEL="abc")
    done = run(["bash", "-c", wheel_command()], env=env, cwd=str(clone), timeout=2400)
    wheels = list((clone / "dist").glob("quillon-*.whl"))
    assert len(wheels) == 1, (done.stdout + done.stderr)[-2000:]
    assert [str(p) for p in clone.parent.rglob(RAN_FROM_PATH)] == []
    return wheels[0]


def elf_sections(data):
    """The section names of an ELF64 little-endian file's bytes."""
    assert data[:6] == b"\x7fELF\x02\x01", data[:6]
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strings_at = headers[shstrndx][4]
    return {data[strings_at + name:data.index(b"\0", strings_at + name)].decode() for name, *_ in headers}


def fresh_venv(path, requirements=True):
    run([sys.executable, "-m", "venv", str(path)], timeout=300)
    if requirements:
        run([str(path / "bin" / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check", "-r",
             str(ROOT / "requirements.txt")], timeout=1200)
    return path


def venv_python(venv, code):
    return run([str(venv / "bin" / "python"), "-c", code], cwd=str(venv), timeout=120).stdout


# One definition per language of the symbol index: an installed index whose
# grammars the runtime cannot read finds none.
SYMBOL_PROBE = """
import json
import routes.symbol_atlas as atlas
found = {}
for name, source in (("a.py", b"def f():\\n    pass\\n"), ("a.js", b"function f() {}\\n"),
                     ("a.ts", b"function f(): void {}\\n"), ("a.go", b"package a\\nfunc f() {}\\n")):
    found[name] = [d["name"] for d in atlas.extract_definitions(name, source)]
print(json.dumps(found))
"""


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


def test_compiled_wheel_installs_with_what_it_needs_and_serves(built_wheel, tmp_path):
    wheel = built_wheel
    assert wheel.name.endswith("linux_x86_64.whl") and "-cp312-" in wheel.name  # a platform wheel
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    assert "scripts/git-credential-quillon.py" in names
    assert "static/index.html" in names
    assert not [n for n in names if n.endswith((".cc", ".h")) or n.startswith(("tests/", "build", "core/"))]
    modules = {n.split(".")[0] for n in names if n.endswith(".so")}
    for name in names:  # built like the tested modules, shipped stripped
        if name.endswith(".so"):
            sections = elf_sections(archive.read(name))
            assert ".text" in sections and not {".debug_info", ".symtab"} & sections, (name, sections)
    built = {b.name for b in (ROOT / "bindings").iterdir() if b.is_dir() and b.name not in ("common", "wheelsmith")}
    assert {m.rsplit("/", 1)[-1] for m in modules} == built
    metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    headers, _, description = metadata.partition("\n\n")
    assert description.strip() == (ROOT / "README.md").read_text(encoding="utf-8").split("\n\n")[1]
    assert "License-Expression: Apache-2.0" in headers.splitlines()
    requires = sorted(line.split(": ", 1)[1] for line in metadata.splitlines() if line.startswith("Requires-Dist: "))
    pins = {line.split("==")[0].lower(): line.strip() for line in (ROOT / "requirements.txt").read_text().splitlines()
            if line.lower().startswith("tree-sitter-")}
    for grammar, pin in pins.items():  # the versions the modules are tested with
        assert any(r.lower() == pin.lower() for r in requires), (pin, requires)

    venv = fresh_venv(tmp_path / "venv", requirements=False)
    run([str(venv / "bin" / "pip"), "install", "-q", str(wheel)], timeout=1200)
    assert run([str(venv / "bin" / "pip"), "check"], timeout=120).stdout.strip() == "No broken requirements found."
    site = pathlib.Path(venv_python(venv, "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
    assert (site / "scripts" / "git-credential-quillon.py").is_file()
    assert json.loads(venv_python(venv, SYMBOL_PROBE)) == {"a.py": ["f"], "a.js": ["f"], "a.ts": ["f"], "a.go": ["f"]}
    venv_python(venv, "import qrcode, PIL.Image, qrcode.image.pil")  # the QR route's packages
    assert_options_touch_nothing(venv, tmp_path / "options-home")
    server = Server([str(venv / "bin" / "quillon-server")], tmp_path / "home")
    try:
        assert wait_for(server.ready, timeout=60), server.output()
        for module, route in ONE_ROUTE_EACH.items():
            if module in modules:
                status, _ = server.get(route)
                assert status == 200, (route, server.output())
    finally:
        server.stop()
    for command in ("quillon", "quillon-server"):
        for closed in ((1,), (1, 2)):
            assert_serves_json_with_descriptors_closed(venv / "bin" / command, closed,
                                                       tmp_path / f"closed-{command}-{len(closed)}")


def assert_serves_json_with_descriptors_closed(command, closed, home):
    """The installed command started as `command >&-` (and `2>&-`) answers
    a route that writes JSON, and its closed descriptors are /dev/null."""
    workspace = home / "workspace"
    workspace.mkdir(parents=True)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLON_", "PYTHON"))}
    env.update(HOME=str(home), QUILLON_PORT=str(port), QUILLON_WORKSPACE=str(workspace),
               GIT_CONFIG_GLOBAL=str(home / ".gitconfig"), GIT_CONFIG_SYSTEM=str(home / "gitconfig-system"))

    def close_them():
        for fd in closed:
            os.close(fd)

    proc = subprocess.Popen([str(command)], cwd=str(home), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=close_them,
                            start_new_session=True)
    try:
        log = home / ".quillon" / "server.log"
        assert wait_for(lambda: log.exists() and "Quillon server ready" in log.read_text(), timeout=60)
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/git/init", data=b'{"path": "demo"}',
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=30) as reply:
            assert (reply.status, reply.headers["Content-Type"]) == (200, "application/json")
            assert json.loads(reply.read())["ok"] is True
        assert {fd: os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in closed} == {fd: "/dev/null" for fd in closed}
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


LOADS = """
import ctypes, os, sys
getattr(ctypes.CDLL(sys.argv[1], mode=os.RTLD_NOW | os.RTLD_LOCAL), "PyInit_" + sys.argv[2])
"""


def test_after_a_link_cut_short_the_wheel_ships_only_loadable_modules(clone, built_wheel, tmp_path):
    """A module's link killed by a file-size limit, and another module left
    as bytes of no ELF dated after its inputs (a link cut short by an older
    build): the README's wheel command again links both, and every module of
    the wheel loads."""
    import resource

    env = activated(clone / ".venv")
    routes = clone / "build-wheel" / "modules" / "routes"
    next(routes.glob("history_trim.*.so")).unlink()

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

    # The clone venv's cmake program itself (the one the wheel build ran):
    # its `cmake` command is pip's launcher, which cannot start below the
    # clone's path.
    cmake = os.path.join(venv_python(clone / ".venv", "import cmake; print(cmake.CMAKE_BIN_DIR)").strip(), "cmake")
    cut = subprocess.run([cmake, "--build", str(clone / "build-wheel"),
                          "--target", "history_trim"],
                         env=env, capture_output=True, text=True, preexec_fn=limited, timeout=600)
    assert cut.returncode != 0, cut.stdout
    stale = next(routes.glob("git.*.so"))
    stale.write_bytes(b"\0" * 4096)

    done = run(["bash", "-c", wheel_command()], env=env, cwd=str(clone), timeout=2400)
    assert "Successfully built quillon" in done.stdout + done.stderr
    archive = zipfile.ZipFile(built_wheel)
    shipped = [n for n in archive.namelist() if n.endswith(".so")]
    assert {n.rsplit("/", 1)[-1].split(".")[0] for n in shipped} >= {"git", "history_trim"}
    for name in shipped:
        path = tmp_path / name.replace("/", "_")
        path.write_bytes(archive.read(name))
        loaded = subprocess.run([sys.executable, "-c", LOADS, str(path), name.rsplit("/", 1)[-1].split(".")[0]],
                                capture_output=True, text=True, timeout=60)
        assert loaded.returncode == 0, (name, loaded.stderr)


def assert_options_touch_nothing(venv, home):
    """Both commands' --version and --help print and end, an unknown option
    ends with the usage and status 2; nothing is written in HOME."""
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLON_", "PYTHON"))}
    env.update(HOME=str(home), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    version = metadata_version(venv)
    for command in ("quillon", "quillon-server"):
        for option, status in (("--version", 0), ("--help", 0), ("--serve", 2)):
            done = subprocess.run([str(venv / "bin" / command), option], env=env, cwd=str(home),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            assert done.returncode == status, (command, option, done.stdout, done.stderr)
            if option == "--version":
                assert done.stdout == f"{command} {version}\n"
            elif option == "--serve":
                assert done.stderr.endswith(f"{command}: error: unrecognized arguments: --serve\n"), done.stderr
    assert list(home.iterdir()) == []


def metadata_version(venv):
    return venv_python(venv, "import importlib.metadata as m; print(m.version('quillon'))").strip()


def test_source_wheel_says_it_has_no_modules_and_its_server_refuses_to_start(clone, tmp_path):
    out = tmp_path / "dist"
    env = activated(PROJECT_VENV)
    env.pop("QUILLON_CYTHON_BUILD", None)
    done = run(["bash", "-c", f"pip wheel -v --no-build-isolation --no-deps -w {out} ./host"], env=env,
               cwd=str(clone), timeout=600)
    assert "SOURCE BUILD - this package carries NO compiled modules" in done.stdout + done.stderr
    wheel, = out.glob("quillon-*.whl")
    assert not [n for n in zipfile.ZipFile(wheel).namelist() if n.endswith(".so")]
    venv = fresh_venv(tmp_path / "venv")
    run([str(venv / "bin" / "pip"), "install", "-q", "--no-deps", str(wheel)], timeout=600)
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLON_", "PYTHON"))}
    env.update(HOME=str(home), QUILLON_PORT=str(free_port()), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    started = subprocess.run([str(venv / "bin" / "quillon-server")], env=env, cwd=str(home),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert started.returncode == 1, started.stdout + started.stderr
    assert "[host] cannot start: none of the feature modules could be imported" in started.stdout
    assert wheel_command() in started.stdout


def test_development_install_serves_in_place_modules(tmp_path):
    """The development install as bindings/wheelsmith/README.md and
    host/setup.py give it, from the repository root."""
    venv = fresh_venv(tmp_path / "venv")
    readme = (ROOT / "bindings" / "wheelsmith" / "README.md").read_text(encoding="utf-8")
    command, = [line.strip() for line in readme.splitlines() if line.strip().startswith("pip install ") and " -e " in line]
    run(["bash", "-c", command], env=activated(venv), cwd=str(ROOT), timeout=600)
    assert (HOST_DIR / "pyproject.toml").is_file()
    assert venv_python(venv, "import quillon_server; print(quillon_server._version())").strip() == \
        metadata_version(venv)
    server = Server([str(venv / "bin" / "quillon")], tmp_path / "home")
    try:
        assert wait_for(server.ready, timeout=60), server.output()
        assert server.get("/api/run/processes")[0] == 200
    finally:
        server.stop()
