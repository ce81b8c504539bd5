#!/usr/bin/env bash
# Builds the core's libFuzzer targets with clang (in build-fuzz/) and runs
# each one over a scratch copy of its seed corpus for a fixed time. Fails
# when any target crashes, trips a sanitizer, leaks, hangs or runs out of
# memory; the input that did it is kept and printed.
#
#   scripts/fuzz.sh [--build-only | --no-build] [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 20; TARGET is a name such as git_status
# (all targets when none is given). QUILLON_FUZZ_JOBS targets run at once
# (default: the number of cores, at most 4). --build-only builds the
# targets and stops; --no-build runs the targets built before.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QUILLON_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
STEPS=all
case "${1:-}" in
  --build-only) STEPS=build; shift ;;
  --no-build) STEPS=run; shift ;;
esac
SECONDS_EACH=${1:-20}
shift || true
case "$SECONDS_EACH" in
  '' | *[!0-9]*)
    echo "usage: scripts/fuzz.sh [--build-only | --no-build] [SECONDS_PER_TARGET] [TARGET...]" >&2
    exit 2 ;;
esac
CORES=$(nproc)
JOBS=${QUILLON_FUZZ_JOBS:-$((CORES < 4 ? CORES : 4))}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# clang and its sanitizer/libFuzzer runtime come with the rest of the setup.
build() {
  QUILLON_EXTRA_APT="clang libclang-rt-dev ${QUILLON_EXTRA_APT:-}" \
  QUILLON_BUILD_DIR="$BUILD" \
  QUILLON_CMAKE_ARGS="--no-warn-unused-cli -DQUILLON_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ${QUILLON_CMAKE_ARGS:-}" \
    bash scripts/setup.sh
}

# Runs one target in its own scratch folder; prints nothing, leaves the
# log (and any crashing input) in $SCRATCH/<name>.
run_target() {
  local name=$1 work="$SCRATCH/$1"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/corpus/"; fi
  (
    cd "$work"
    TMPDIR="$work" "$BUILD/fuzz/${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" corpus \
      >"$work/log" 2>&1
  ) && touch "$work/passed" || true
}

report() {
  local name=$1 work="$SCRATCH/$1"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ -f "$work/passed" ]; then
    printf '  %-18s ok   %s runs\n' "$name" "${runs:-?}"
    return 0
  fi
  printf '  %-18s FAIL\n' "$name"
  tail -n 40 "$work/log" | sed 's/^/    | /'
  local keep="$BUILD/fuzz-artifacts"
  mkdir -p "$keep"
  local f
  for f in "$work"/artifacts/*; do
    [ -f "$f" ] || continue
    cp "$f" "$keep/$name-$(basename "$f")"
    echo "    input kept as $keep/$name-$(basename "$f") (base64: $(head -c 4096 "$f" | base64 -w0))"
  done
  return 1
}

[ "$STEPS" = run ] || build
[ "$STEPS" != build ] || exit 0
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for bin in "$BUILD"/fuzz/*_fuzz; do
    name=$(basename "$bin")
    TARGETS+=("${name%_fuzz}")
  done
fi
for name in "${TARGETS[@]}"; do
  [ -x "$BUILD/fuzz/${name}_fuzz" ] || { echo "fuzz: no target named $name" >&2; exit 2; }
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quillon-fuzz.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
echo "fuzz: ${#TARGETS[@]} targets, ${SECONDS_EACH}s each, $JOBS at a time"
started=$(date +%s)
running=0
for name in "${TARGETS[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for name in "${TARGETS[@]}"; do
  if report "$name"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: finished in $(($(date +%s) - started))s"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
