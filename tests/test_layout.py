"""The test tree's layout: every folder is a package and imports its helpers
by their full name, so any set of suites runs together in one pytest call."""
import ast
import importlib.util
import os
import subprocess
import sys

from tests.support import ROOT

TESTS = ROOT / "tests"


def _python_files():
    for folder, dirs, files in os.walk(TESTS):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(folder, name)


def _helper_names():
    """Module names of the helpers under tests/ (what a bare import of one
    would name)."""
    names = {"conftest"}
    for path in _python_files():
        stem = os.path.basename(path)[:-3]
        if stem != "__init__" and not stem.startswith("test_"):
            names.add(stem)
    return names


def _found_outside_tests(name):
    try:
        spec = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return False
    origin = spec.origin if spec else None
    return bool(origin) and not os.path.realpath(origin).startswith(str(TESTS) + os.sep)


def test_every_folder_with_python_files_is_a_package():
    # A folder without __init__.py would be put on sys.path itself, its
    # conftest.py and helpers imported under bare names that clash with
    # another suite's.
    folders = {os.path.dirname(path) for path in _python_files()}
    missing = sorted(os.path.relpath(f, ROOT) for f in folders if not os.path.isfile(os.path.join(f, "__init__.py")))
    assert missing == []


def test_no_file_imports_conftest_or_a_helper_by_its_bare_name():
    helpers = _helper_names()
    bare = []
    for path in _python_files():
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            else:
                continue
            for name in names:
                top = name.split(".")[0]
                if top in helpers and (top == "conftest" or not _found_outside_tests(top)):
                    bare.append(f"{os.path.relpath(path, ROOT)}:{node.lineno}: {name}")
    assert bare == []


def test_suites_collect_together_in_any_order():
    # pytest loads every named folder's conftest.py before it collects: the
    # suites in reverse order are the case that once broke.
    suites = sorted((os.path.relpath(f, ROOT) for f in {os.path.dirname(p) for p in _python_files()}
                     if any(n.startswith("test_") for n in os.listdir(f)) and f != str(TESTS)), reverse=True)
    assert "tests/venv" in suites and "tests/host_console" in suites
    done = subprocess.run([sys.executable, "-m", "pytest", "--collect-only", "-q", *suites], cwd=ROOT,
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert " error" not in done.stdout.splitlines()[-1], done.stdout[-4000:]
