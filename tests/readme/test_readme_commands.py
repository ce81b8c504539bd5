"""The README's commands as a new user types them: taken from the README's
own text (so they cannot drift from what is tested), run as written against
a real server child on a new workspace, and checked against the places
that repeat them. The wheel command itself runs in tests/packaging."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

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


def module_table():
    """The module table's rows: {column: [the names in backticks]}."""
    lines = README[README.index("| module | kind |"):].splitlines()
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    rows = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append({column: re.findall(r"`([^`]+)`", cell) for column, cell in zip(header, cells)})
    return rows


def test_module_table_matches_the_tree():
    rows = module_table()
    listed = {column: [name for row in rows for name in row[column]] for column in rows[0]}
    suites = {str(p.parent.relative_to(ROOT)) for p in (ROOT / "tests").glob("*/test_*.py")}
    fuzz_targets = [p.name[:-len("_fuzz.cc")] for p in ROOT.glob("core/*/*_fuzz.cc")]
    expected = {
        "`bindings/`": [p.name for p in (ROOT / "bindings").iterdir() if p.is_dir()],
        "`core/`": [p.name for p in (ROOT / "core").iterdir() if p.is_dir() and p.name != "testing"],
        "tests": suites,
        "fuzz targets": fuzz_targets,
        "bench": [p.name for p in (ROOT / "bench").glob("*.py")],
    }
    for column, names in expected.items():
        assert sorted(listed[column]) == sorted(names), column  # each once, none missing, none extra
    built = {p.name.split(".")[0] for p in (ROOT / "bindings").iterdir() if (p / "module.cc").is_file()}
    assert {name.rsplit(".", 1)[-1] for name in listed["module"]} == built


def test_each_module_readme_has_its_line_and_every_link_is_there():
    for readme in sorted((ROOT / "bindings").glob("*/README.md")):
        path = readme.relative_to(ROOT)
        assert len([line for line in README.splitlines() if line.startswith("- ") and f"]({path})" in line]) == 1, path
    for target in re.findall(r"\]\(([^)#]+)\)", README):
        assert (ROOT / target).exists(), target


def test_one_module_command_runs_its_route_and_core_tests():
    command = indented_commands("make test-quick")
    assert command == ["make test-quick TESTS=tests/git CORE=git,github"], command
    dry = subprocess.run(["make", "-n", *command[0].split()[1:]], cwd=str(ROOT), capture_output=True, text=True,
                         timeout=60)
    assert "bash scripts/test.sh --core git,github tests/git\n" in dry.stdout, dry.stdout + dry.stderr
    if not (ROOT / "build" / "core_tests").is_file():
        pytest.skip("no core tests built in build/")
    # The selection the same script makes, on small folders: every test of
    # both core folders (plain and fixture tests), and one test that needs
    # no module (a sanitizer run's modules need its own interpreter).
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLON_HOST_DIR", "PYTHONPATH", "LD_PRELOAD")}
    env.update(QUILLON_TEST_JOBS="2", QUILLON_VENV=str(pathlib.Path(sys.executable).parent.parent))
    done = subprocess.run(["bash", "scripts/test.sh", "--core", "trim,venv",
                           "tests/test_layout.py::test_every_folder_with_python_files_is_a_package"],
                          cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "1 passed" in done.stdout
    defined = sum(len(re.findall(r"^TEST(?:_F)?\(", p.read_text(), re.M))
                  for folder in ("trim", "venv") for p in (ROOT / "core" / folder).glob("*_test.cc"))
    assert f"core tests: {defined} passed in 2 shards, 0 shards failed" in done.stdout, done.stdout
    wrong = subprocess.run(["bash", "scripts/test.sh", "--core", "nowhere"], cwd=str(ROOT), env=env,
                           capture_output=True, text=True, timeout=60)
    assert (wrong.returncode, wrong.stderr) == (2, "test.sh: core/nowhere/ holds no core tests\n")


def test_setup_script_and_pyproject_point_at_what_is_there():
    setup_doc = (HOST_DIR / "setup.py").read_text(encoding="utf-8").split('"""')[1]
    commands = [line.split("#")[0].strip() for line in setup_doc.splitlines() if line.startswith("    ")]
    wheelsmith_readme = (ROOT / "bindings" / "wheelsmith" / "README.md").read_text(encoding="utf-8")
    documented = {line.split("#")[0].strip() for line in wheelsmith_readme.splitlines() if line.startswith("    ")}
    assert len(commands) == 2 and set(commands) <= documented, commands  # what the package tests run
    assert "bindings/wheelsmith/README.md" in setup_doc
    headings = set(re.findall(r"^## (.+)$", README, re.M))
    sections = re.findall(r"README's \"([^\"]+)\" section", (ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    assert sections and set(sections) <= headings, sections


def test_every_file_the_server_reads_back_names_a_test_that_is_there():
    notes = (ROOT / "bindings" / "common" / "README.md").read_text(encoding="utf-8")
    lines = notes[notes.index("| file | written by |"):].splitlines()
    rows = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        rows.append(line)
    assert len(rows) >= 7
    for row in rows:
        test = re.findall(r"`([^`]+)`", row.strip("|").split("|")[-1])
        assert len(test) == 1 and (ROOT / test[0]).is_file(), row


def heading_anchor(heading):
    """The anchor a Markdown viewer gives a heading: lower case, spaces to
    hyphens, other punctuation dropped."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_every_link_into_a_note_finds_its_section():
    # The README is a map: what it moved out is behind these links.
    links = re.findall(r"\]\(([^)#]+)#([^)]+)\)", README)
    assert {path for path, _ in links} >= {"bindings/git/README.md", "scripts/README.md",
                                          "bindings/common/README.md", "host/NOTES.md"}
    for path, anchor in links:
        text = (ROOT / path).read_text(encoding="utf-8")
        anchors = {heading_anchor(h) for h in re.findall(r"^#+ (.+)$", text, re.M)}
        assert anchor in anchors, (path, anchor)
    for note in ("host/NOTES.md", "scripts/README.md"):
        assert f"]({note})" in README, note
        for target in re.findall(r"\]\(([^)#]+)[)#]", (ROOT / note).read_text(encoding="utf-8")):
            assert (ROOT / note).parent.joinpath(target).resolve().exists(), (note, target)


def test_the_readme_stays_a_map():
    assert len(README.splitlines()) <= 300
    # A count the next change makes false (build steps, tests) is not stated.
    assert not re.search(r"\b\d[\d,]* (build steps|tests|test files)\b", README)
