#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# relay-kjarun.cmd - the watchdog alarm into the site's outbox, published by
# orvaldix-relay on <prefix>/<site>/<module>/watchdog (and POSTed to the webhook).
# Copy it into the host's working folder as kjarun.cmd, with handoff.conf
# beside it. zodivev runs it when the panel has stopped polling the serial
# line, and again every SleepAfterAlarm minutes while it stays silent:
#
#   kjarun.cmd ALARM
#
# The module is $HANDOFF_MODULE (as relay.BAT's events), else
# $ORVALDIX_MODULE, in which the plug-in names the module whose watchdog
# fired (so each module of a folder gets its own alarm), else MODULE= of
# handoff.conf, else ORVALDIX. The relay sets <prefix>/<site>/<module>/link to ON
# again when the panel is back. Exit codes as for relay.BAT. Keep LF line
# ends.
set -u
relay=${ORVALDIX_RELAY:-orvaldix-relay}
module=${HANDOFF_MODULE:-${ORVALDIX_MODULE:-}}
if [ -n "$module" ]; then
  exec "$relay" watchdog --site . --module "$module" -- "$@"
fi
exec "$relay" watchdog --site . -- "$@"
