#!/usr/bin/env bash
# The style rules, each failing the run: our C++ formatted as .clang-format
# says, clang-tidy clean by .clang-tidy (on the build's compile commands, so
# run after a build), and no whitespace errors in any tracked text file.
#
#   scripts/lint.sh          (make test-lint; make test runs it)
#
# QUILLON_LINT_JOBS sources are checked at once (default: the number of cores).
# A source that passed clang-tidy is skipped until it, a header it includes,
# its flags or .clang-tidy change (scripts/lint_tidy.py).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=${QUILLON_VENV:-$ROOT/.venv}
BUILD=${QUILLON_BUILD_DIR:-$ROOT/build}
JOBS=${QUILLON_LINT_JOBS:-$(nproc)}

# Debian names the commands with the LLVM version, and adds the plain
# names only with its clang-format/clang-tidy packages.
find_tool() {
  local c
  for c in "$1" "$1-14"; do
    command -v "$c" >/dev/null 2>&1 && { command -v "$c"; return 0; }
  done
  echo "lint: $1 not found (scripts/setup.sh installs it)" >&2
  return 1
}
CLANG_FORMAT=$(find_tool clang-format)
CLANG_TIDY=$(find_tool clang-tidy)

# Our C++: every tracked source and header (build folders and the venv are
# never tracked).
mapfile -t SOURCES < <(git ls-files -- '*.cc' '*.h' '*.cpp' '*.hpp' '*.cxx' '*.hh')

status=0
start=$SECONDS

echo "lint: clang-format over ${#SOURCES[@]} files"
if ! printf '%s\0' "${SOURCES[@]}" |
    xargs -0 -n 16 -P "$JOBS" "$CLANG_FORMAT" --dry-run -Werror --style=file; then
  echo "lint: formatting differs from .clang-format (fix: $CLANG_FORMAT -i FILE...)"
  status=1
fi

# Whitespace: trailing blanks (a CR too), a space before a tab in the
# indent, blank lines at the end, and a missing final newline. The fuzz
# seeds are inputs, kept byte for byte as the programs they imitate write
# them.
echo "lint: whitespace"
empty_tree=$(git hash-object -t tree /dev/null)
if ! git -c core.whitespace=blank-at-eol,space-before-tab,blank-at-eof \
    diff --check "$empty_tree" -- . ':!fuzz/corpus'; then
  status=1
fi
while IFS= read -r -d '' f; do
  if [ -s "$f" ] && [ -n "$(tail -c1 "$f")" ]; then
    echo "$f: no newline at the end of the file"
    status=1
  fi
done < <(git grep -I -l -z '' -- . ':!fuzz/corpus')

if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "lint: $BUILD/compile_commands.json is missing: build first (scripts/setup.sh)" >&2
  exit 1
fi
PY="$VENV/bin/python"
[ -x "$PY" ] || PY=python3
QUILLON_VENV="$VENV" "$PY" scripts/lint_tidy.py "$CLANG_TIDY" "$BUILD" "$JOBS" || status=1

echo "lint: done in $((SECONDS - start))s"
exit $status
