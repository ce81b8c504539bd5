#!/usr/bin/env bash
# Runs every test of a built tree: the C++ core tests, then the route tests.
# Both run in parallel (QUILLON_TEST_JOBS at once, default: the number of
# cores): they spend most of their time waiting on children, servers and
# clocks. Arguments go to pytest (-n 0 runs it in one process).
#
#   scripts/test.sh [--core FOLDER[,FOLDER...]] [PYTEST_ARGUMENTS...]
#
# --core git,github runs only the core tests of core/git/ and core/github/
# (the test suites their *_test.cc files define).
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
BUILD=${QUILLON_BUILD_DIR:-$PWD/build}
JOBS=${QUILLON_TEST_JOBS:-$(nproc)}

core_args=()
if [ "${1:-}" = --core ]; then
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    echo "test.sh: --core needs core folder names, such as --core git,github" >&2
    exit 2
  fi
  filter=""
  IFS=, read -ra folders <<<"$2"
  for folder in "${folders[@]}"; do
    tests=(core/"$folder"/*_test.cc)
    if [[ "$folder" == */* || ! -e "${tests[0]}" ]]; then
      echo "test.sh: core/$folder/ holds no core tests" >&2
      exit 2
    fi
    for suite in $(sed -n 's/^TEST\(_F\)\{0,1\}(\([A-Za-z0-9_]*\),.*/\2/p' "${tests[@]}" | sort -u); do
      filter+="${filter:+:}$suite.*"
    done
  done
  core_args=(--gtest_filter="$filter")
  shift 2
fi

# The git set-up of whoever runs the tests: every test and the code under
# test use a private HOME and git configuration, so a run leaves these as
# they were (a file's checksum, or that it is absent; a folder's presence).
# Only what the server would create or edit is watched, not what a real
# server of the same user may write meanwhile (its log).
real_home=${HOME:-/nonexistent}
watched=("$real_home/.gitconfig" "${XDG_CONFIG_HOME:-$real_home/.config}/git/config"
  "$real_home/.git-credentials" "$real_home/.quillon" "$real_home/.quillon/git-private"
  "$real_home/.quillon/git-credential-helper.previous" "$real_home/.quillon/git-credential-quillon.py"
  /etc/gitconfig ${GIT_CONFIG_GLOBAL:+"$GIT_CONFIG_GLOBAL"} ${GIT_CONFIG_SYSTEM:+"$GIT_CONFIG_SYSTEM"})
git_setup() {
  local path
  for path in "${watched[@]}"; do
    if [ -d "$path" ]; then
      echo "folder $path"
    elif [ -e "$path" ]; then
      echo "file $path $(cksum <"$path")"
    else
      echo "absent $path"
    fi
  done
}
setup_before=$(git_setup)
check_git_setup() {
  local after
  after=$(git_setup)
  if [ "$after" != "$setup_before" ]; then
    echo "test.sh: the run changed the real HOME's or the system's git set-up:" >&2
    diff <(echo "$setup_before") <(echo "$after") >&2 || true
    exit 1
  fi
}

# The symbol index's core tests load the grammars from the venv's packages.
export QUILLON_GRAMMAR_SITE=${QUILLON_GRAMMAR_SITE:-$VENV/lib/python3.12/site-packages}
status=0
bash scripts/core-tests.sh "$BUILD/core_tests" ${core_args[@]+"${core_args[@]}"} || status=$?
check_git_setup
[ "$status" -eq 0 ] || exit "$status"
# pyproject.toml holds pytest's settings; with no path given it runs tests/
# (the package tests, which build and install the wheel, are make test-package).
"$VENV/bin/python" -m pytest -q -n "$JOBS" --dist worksteal --ignore=tests/packaging "$@" || status=$?
check_git_setup
exit "$status"
