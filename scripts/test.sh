#!/usr/bin/env bash
# Runs every test of a built tree: the C++ core tests, then the route tests.
# Both run in parallel (QUILLON_TEST_JOBS at once, default: the number of
# cores): they spend most of their time waiting on children, servers and
# clocks. Arguments go to pytest (-n 0 runs it in one process).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
BUILD=${QUILLON_BUILD_DIR:-$PWD/build}
JOBS=${QUILLON_TEST_JOBS:-$(nproc)}

# The symbol index's core tests load the grammars from the venv's packages.
export QUILLON_GRAMMAR_SITE=${QUILLON_GRAMMAR_SITE:-$VENV/lib/python3.12/site-packages}
bash scripts/core-tests.sh "$BUILD/core_tests"
# pyproject.toml holds pytest's settings; with no path given it runs tests/
# (the package tests, which build and install the wheel, are make test-package).
"$VENV/bin/python" -m pytest -q -n "$JOBS" --dist worksteal --ignore=tests/packaging "$@"
