#!/usr/bin/env bash
# Runs the package tests (tests/packaging) on a built tree: the README's
# wheel command in a fresh clone, the wheel and the development install in
# fresh venvs. Each test runs in a process of its own, side by side: they
# mostly wait on pip and on servers starting. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
"$VENV/bin/python" -m pytest -q -n 3 tests/packaging "$@"
