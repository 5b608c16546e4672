#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows test program under Wine, its output through a file of its
# own. Every program that Wine starts inherits the starter's Unix stderr, and
# a console's host (conhost.exe) or a desktop process may outlive the test by
# minutes: on the test's own pipe that would keep CTest waiting for the end of
# the output until the test's time-out. The file is printed once the test
# program has ended.
out=$(mktemp "${TMPDIR:-/tmp}/orvaldix-wine-test.XXXXXX") || exit 125
wine "$@" > "$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit $rc
