#!/usr/bin/env bash
# The git route tests (tests/git, the hostile-repository ones among them)
# against the oldest git the routes support: Debian 11's git 2.30, the real
# package from Debian's archive. It is fetched with apt-get download through
# a private apt configuration (the address the system's own apt sources
# name, with the suite changed to bullseye; nothing of the system's apt
# state is read or written), unpacked with dpkg -x into the build folder,
# where later runs find it, and run through a wrapper that points it at its
# own helper programs (GIT_EXEC_PATH). Where the package cannot be had (no
# apt, no Debian archive, no network) the stage prints "SKIPPED: " and the
# reason, and runs nothing: it never passes silently.
#
#   scripts/old-git.sh [PYTEST_ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${QUILLON_VENV:-$PWD/.venv}
BUILD=${QUILLON_BUILD_DIR:-$PWD/build}
JOBS=${QUILLON_TEST_JOBS:-$(nproc)}
ROOT=$BUILD/old-git
SUITE=bullseye
WANT="git version 2.30."

skip() {
  echo "SKIPPED: git 2.30 from Debian 11 could not be had: $*"
  exit 0
}

# The first URI of the system's apt sources that serves Debian's main
# archive for the system's own suite (one-line and deb822 forms).
debian_mirror() {
  local codename
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  {
    cat /etc/apt/sources.list 2>/dev/null | sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) \([^ ]*\) .*/\2 \3/p'
    for f in /etc/apt/sources.list.d/*.list; do
      [ -e "$f" ] && sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) \([^ ]*\) .*/\2 \3/p' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -e "$f" ] && awk '/^URIs:/ {u=$2} /^Suites:/ {for (i = 2; i <= NF; i++) print u, $i} /^$/ {u=""}' "$f"
    done
  } | awk -v s="$codename" '$2 == s {print $1; exit}'
}

fetch() {
  command -v apt-get >/dev/null && command -v dpkg >/dev/null || skip "apt-get and dpkg are not installed"
  local mirror keyring arch apt
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || skip "the system's apt sources name no Debian archive"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -r "$keyring" ] || skip "Debian's archive keyring ($keyring) is not installed"
  arch=$(dpkg --print-architecture)
  apt=$ROOT/apt
  rm -rf "$apt" "$ROOT/root" "$ROOT/debs"
  mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/sources.list.d" \
    "$apt/lists/partial" "$apt/cache/archives/partial" "$ROOT/debs"
  : >"$apt/status"
  echo "deb [signed-by=$keyring] $mirror $SUITE main" >"$apt/etc/sources.list"
  cat >"$apt/apt.conf" <<EOF
Dir::Etc "$apt/etc";
Dir::Etc::sourcelist "$apt/etc/sources.list";
Dir::State "$apt";
Dir::State::lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
APT::Architecture "$arch";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
Debug::NoLocking "true";
EOF
  echo "old-git: fetching git from $mirror $SUITE"
  APT_CONFIG=$apt/apt.conf apt-get -q update >"$apt/update.log" 2>&1 ||
    skip "apt-get update of $mirror $SUITE failed: $(tail -n 3 "$apt/update.log" | tr '\n' ' ')"
  (cd "$ROOT/debs" && APT_CONFIG=$apt/apt.conf apt-get -q download git) >"$apt/download.log" 2>&1 ||
    skip "apt-get download git failed: $(tail -n 3 "$apt/download.log" | tr '\n' ' ')"
  # Unpacked beside, then moved into place: an interrupted run leaves no
  # half tree that a later one would take for the cache.
  rm -rf "$ROOT/root.new"
  dpkg -x "$(ls "$ROOT"/debs/git_*.deb | head -n 1)" "$ROOT/root.new"
  mv "$ROOT/root.new" "$ROOT/root"
  # The package lists and apt's caches (about 100 MB) are not kept.
  rm -rf "$apt"
}

# The wrapper: git 2.30 finds its helper programs and templates in the
# unpacked tree. It has no GIT_CONFIG_SYSTEM (git 2.32): its --system is
# pointed at the file the tests name there, so no test writes /etc/gitconfig.
# `$1` quoted for sh: within single quotes, each ' written as '\''.
sh_quoted() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

write_wrapper() {
  mkdir -p "$ROOT/bin"
  cat >"$ROOT/bin/git" <<EOF
#!/bin/sh
GIT_EXEC_PATH=$(sh_quoted "$ROOT/root/usr/lib/git-core")
GIT_TEMPLATE_DIR=$(sh_quoted "$ROOT/root/usr/share/git-core/templates")
export GIT_EXEC_PATH GIT_TEMPLATE_DIR
if [ -n "\${GIT_CONFIG_SYSTEM:-}" ]; then
  for arg do
    shift
    if [ "\$arg" = --system ]; then set -- "\$@" --file "\$GIT_CONFIG_SYSTEM"; else set -- "\$@" "\$arg"; fi
  done
fi
exec $(sh_quoted "$ROOT/root/usr/lib/git-core/git") "\$@"
EOF
  chmod 755 "$ROOT/bin/git"
}

started=$(date +%s)
if [ ! -x "$ROOT/root/usr/lib/git-core/git" ]; then
  fetch
else
  echo "old-git: using the git unpacked in $ROOT/root"
fi
write_wrapper
version=$("$ROOT/bin/git" --version 2>&1) || skip "the unpacked git does not run here: $version"
case "$version" in
  "$WANT"*) ;;
  *) skip "the package holds $version" ;;
esac
echo "old-git: $version ready in $(($(date +%s) - started))s"
PATH=$ROOT/bin:$PATH "$VENV/bin/python" -m pytest -q -n "$JOBS" --dist worksteal tests/git "$@"
