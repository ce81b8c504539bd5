"""The README's commands as a new user types them: taken from the README's
own text (so they cannot drift from what is tested), run as written against
a real server child on a new workspace, and checked against the places
that repeat them. The wheel command itself runs in tests/packaging."""
import json
import os
import re
import shutil
import subprocess
import pytest

import quillon_server
from tests.readme_text import README, indented_commands, wheel_command
from tests.support import HOST_DIR, ROOT, HostProcess

def test_the_wheel_command_is_the_same_wherever_it_stands():
    command = wheel_command()
    assert command.endswith(" ./host"), command  # a folder; a bare `host` is a package name to pip
    setup_doc = (HOST_DIR / "setup.py").read_text(encoding="utf-8")
    assert any(line.strip() == command for line in setup_doc.splitlines())
    wheelsmith_readme = (ROOT / "bindings" / "wheelsmith" / "README.md").read_text(encoding="utf-8")
    assert any(line.strip() == command for line in wheelsmith_readme.splitlines())
    assert command in quillon_server.BUILD_HINT


def test_curl_examples_work_on_a_new_workspace(tmp_path):
    """The server as `make run` starts it (default workspace, created on the
    first start), on a free port instead of 12345."""
    commands = indented_commands("curl")
    assert len(commands) >= 3
    home = tmp_path / "home"
    home.mkdir()
    shutil.copyfile(os.environ["GIT_CONFIG_GLOBAL"], home / ".gitconfig")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    env.update(HOME=str(home), GIT_CONFIG_GLOBAL=str(home / ".gitconfig"))
    server = HostProcess(env, home)
    try:
        for command in commands:
            assert "127.0.0.1:12345" in command
            done = subprocess.run(["bash", "-c", command.replace("127.0.0.1:12345", f"127.0.0.1:{server.port}")],
                                  cwd=str(home), env=env, capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, (command, done.stderr)
            reply = json.loads(done.stdout)
            assert isinstance(reply, dict) and "error" not in reply, (command, reply)
        assert (home / "quillon-workspace" / "demo" / ".git").is_dir()
    finally:
        server.stop()


def test_make_targets_named_exist():
    makefile = (ROOT / "Makefile").read_text(encoding="utf-8")
    targets = set(re.findall(r"^([a-z][a-z-]*)\s*:", makefile, re.M))
    named = set(re.findall(r"`make ([a-z][a-z-]*)`", README)) | set(re.findall(r"^    make ([a-z-]+)", README, re.M))
    assert named and named <= targets, named - targets


def test_every_environment_variable_read_is_listed():
    sources = list((ROOT / "scripts").glob("*.sh")) + [ROOT / "Makefile"] + list(HOST_DIR.glob("*.py"))
    read = set()
    for path in sources:
        text = path.read_text(encoding="utf-8")
        read |= set(re.findall(r"\$\{?(QUILLON_[A-Z_]+)", text))  # shell and make
        read |= set(re.findall(r"environ(?:\.get\(|\[)\"(QUILLON_[A-Z_]+)\"", text))  # Python
    listed = set()
    for row in re.findall(r"^\| (`QUILLON_[^|]+)\|", README, re.M):
        listed |= set(re.findall(r"`(QUILLON_[A-Z_]+)`", row))
    assert read - {"QUILLON_VERSION"} <= listed, sorted(read - listed)


def test_every_configuration_key_is_listed():
    listed = set(re.findall(r"^\| `([a-z_]+)` \|", README, re.M))
    for key in ("workspace", "project", "github_token", "github_auth_method", "venv_path", "project_type",
                "mirel_server_url"):
        assert key in listed, key


@pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("dpkg") is None,
                    reason="needs readelf and dpkg")
def test_system_libraries_the_modules_need_are_listed():
    # The normal build's modules (a sanitizer run's copy links its runtimes too).
    host = ROOT / "host"
    modules = list(host.glob("*.so")) + list((host / "routes").glob("*.so"))
    if not modules:
        pytest.skip("no module built in place")
    needed = set()
    for module in modules:
        dynamic = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True).stdout
        needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    packages = set()
    for library in needed:
        owner = subprocess.run(["dpkg", "-S", f"*/{library}"], capture_output=True, text=True).stdout
        names = [line.split(":", 1)[0] for line in owner.splitlines() if line.split(":")[1:2] == [arch]]
        assert names, (library, owner)
        packages.add(names[0])
    packages.discard("libc6")  # the C library, on every system that runs Python
    section = README[README.index("## The package"):]
    missing = [p for p in sorted(packages) if f"`{p}`" not in section]
    assert not missing, missing
