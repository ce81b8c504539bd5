"""A link cut short (a file-size limit here; the OOM killer or Ctrl-C do the
same) must not leave an output the next build takes as built, and a module
file that does not load is found before it is imported or shipped."""
import ctypes
import os
import resource
import shutil
import subprocess
import sys

import pytest

from tests.support import HOST_DIR, ROOT

VENV_BIN = os.path.dirname(sys.executable)
TOOLS_ENV = dict(os.environ, PATH=f"{VENV_BIN}{os.pathsep}{os.environ['PATH']}")
BIG_SOURCE = 'static char big[4 << 20] = {1};\nextern "C" int PyInit_m() { return big[7]; }\n'
MAIN = "int main() { return 0; }\n"


def _build(build, limit=None):
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(["cmake", "--build", str(build)], capture_output=True, text=True,
                          env=TOOLS_ENV, preexec_fn=limited if limit else None, timeout=300)


# Ninja joins a rule's commands with "&&" in a shell; the Makefiles (the
# wheel build's generator where ninja is missing) run each command of a
# link script on its own, without a shell.
@pytest.mark.parametrize("generator", ["Ninja", "Unix Makefiles"])
@pytest.mark.parametrize("kind, output, source", [
    ("add_library(m MODULE m.cc)", "libm.so", BIG_SOURCE),
    ("add_library(m SHARED m.cc)", "libm.so", BIG_SOURCE),
    ("add_executable(m m.cc)", "m", BIG_SOURCE + MAIN),
    ("add_library(m STATIC m.cc)", "libm.a", BIG_SOURCE),
])
def test_a_link_killed_by_a_signal_is_linked_again(tmp_path, kind, output, source, generator):
    tool = "ninja" if generator == "Ninja" else "make"
    if shutil.which(tool, path=TOOLS_ENV["PATH"]) is None:
        pytest.skip(f"needs {tool}")
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
        f"include({ROOT / 'cmake' / 'atomic_link.cmake'})\n{kind}\n")
    (tmp_path / "m.cc").write_text(source)
    build = tmp_path / "b 1"  # a space in the path, as in "My Projects"
    subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(build), "-G", generator],
                   check=True, capture_output=True, env=TOOLS_ENV, timeout=300)
    assert _build(build).returncode == 0
    # Linked again (its output gone) under a 64 KiB file-size limit: the
    # linker dies of SIGXFSZ halfway through its 4 MiB output.
    (build / output).unlink()
    cut = _build(build, limit=64 << 10)
    assert cut.returncode != 0, cut.stdout
    assert not (build / output).exists()

    again = _build(build)
    assert again.returncode == 0 and "no work to do" not in again.stdout, again.stdout + again.stderr
    assert (build / output).read_bytes()[:4] in (b"\x7fELF", b"!<ar")
    assert (build / output).stat().st_size > 4 << 20
    if "MODULE" in kind:
        ctypes.CDLL(str(build / output)).PyInit_m()
    if "STATIC" in kind:
        members = subprocess.run(["ar", "t", str(build / output)], capture_output=True, text=True)
        assert members.stdout.split() == ["m.cc.o"]


def test_the_project_links_every_target_through_a_partial_file():
    rules = ROOT / "build" / "CMakeFiles" / "rules.ninja"
    if not rules.is_file():
        pytest.skip("no Ninja build in build/")
    links = [line for line in rules.read_text().splitlines()
             if line.startswith("  command = ") and "-o $TARGET_FILE" in line]
    archives = [line for line in rules.read_text().splitlines()
                if line.startswith("  command = ") and " qc $TARGET_FILE" in line]
    assert len(links) >= 3 and archives  # the modules, the core tests, the tools; the core
    for line in links:
        assert "-o $TARGET_FILE.partial " in line and "&& mv -f $TARGET_FILE.partial $TARGET_FILE" in line
    for line in archives:
        assert " qc $TARGET_FILE.partial " in line and "&& mv -f $TARGET_FILE.partial $TARGET_FILE" in line


def _check(*args):
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # A module cut mid-way kills its loader with SIGBUS or SIGSEGV, which
        # the check reads as "not loadable": under the sanitizer run that
        # signal is the check's to see, not the sanitizer's to report.
        env["ASAN_OPTIONS"] += ":handle_sigbus=0:handle_segv=0"
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "check_modules.py"), *args],
                          capture_output=True, text=True, timeout=120, env=env)


def test_check_modules_names_and_removes_what_does_not_load(tmp_path):
    (tmp_path / "routes").mkdir()
    good = next(HOST_DIR.glob("routes/history_trim.*.so"))
    shutil.copy2(good, tmp_path / "routes" / good.name)
    tag = good.name.split(".", 1)[1]
    cases = {
        tmp_path / "routes" / f"git.{tag}": b"\0" * 4096,                      # a link cut short
        tmp_path / "routes" / f"venv.{tag}": good.read_bytes()[:200000],      # cut mid-way
        tmp_path / f"mirel_bridge.{tag}": good.read_bytes(),                  # no PyInit_mirel_bridge
    }
    for path, data in cases.items():
        path.write_bytes(data)
    done = _check(str(tmp_path))
    assert done.returncode == 1
    named = sorted(line.split(": ", 1)[0] for line in done.stdout.splitlines())
    assert named == sorted(str(p) for p in cases)
    assert f"{tmp_path / 'routes' / f'git.{tag}'}: " in done.stdout
    assert "invalid ELF header" in done.stdout and "PyInit_mirel_bridge" in done.stdout
    assert "killed by SIGBUS" in done.stdout or "venv" in done.stdout
    assert all(p.exists() for p in cases)  # only named

    assert _check("--remove", str(tmp_path)).returncode == 1
    assert not any(p.exists() for p in cases) and (tmp_path / "routes" / good.name).exists()
    assert (_check(str(tmp_path)).returncode, _check(str(tmp_path)).stdout) == (0, "")


@pytest.mark.parametrize("options, checked", [
    ("QUILLON_SANITIZE:BOOL=OFF", True),
    ("QUILLON_SANITIZE:BOOL=0\nQUILLON_BUILD_MODULES:BOOL=ON", True),
    ("QUILLON_SANITIZE:BOOL=NOTFOUND", True),
    # The sanitizers' modules load only into a process started with their
    # runtime: however the option is spelled, as CMake's if() reads it.
    ("QUILLON_SANITIZE:BOOL=ON", False),
    ("QUILLON_SANITIZE:BOOL=1", False),
    ("QUILLON_SANITIZE:BOOL=TRUE", False),
    ("QUILLON_SANITIZE:STRING=on", False),
    # No modules made (the fuzzing build): the host folder's are another's.
    ("QUILLON_FUZZ:BOOL=ON", False),
    ("QUILLON_BUILD_MODULES:BOOL=OFF", False),
])
def test_check_modules_of_a_build_reads_its_options_as_cmake_does(tmp_path, options, checked):
    host = tmp_path / "host"
    (host / "routes").mkdir(parents=True)
    tag = next(HOST_DIR.glob("routes/history_trim.*.so")).name.split(".", 1)[1]
    cut = host / "routes" / f"git.{tag}"
    cut.write_bytes(b"\0" * 4096)
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(
        f"# This is the CMakeCache file.\n//Build with AddressSanitizer\n{options}\n"
        f"QUILLON_HOST_DIR:PATH={host}\n")
    done = _check("--remove", "--build", str(build))
    assert (done.returncode, cut.exists()) == ((1, False) if checked else (0, True)), done.stdout
    assert done.stdout == (f"{cut}: invalid ELF header\n" if checked else "")
