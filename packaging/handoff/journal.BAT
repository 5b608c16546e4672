#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# journal.BAT - writes one line per event to the system log (the journal
# under systemd). Copy it into the host's working folder as <module>.BAT
# (ORVALDIX.BAT), with handoff.sh beside it (and handoff.conf for
# PANEL_CHARSET or MODULE). zodivev runs it for each event the plug-in
# accepts, always by /bin/sh, in that folder, stdin from /dev/null:
#
#   ORVALDIX.BAT KEY PATH [NAME]     (as described in mqtt.BAT)
#   ORVALDIX.BAT --test              a line that says it is a test, daemon.info
#
# The line, tagged zodivev-event, priority daemon.notice:
#   ORVALDIX: alarm key 8000: Melder 12Halle 3  OG Nord (6B37BD60)
# Arguments that are not the host's (exit 2) and local problems (exit 3) give
# a line of priority daemon.err. The text is converted to UTF-8 as for mqtt.BAT (PANEL_CHARSET),
# and control bytes are dropped: the journal shows a line with raw 8-bit or
# control bytes only as "blob data". Exit 1 when no system log takes the
# line (logger --socket-errors=on). Keep LF line ends.
set -u
here=$(dirname -- "$0")
[ -r "$here/handoff.sh" ] || { echo "$0: $here/handoff.sh is missing; copy it beside this file" >&2; exit 3; }
. "$here/handoff.sh"

journal() {  # journal PRIORITY TEXT
  logger --socket-errors=on -t zodivev-event -p "$1" -- "$2" ||
    handoff_fail 1 "the system log did not take the line (is a journal or syslog daemon running?)"
}

handoff_failing() {
  [ "$1" -eq 1 ] || logger --socket-errors=on -t zodivev-event -p daemon.err -- "$handoff_me: $2"
}

handoff_read_conf
self=$(basename -- "$0")
handoff_module "${self%.*}"
if handoff_is_test "$@"; then
  journal daemon.info "$module: a test of the hand-off by $self --test; no alarm, no event of the panel"
  exit 0
fi
handoff_event_args "$@"
journal daemon.notice "$module: alarm key $key: $(printf '%s' "$text" | tr -d '\000-\037\177') ($name)"
exit 0
