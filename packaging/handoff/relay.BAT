#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# relay.BAT - stores each event in the site's outbox, from which
# orvaldix-relay delivers it to MQTT and webhooks, at least once and in
# order, however long the broker or the web service is away. Copy it into
# the host's working folder as <module>.BAT (ORVALDIX.BAT), with
# handoff.conf beside it. zodivev runs it for each event the plug-in
# accepts, always by /bin/sh, in that folder, stdin from /dev/null:
#
#   ORVALDIX.BAT KEY PATH [NAME]     (as described in mqtt.BAT)
#   ORVALDIX.BAT --test
#     a hand test of the way to the receiver without making up an event:
#     for the relay that is its own status (orvaldix-relay status --site .),
#     whose output and exit code it passes on
#
# It returns within milliseconds: it only reads the event's file and stores
# one row (orvaldix-relay add). The relay (orvaldix-relay@<instance>.service)
# does the rest. The module is this file's name without its extension
# (ORVALDIX.BAT -> ORVALDIX), or $HANDOFF_MODULE; MODULE= of handoff.conf
# names the module of kjarun.cmd and of events found only in LOG.
#
# Exit 0 stored (or stored already), 2 for arguments that are not the
# host's, 3 for a local problem (a setting, the outbox, a full disk); the
# reason goes to stderr, where the host's output goes. An event whose add
# failed is still not lost: the relay adds every LOG/<hex>.ALR without a row.
# Keep LF line ends.
set -u
self=$(basename -- "$0")
module=${HANDOFF_MODULE:-${self%.*}}
relay=${ORVALDIX_RELAY:-orvaldix-relay}
if [ "$#" -eq 1 ] && [ "$1" = --test ]; then
  echo "$self: a test of the way to the relay, without an event: $relay status --site ."
  exec "$relay" status --site .
fi
exec "$relay" add --site . -- "$module" "$@"
