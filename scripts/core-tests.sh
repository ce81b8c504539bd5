#!/usr/bin/env bash
# Runs a core_tests binary as several GoogleTest shards at once: the tests
# mostly wait on child processes and clocks, so the shards overlap well.
# Prints one summary line, and the whole output of every shard that failed.
#
#   scripts/core-tests.sh BINARY [GTEST_ARGUMENTS...]
#
# QUILLON_TEST_JOBS sets the number of shards (default: the number of cores).
set -euo pipefail
BINARY=$1
shift
SHARDS=${QUILLON_TEST_JOBS:-$(nproc)}
case "$SHARDS" in
  '' | *[!0-9]* | 0) echo "core-tests: QUILLON_TEST_JOBS must be a positive number" >&2; exit 2 ;;
esac

OUT=$(mktemp -d "${TMPDIR:-/tmp}/quillon-core-tests.XXXXXX")
trap 'rm -rf "$OUT"' EXIT
started=$(date +%s)
pids=()
for ((i = 0; i < SHARDS; i++)); do
  # A subshell that takes SIGINT and SIGQUIT back, which a script's
  # background command ignores (and the tests' children would inherit).
  (trap - INT QUIT; GTEST_TOTAL_SHARDS=$SHARDS GTEST_SHARD_INDEX=$i exec "$BINARY" --gtest_brief=1 "$@") \
    >"$OUT/$i" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < SHARDS; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "core tests: shard $((i + 1)) of $SHARDS failed:"
    cat "$OUT/$i"
  fi
done
# "[  PASSED  ] N tests." of each shard that passed.
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$OUT"/* | awk '{n += $1} END {print n + 0}')
echo "core tests: $passed passed in $SHARDS shards, $failed shards failed ($(($(date +%s) - started))s)"
[ "$failed" -eq 0 ]
