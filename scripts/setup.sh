#!/usr/bin/env bash
# Installs what the project needs and builds it: Debian packages (when
# missing), a CPython 3.12 venv with the pinned packages, and the C++ core,
# its tests and the extension modules (written into host/routes/).
#
#   scripts/setup.sh [--server]    (--server: only the modules the server runs, no tests)
set -euo pipefail
# pybind11's CMake folder as a plain path (`python -m pybind11 --cmakedir`
# prints it quoted for a shell, which a path with an apostrophe breaks).
PYBIND11_DIR_CODE='import pybind11; print(pybind11.get_cmake_dir())'
cd "$(dirname "$0")/.."
TARGETS=()
if [ "${1:-}" = --server ]; then
  TARGETS=(--target quillon_modules)
  shift
fi
ROOT=$PWD
VENV=${QUILLON_VENV:-$ROOT/.venv}
BUILD=${QUILLON_BUILD_DIR:-$ROOT/build}

# clang-format and clang-tidy: the style rules of make test (scripts/lint.sh).
APT_PACKAGES=(g++ git ccache curl libgtest-dev lsof procps nlohmann-json3-dev libcurl4-openssl-dev libtree-sitter-dev pkg-config
              clang-format clang-tidy)

install_apt_packages() {
  local missing=()
  for p in "${APT_PACKAGES[@]}" ${QUILLON_EXTRA_APT:-}; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  # node and npm let the run routes' node and npm paths run for real.
  # Debian's packages only for a command that is missing: a node from
  # elsewhere (NodeSource bundles its own npm) must not be replaced.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# A real CPython 3.12 binary: on PATH when it works, else under pyenv's
# versions folder (its shim fails unless a version is selected).
find_python312() {
  local c
  for c in "${QUILLON_PYTHON:-}" python3.12; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then
      command -v "$c"; return 0
    fi
  done
  local root
  for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv /opt/pyenv /usr/local/pyenv; do
    [ -n "$root" ] && [ -d "$root/versions" ] || continue
    c=$(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -1 || true)
    if [ -n "$c" ] && "$c" -c 'import sys' >/dev/null 2>&1; then echo "$c"; return 0; fi
  done
  for c in /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

make_venv() {
  local stamp="$VENV/.requirements.sha"
  local want
  want=$(sha256sum requirements.txt | cut -d' ' -f1)
  if [ -x "$VENV/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  local py
  py=$(find_python312) || { echo "setup: CPython 3.12 not found (set QUILLON_PYTHON)" >&2; exit 1; }
  echo "setup: creating venv with $py"
  rm -rf "$VENV"
  "$py" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements.txt
  echo "$want" > "$stamp"
}

# CMAKE_BUILD_PARALLEL_LEVEL when it is a number of jobs, else the cores
# (an unusable value is said, and kept from cmake, which rejects it).
build_jobs() {
  local level=${CMAKE_BUILD_PARALLEL_LEVEL:-}
  if [[ "$level" =~ ^[0-9]+$ ]] && [ "$level" -ge 1 ] 2>/dev/null && [ "$level" -le 1024 ]; then
    echo "$level"
  else
    [ -z "$level" ] || echo "setup: CMAKE_BUILD_PARALLEL_LEVEL=$level is not a number of jobs from 1 to 1024: ignored" >&2
    nproc
  fi
}

# The cmake program the venv's cmake package ships, run directly: the
# package's `cmake` command in the venv is pip's launcher, which for a venv
# below a path holding a backtick or dollar sign is a /bin/sh script that
# hands that path to the shell. Any cmake on PATH without the package.
# Looked up once per setup (into CMAKE_PROGRAM): each look starts Python.
CMAKE_PROGRAM=
cmake_program() {
  [ -z "$CMAKE_PROGRAM" ] || return 0
  local code='import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))'
  local program
  program=$("$VENV/bin/python" -c "$code" 2>/dev/null) || program=
  if [ -n "$program" ] && [ -x "$program" ]; then
    CMAKE_PROGRAM=$program
  else
    CMAKE_PROGRAM=cmake
  fi
}

build() {
  local generator=()
  # Warnings fail the build in CI and in the test targets (make test). That
  # is decided at each compile by scripts/allow-warnings.sh from
  # QUILLON_WERROR, not by the CMake option, so `make run` and `make test`
  # compile with the same commands and the second reuses what the first built.
  if [ "${CI:-}" = true ]; then
    export QUILLON_WERROR=${QUILLON_WERROR:-ON}
  fi
  local werror=(-DQUILLON_WERROR=OFF)
  [ -f "$BUILD/CMakeCache.txt" ] || generator=(-G Ninja)
  # ccache shares compiled objects between the build folders (normal,
  # sanitizer, fuzz, wheel) and between checkouts: paths inside the tree are
  # hashed relative to it.
  # Where the modules go, when not host/ (the sanitizer build's copy of
  # it): a path, passed whole (QUILLON_CMAKE_ARGS is split at blanks).
  local modules_dir=()
  [ -z "${QUILLON_MODULES_DIR:-}" ] || modules_dir=("-DQUILLON_HOST_DIR=$QUILLON_MODULES_DIR")
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_NOHASHDIR=1
    # ccache expands "$NAME" in its settings and has no escape for "$": below
    # a folder named with one, the deepest folder above it named without
    # (paths below the checkout are still made relative to the build).
    local base=$ROOT
    case $base in *'$'*) base=${base%%'$'*}; base=${base%/*} ;; esac
    if [ -n "$base" ]; then export CCACHE_BASEDIR="$base"; fi
  fi
  cmake_program
  PATH="$VENV/bin:$PATH" "$CMAKE_PROGRAM" -S . -B "$BUILD" "${generator[@]}" \
    -DPython_EXECUTABLE="$VENV/bin/python" \
    -Dpybind11_DIR="$("$VENV/bin/python" -c "$PYBIND11_DIR_CODE")" \
    ${werror[@]+"${werror[@]}"} ${launcher[@]+"${launcher[@]}"} ${modules_dir[@]+"${modules_dir[@]}"} \
    ${QUILLON_CMAKE_ARGS:-} >/dev/null
  build_targets
}

# Builds started side by side (make test) take turns holding this lock,
# each on every core. Not at a lower priority: on a machine shared with
# other work, that would hand the other work nearly every core.
build_targets() {
  local turn=()
  if [ -n "${QUILLON_BUILD_LOCK:-}" ]; then
    turn=(flock "$QUILLON_BUILD_LOCK")
  fi
  cmake_program
  PATH="$VENV/bin:$PATH" ${turn[@]+"${turn[@]}"} "$CMAKE_PROGRAM" --build "$BUILD" -j"$(build_jobs)" ${TARGETS[@]+"${TARGETS[@]}"}
}

# Every module the build wrote loads. A link cut short before this build's
# link rule wrote outputs whole (cmake/atomic_link.cmake) left a file the
# build takes as built: removed and linked again, or the setup fails naming
# it. A build that makes no modules (the fuzzing one) or makes them for the
# sanitizers' runtime, however its options are spelled: not checked
# (check_modules.py --build reads its CMakeCache.txt).
check_modules() {
  "$VENV/bin/python" scripts/check_modules.py --remove --build "$BUILD" >&2 && return 0
  echo "setup: the modules above were not loadable: linking them again" >&2
  build_targets
  if ! "$VENV/bin/python" scripts/check_modules.py --build "$BUILD" >&2; then
    echo "setup: the modules above are still not loadable (make clean, then make setup)" >&2
    exit 1
  fi
}

# CMake itself cannot build below a folder whose path holds a double quote
# or a semicolon (its own compiler checks and file lists split there):
# said plainly, before anything is installed. Blanks, apostrophes,
# backticks and dollar signs are fine.
for path in "$ROOT" "$BUILD"; do
  case "$path" in
    *'"'* | *';'*)
      echo "setup: CMake cannot build in $path: its path holds a double quote or a semicolon; move the checkout (or set QUILLON_BUILD_DIR) to a path without them" >&2
      exit 1 ;;
  esac
done

install_apt_packages
make_venv
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL+x}" ] && ! [[ "$CMAKE_BUILD_PARALLEL_LEVEL" =~ ^[1-9][0-9]*$ ]]; then
  build_jobs >/dev/null  # says so
  unset CMAKE_BUILD_PARALLEL_LEVEL
fi
build
check_modules
