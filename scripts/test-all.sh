#!/usr/bin/env bash
# make test, once `make setup` has built the normal tree: the test stages
# side by side (their tests mostly wait on children, servers and clocks), the
# builds among them taking turns on every core. Each stage writes its output
# to build/test-logs/<stage>.log; this prints a line when a stage starts and,
# when it ends, its closing lines (the whole log when it failed). Fails when
# any stage fails, once all have ended.
#
#   scripts/test-all.sh [STAGE...]    (stages: fuzz sanitize package quick lint oldgit)
set -euo pipefail
cd "$(dirname "$0")/.."
LOGS=${QUILLON_BUILD_DIR:-$PWD/build}/test-logs
# The build of a stage holds this lock (scripts/setup.sh).
export QUILLON_BUILD_LOCK=$LOGS/build.lock

# The stages, each run in a subshell of its own.
# The fuzz targets build first, so their run (bound by time) goes on beside
# the sanitizer build.
stage_fuzz() {
  bash scripts/fuzz.sh --build-only
  touch "$LOGS/fuzz.built"
  bash scripts/fuzz.sh --no-build
}
# The sanitizer build (the longest) follows the fuzz targets' when both run,
# the fuzz run going on beside it.
stage_sanitize() {
  if [ -n "${FUZZ_PID:-}" ]; then
    while [ ! -e "$LOGS/fuzz.built" ] && kill -0 "$FUZZ_PID" 2>/dev/null; do sleep 1; done
  fi
  bash scripts/sanitize.sh
}
stage_package() { bash scripts/package.sh; }
stage_quick() { bash scripts/test.sh; }
# clang-tidy is the other big consumer of CPU and is bound by work, not
# time: below the builds so the sanitizer build, the longest path, goes first.
stage_lint() { nice -n 15 bash scripts/lint.sh; }
# The git route tests on git 2.30 (a download, then tests/git): "SKIPPED"
# when that git cannot be had.
stage_oldgit() { bash scripts/old-git.sh; }

# The longest chains (builds, then tests) start first.
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=(fuzz sanitize package quick lint oldgit)
for name in "${STAGES[@]}"; do
  declare -F "stage_$name" >/dev/null || { echo "test-all: no stage named $name" >&2; exit 2; }
done
mkdir -p "$LOGS"
rm -f "$LOGS/fuzz.built"

declare -A PID_STAGE STARTED
started=$(date +%s)
for name in "${STAGES[@]}"; do
  # A subshell that takes SIGINT and SIGQUIT back (a script's background
  # command ignores them): Ctrl-C ends the stages too, and the servers
  # their tests interrupt start with the default.
  (trap - INT QUIT; set -e; "stage_$name") >"$LOGS/$name.log" 2>&1 </dev/null &
  PID_STAGE[$!]=$name
  STARTED[$name]=$(date +%s)
  [ "$name" != fuzz ] || export FUZZ_PID=$!
  echo "test: $name started at $(date +%T) (log: $LOGS/$name.log)"
done

# What a passing stage shows: its summary lines.
closing_lines() {
  grep -E '^(core tests|fuzz|sanitize): |[0-9]+ (passed|failed)|^(FAILED|ERROR) ' "$1" | tail -n 8 | sed 's/^/    /'
}

passed=0
failed=0
summary=()
tick=
trap '[ -z "$tick" ] || kill "$tick" 2>/dev/null || true' EXIT
while [ ${#PID_STAGE[@]} -gt 0 ]; do
  # A tick every minute says what is still running.
  sleep 60 &
  tick=$!
  done_pid=
  status=0
  wait -n -p done_pid "${!PID_STAGE[@]}" "$tick" || status=$?
  if [ "$done_pid" = "$tick" ]; then
    running=()
    for name in "${PID_STAGE[@]}"; do running+=("$name $(($(date +%s) - STARTED[$name]))s"); done
    echo "test: still running: ${running[*]}"
    continue
  fi
  kill "$tick" 2>/dev/null || true
  wait "$tick" 2>/dev/null || true
  name=${PID_STAGE[$done_pid]}
  unset "PID_STAGE[$done_pid]"
  took=$(($(date +%s) - STARTED[$name]))
  if [ "$status" -eq 0 ] && grep -q '^SKIPPED: ' "$LOGS/$name.log"; then
    summary+=("$name SKIPPED (${took}s)")
    echo "test: $name SKIPPED in ${took}s:"
    grep '^SKIPPED: ' "$LOGS/$name.log" | sed 's/^/    /'
  elif [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    summary+=("$name passed (${took}s)")
    echo "test: $name passed in ${took}s"
    closing_lines "$LOGS/$name.log" || true
  else
    failed=$((failed + 1))
    summary+=("$name FAILED (${took}s)")
    echo "test: $name FAILED (exit $status) in ${took}s; its log ($LOGS/$name.log):"
    sed 's/^/  | /' "$LOGS/$name.log"
  fi
done
echo "test: ${summary[*]}; $(($(date +%s) - started))s in all"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
