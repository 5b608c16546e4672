#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# relay-kjarun.cmd - the watchdog alarm into the site's outbox, published by
# orvaldix-relay on <prefix>/<module>/watchdog (and POSTed to the webhook).
# Copy it into the host's working folder as kjarun.cmd, with handoff.conf
# beside it. zodivev runs it when the panel has stopped polling the serial
# line, and again every SleepAfterAlarm minutes while it stays silent:
#
#   kjarun.cmd ALARM
#
# The module is MODULE= of handoff.conf or $HANDOFF_MODULE, else ORVALDIX.
# The relay sets <prefix>/<module>/link to ON again when the panel is back.
# Exit codes as for relay.BAT. Keep LF line ends.
set -u
relay=${ORVALDIX_RELAY:-orvaldix-relay}
if [ -n "${HANDOFF_MODULE:-}" ]; then
  exec "$relay" watchdog --site . --module "$HANDOFF_MODULE" -- "$@"
fi
exec "$relay" watchdog --site . -- "$@"
