"""The build module's Python-visible contract, loaded in a child interpreter
the way setup.py loads it (a display option, so setup() runs no command)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tests.readme_text import wheel_command
from tests.support import HOST_DIR, ROOT



def load(env_mode=None, probe="", cwd=None):
    code = "\n".join([
        "import json, sys",
        f"sys.path.insert(0, {str(HOST_DIR)!r})",
        'sys.argv = ["setup.py", "--name"]',
        "import wheelsmith as w",
        "out = {}",
        textwrap.dedent(probe),
        'print("RESULT " + json.dumps(out))',
    ])
    env = {k: v for k, v in os.environ.items() if k != "QUILLON_CYTHON_BUILD"}
    if env_mode is not None:
        env["QUILLON_CYTHON_BUILD"] = env_mode
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd or str(HOST_DIR), env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "quillon"  # what setup() printed for --name
    return json.loads(next(line for line in lines if line.startswith("RESULT "))[7:])


def test_settings_and_predicates():
    out = load(probe=textwrap.dedent("""
        out["version"] = w.__version__
        out["m"] = w._m.group(1)
        out["mode"] = w.COMPILE_WITH_CYTHON
        out["dirs"] = [w._should_exclude_dir(n) for n in (".github", "x.egg-info", "tests", "routes")]
        out["files"] = [w._should_exclude_file(n) for n in ("setup.py", "wheelsmith.py", "utils.py")]
        out["keep"] = [w._should_keep_as_py(p) for p in ("routes/__init__.py", "scripts/git-credential-quillon.py",
                                                         "a/scripts/t.py", "run_server.py", "routes/chat.py")]
        out["cmd"] = sorted(w.cmdclass)
        out["ext"] = w.ext_modules
        out["excl"] = w._exclude_pkg_data
        out["pkgdata"] = w._package_data
        out["doc"] = w.__doc__.splitlines()[0]
        w.EXCLUDE_DIRS.add("routes")
        out["changed"] = w._should_exclude_dir("routes")
        errors = []
        for call in (lambda: w._should_exclude_dir(None), lambda: w._should_keep_as_py(b"x"),
                     lambda: w._should_exclude_file(), lambda: w._should_exclude_dir(name="a", other=1)):
            try:
                call()
            except TypeError as e:
                errors.append(str(e).split(":")[0])
        out["errors"] = errors
    """))
    assert out["version"] == out["m"] == "2.0.0"  # the server's version (/api/server/status)
    assert out["mode"] is False
    assert out["dirs"] == [True, True, True, False]
    assert out["files"] == [True, True, False]
    assert out["keep"] == [True, True, True, True, False]
    assert out["cmd"] == ["build_py"]  # static/ ships in both modes
    assert out["ext"] == [] and out["excl"] == {}
    assert out["pkgdata"] == {"routes": ["*.txt"], "scripts": ["*.py"]}
    assert out["doc"] == "setup.py - Quillon package configuration"
    assert out["changed"] is True  # settings are read at each use
    assert out["errors"][0] == "name must be str, not NoneType"
    assert out["errors"][1] == "rel_path must be str, not bytes"
    assert len(out["errors"]) == 4


@pytest.mark.parametrize("value", ["0", "true", "yes", " 1"])
def test_only_exactly_one_selects_the_compiled_mode(value):
    assert load(env_mode=value, probe='out["mode"] = w.COMPILE_WITH_CYTHON')["mode"] is False


def run_script(args, cwd=None):
    """setup.py (the build module) run with `args` in a child, as pip runs it."""
    env = {k: v for k, v in os.environ.items() if k != "QUILLON_CYTHON_BUILD"}
    return subprocess.run([sys.executable, str(HOST_DIR / "setup.py"), *args], cwd=cwd or str(HOST_DIR), env=env,
                          capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


BANNER = "SOURCE BUILD - this package carries NO compiled modules"


@pytest.mark.parametrize("args, warned", [
    (["--name", "bdist_wheel"], True),
    (["--name", "sdist"], True),
    (["--name", "install"], True),
    (["--name"], False),
    (["--name", "editable_wheel"], False),  # the development install uses the modules in place
    (["--name", "egg_info"], False),
])
def test_a_source_build_of_a_distribution_says_it_holds_no_modules(args, warned):
    done = run_script(args)
    assert done.returncode == 0, done.stderr
    assert (BANNER in done.stderr) is warned
    if warned:
        assert wheel_command() in done.stderr  # the README's


def test_requirements_are_what_the_server_imports_with_the_tested_grammars(tmp_path):
    done = run_script(["egg_info", "--egg-base", str(tmp_path)])
    assert done.returncode == 0, done.stderr
    requires = (tmp_path / "quillon.egg-info" / "requires.txt").read_text().split()
    pinned = [line for line in (ROOT / "requirements.txt").read_text().splitlines()
              if line.startswith("tree-sitter-")]
    assert requires[:3] == ["Flask<4,>=3.0.0", "qrcode>=8.0", "Pillow>=10.0"]
    assert sorted(requires[3:]) == sorted(pinned) and len(pinned) == 4


def test_metadata_holds_the_readme_first_paragraph_and_the_license_and_the_build_warns_of_nothing(tmp_path):
    # As pip runs it: in host/, where the package's own README.md is.
    done = run_script(["egg_info", "--egg-base", str(tmp_path)])
    assert done.returncode == 0, done.stderr
    assert "warning" not in (done.stdout + done.stderr).lower(), done.stdout + done.stderr
    headers, _, description = (tmp_path / "quillon.egg-info" / "PKG-INFO").read_text().partition("\n\n")
    first_paragraph = (ROOT / "README.md").read_text(encoding="utf-8").split("\n\n")[1]
    assert description.strip() == first_paragraph
    assert "License-Expression: Apache-2.0" in headers.splitlines()
    assert not [line for line in headers.splitlines() if line.startswith("Classifier: License ::")]


def test_metadata_states_cpython_3_12_on_linux(tmp_path):
    done = run_script(["egg_info", "--egg-base", str(tmp_path)])
    assert done.returncode == 0, done.stderr
    headers = (tmp_path / "quillon.egg-info" / "PKG-INFO").read_text().partition("\n\n")[0].splitlines()
    assert "Requires-Python: ==3.12.*" in headers
    classifiers = [line.split(": ", 1)[1] for line in headers if line.startswith("Classifier: ")]
    assert "Operating System :: POSIX :: Linux" in classifiers
    assert "Programming Language :: Python :: Implementation :: CPython" in classifiers
    assert [c for c in classifiers if c.startswith("Programming Language :: Python :: 3.")] == [
        "Programming Language :: Python :: 3.12"]
    assert "Operating System :: OS Independent" not in classifiers
