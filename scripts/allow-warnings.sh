#!/bin/sh
# Compiler launcher of every build made through scripts/setup.sh (see
# CMakeLists.txt): the compile command always has -Werror, and whether a
# warning fails the build is decided here, from QUILLON_WERROR, so a build
# that allows warnings (make run) and one that does not (make test, CI)
# compile with the same commands and share the build folder's objects.
#
# QUILLON_WERROR=ON: the command runs as given. Otherwise a command that
# fails runs again with -Wno-error, so a warning is printed without failing
# the build and a real error is reported by the second run; the object it
# made is then dated back to 1970, so the next build compiles it again (and
# a build that fails on warnings fails on it). The first run's output is
# shown only when it succeeded.
#
#   sh scripts/allow-warnings.sh COMPILER_OR_LAUNCHER ARGUMENTS...
case "${QUILLON_WERROR:-}" in
  ON | on | 1 | TRUE | true | YES | yes) exec "$@" ;;
esac
out=$(mktemp "${TMPDIR:-/tmp}/quillon-compile.XXXXXX") || exit 1
if "$@" 2>"$out"; then
  cat "$out" >&2
  rm -f "$out"
  exit 0
fi
rm -f "$out"
"$@" -Wno-error || exit $?
object=
previous=
for arg in "$@"; do
  [ "$previous" = -o ] && object=$arg
  previous=$arg
done
[ -z "$object" ] || touch -d @1 "$object" 2>/dev/null || true
exit 0
