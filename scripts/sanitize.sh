#!/usr/bin/env bash
# Builds the core tests and the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test against them, in parallel
# like scripts/test.sh (QUILLON_TEST_JOBS at once). The modules go into a
# copy of the host tree (build-asan/host), so the normal build stays as it
# is. Any sanitizer report fails the run. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=${QUILLON_VENV:-$ROOT/.venv}
BUILD=${QUILLON_ASAN_BUILD_DIR:-$ROOT/build-asan}
HOST_COPY=$BUILD/host
REPORTS=$BUILD/reports
JOBS=${QUILLON_TEST_JOBS:-$(nproc)}

mkdir -p "$HOST_COPY"
# The host tree without the normally built modules, caches and what a
# package build or development install (make test-package, which may run
# meanwhile) writes into it.
tar -C host --exclude='*.so' --exclude='__pycache__' --exclude='*.egg-info' --exclude='./build' \
  --exclude='./dist' -cf - . | tar -C "$HOST_COPY" -xf -

QUILLON_BUILD_DIR=$BUILD QUILLON_MODULES_DIR=$HOST_COPY \
QUILLON_CMAKE_ARGS="-DQUILLON_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUILLON_UNITY_BINDINGS=ON" \
  bash scripts/setup.sh

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"

status=0
bash scripts/core-tests.sh "$BUILD/core_tests" || status=$?

# The interpreter is not instrumented: the sanitizer runtime must be loaded
# first, and the C++ runtime with it so that its exception interceptors find
# their targets. Only Python processes get it: `python-asan` (which becomes
# sys.executable, so Python children started by the tests get it too) sets
# LD_PRELOAD, and sitecustomize drops it again once Python is up, so git and
# the other programs the modules start run as they normally do (git's HTTP
# helper deadlocks under a preloaded runtime).
export SANITIZER_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
# Written aside and renamed into place: a venv shared with other runs may be
# starting this wrapper right now, and must never see it half written.
cat > "$VENV/bin/.python-asan.$$" <<'WRAPPER'
#!/usr/bin/env bash
export LD_PRELOAD="$SANITIZER_PRELOAD"
exec -a "$0" "$(dirname "$0")/python" "$@"
WRAPPER
chmod +x "$VENV/bin/.python-asan.$$"
mv -f "$VENV/bin/.python-asan.$$" "$VENV/bin/python-asan"
mkdir -p "$BUILD/pysite"
cat > "$BUILD/pysite/sitecustomize.py" <<'SITE'
import os
if os.environ.get("LD_PRELOAD") == os.environ.get("SANITIZER_PRELOAD"):
    os.environ.pop("LD_PRELOAD", None)
SITE
QUILLON_HOST_DIR=$HOST_COPY PYTHONPATH="$BUILD/pysite" \
  "$VENV/bin/python-asan" -m pytest -q -n "$JOBS" --dist worksteal --ignore=tests/packaging "$@" || status=$?

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "sanitize: sanitizer reports:" >&2
  for f in "$REPORTS"/*; do echo "== $f" >&2; head -c 20000 "$f" >&2; done
  status=1
fi
exit $status
