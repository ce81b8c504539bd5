"""The build commands a user meets first: the CMake build that `make setup`
configures prints no warning, and `make clean` removes what the builds and
the package commands wrote, and nothing else."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from tests.support import ROOT


def pybind11_dir(python):
    """pybind11's CMake folder as scripts/setup.sh asks for it."""
    code = re.search(r"^PYBIND11_DIR_CODE='([^']*)'$", (ROOT / "scripts" / "setup.sh").read_text(), re.M)
    assert code, "scripts/setup.sh names no PYBIND11_DIR_CODE"
    return subprocess.run([str(python), "-c", code.group(1)], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_pybind11s_folder_is_found_through_a_path_with_an_apostrophe(tmp_path):
    # A checkout (and so its venv) under "it's": the folder comes back as a
    # path, not quoted for a shell.
    venv = pathlib.Path(sys.prefix)
    (tmp_path / "it's").symlink_to(venv, target_is_directory=True)
    found = pybind11_dir(tmp_path / "it's" / "bin" / "python")
    assert "'" in found and pathlib.Path(found, "pybind11Config.cmake").is_file(), found


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_a_fresh_cmake_configure_prints_no_warning(tmp_path):
    python = pathlib.Path(sys.executable).parent / "python"  # not a sanitizer run's wrapper
    cmake_dir = pybind11_dir(python)
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), *generator,
                           f"-DPython_EXECUTABLE={python}", f"-Dpybind11_DIR={cmake_dir}"],
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" and "Warning" not in done.stdout, done.stderr + done.stdout


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_clean_removes_every_build_output_and_keeps_the_sources(tmp_path):
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    made = ["build/x.o", "build-asan/x.o", "build-wheel/x.o", ".venv/bin/python", "host/routes/git.so",
            "host/wheelsmith.so", "dist/quillon-0.1.0.whl", "host/build/lib/utils.py", "host/dist/quillon-0.1.0.whl",
            "host/quillon.egg-info/PKG-INFO"]
    kept = ["README.md", "host/utils.py", "host/routes/chat.py", "host/README.md", "core/base/x.cc"]
    for name in made + kept:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLON_", "VENV", "MAKE"))}
    done = subprocess.run(["make", "clean"], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert left == sorted(kept + ["Makefile"])
    for folder in ("build", "build-asan", "build-wheel", ".venv", "dist", "host/build", "host/dist",
                   "host/quillon.egg-info"):
        assert not (tmp_path / folder).exists(), folder


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None, reason="needs cmake and ninja")
def test_make_run_builds_the_modules_and_no_test_suite(tmp_path):
    assert "\tbash scripts/setup.sh --server\n" in (ROOT / "Makefile").read_text()
    python = pathlib.Path(sys.executable).parent / "python"
    cmake_dir = pybind11_dir(python)
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", f"-DPython_EXECUTABLE={python}",
                    f"-Dpybind11_DIR={cmake_dir}", f"-DQUILLON_HOST_DIR={tmp_path / 'host'}"],
                   capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL, check=True)
    planned = subprocess.run(["ninja", "-C", str(build), "-t", "commands", "quillon_modules"], capture_output=True, text=True,
                             timeout=300, check=True).stdout
    assert "bindings/git/" in planned and "bindings/mirel_bridge/" in planned
    assert "core_tests" not in planned and "_test.cc" not in planned and "gtest" not in planned


WARNS = "int main() { int unused = 0; return 0; }\n"


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("werror", ["", "ON"])
def test_warnings_fail_the_compile_only_when_asked_and_an_allowed_one_is_compiled_again(tmp_path, werror):
    (tmp_path / "w.cc").write_text(WARNS)
    obj = tmp_path / "w.o"
    env = dict(os.environ, QUILLON_WERROR=werror)
    done = subprocess.run(["sh", str(ROOT / "scripts" / "allow-warnings.sh"), "g++", "-Wall", "-Werror", "-c",
                           str(tmp_path / "w.cc"), "-o", str(obj)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert "unused" in done.stderr
    if werror:
        assert done.returncode != 0 and not obj.exists()
    else:
        # Built, and dated so that the next build compiles it again.
        assert done.returncode == 0 and obj.stat().st_mtime < 2
