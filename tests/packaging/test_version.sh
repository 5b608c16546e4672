#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The version that cmake/version.cmake finds in the sources, on a scratch git
# history: each state's version as expected, and each one after the other
# in dpkg's order, so that every build of a later commit upgrades the
# package before it.
#
#   tests/packaging/test_version.sh SOURCE_DIR
set -euo pipefail
SRC=$1
WORK=$(mktemp -d /tmp/orvaldix-version-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
failures=0

repo=$WORK/repo
mkdir -p "$repo"
git() { command git -C "$repo" -c user.name=test -c user.email=test@example.org "$@"; }
git init -q
commit() { echo "$1" >>"$repo/file"; git add file; git commit -qm "$1"; }
short() { git rev-parse --short=7 HEAD; }

version_of() {  # version_of DIR: what a build of DIR says, for project VERSION 1.0.0
  cmake -DVERSION=1.0.0 -DSOURCE_DIR="$1" -DOUTPUT="$WORK/out/orvaldix_version.h" \
    -P "$SRC/cmake/version.cmake"
  sed -n 's/^#define ORVALDIX_VERSION "\(.*\)"$/\1/p' "$WORK/out/orvaldix_version.h"
}

previous=
# expect LEGEND WANTED [same]: this state's version is WANTED, and later than
# the one before (or, with "same", equal to it).
expect() {
  local got
  got=$(version_of "$repo")
  if [ "$got" != "$2" ]; then
    echo "FAIL: $1: version $got, not $2" >&2
    failures=$((failures + 1))
  fi
  package=$(sed -n 's/^set(ORVALDIX_PACKAGE_VERSION "\(.*\)")$/\1/p' "$WORK/out/orvaldix_version.cmake")
  if [ "$package" != "$got" ]; then
    echo "FAIL: $1: the package's version $package is not the programs' $got" >&2
    failures=$((failures + 1))
  fi
  local order=gt
  [ "${3:-}" = same ] && order=eq
  if [ -n "$previous" ] && ! dpkg --compare-versions "$got-1" "$order" "$previous-1"; then
    echo "FAIL: $1: $got-1 is not $order $previous-1 in dpkg's order" >&2
    failures=$((failures + 1))
  fi
  echo "ok: $1: $got"
  previous=$got
}

commit one
expect "the first commit, no tag: before the project's VERSION" "1.0.0~git1.g$(short)"
commit two
expect "a second commit" "1.0.0~git2.g$(short)"
echo changed >>"$repo/file"
expect "uncommitted changes leave it" "1.0.0~git2.g$(short)" same
git checkout -q -- file
git tag v1.0.0
expect "the commit tagged v1.0.0" "1.0.0"
commit three
expect "one commit after v1.0.0: after it" "1.0.0+git1.g$(short)"
commit four
git tag not-a-version
expect "a tag that is no version is passed over" "1.0.0+git2.g$(short)"
git tag -a -m release v1.1.0
expect "an annotated tag v1.1.0" "1.1.0"
commit five
expect "after v1.1.0" "1.1.0+git1.g$(short)"

mkdir -p "$WORK/tarball"
got=$(version_of "$WORK/tarball")
if [ "$got" = 1.0.0 ]; then
  echo "ok: sources without .git (a tarball): $got"
else
  echo "FAIL: sources without .git: version $got, not the project's VERSION 1.0.0" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
