#!/usr/bin/env bash
# Runs every test of a built tree: the C++ core tests, then the route tests.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
BUILD=${QUILLON_BUILD_DIR:-$PWD/build}

# The symbol index's core tests load the grammars from the venv's packages.
export QUILLON_GRAMMAR_SITE=${QUILLON_GRAMMAR_SITE:-$VENV/lib/python3.12/site-packages}
"$BUILD/core_tests" --gtest_brief=1
# pyproject.toml holds pytest's settings; with no path given it runs tests/
# (the package tests, which build and install the wheel, are make test-package).
"$VENV/bin/python" -m pytest -q --ignore=tests/packaging "$@"
