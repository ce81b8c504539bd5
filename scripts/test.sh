#!/usr/bin/env bash
# Runs every test of a built tree: the C++ core tests, then the route tests.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
BUILD=${QUILLON_BUILD_DIR:-$PWD/build}

"$BUILD/core_tests" --gtest_brief=1
"$VENV/bin/python" -m pytest -q -p no:cacheprovider --ignore=tests/packaging tests "$@"
