"""The build commands a user meets first: the CMake build that `make setup`
configures prints no warning, and `make clean` removes what the builds and
the package commands wrote, and nothing else."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from tests.support import ROOT


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_a_fresh_cmake_configure_prints_no_warning(tmp_path):
    python = pathlib.Path(sys.executable).parent / "python"  # not a sanitizer run's wrapper
    pybind11_dir = subprocess.run([str(python), "-m", "pybind11", "--cmakedir"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    done = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), *generator,
                           f"-DPython_EXECUTABLE={python}", f"-Dpybind11_DIR={pybind11_dir}"],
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
