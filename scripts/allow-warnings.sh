#!/bin/sh
# Compiler launcher of a build that allows warnings (QUILLON_WERROR off; see
# CMakeLists.txt): runs the compile command as given, which has -Werror, and
# when that fails runs it again with -Wno-error, so a warning is printed
# without failing the build and a real error is reported by the second run.
# The first run's output is shown only when it succeeded.
#
#   sh scripts/allow-warnings.sh COMPILER_OR_LAUNCHER ARGUMENTS...
out=$(mktemp "${TMPDIR:-/tmp}/quillon-compile.XXXXXX") || exit 1
if "$@" 2>"$out"; then
  cat "$out" >&2
  rm -f "$out"
  exit 0
fi
rm -f "$out"
exec "$@" -Wno-error
