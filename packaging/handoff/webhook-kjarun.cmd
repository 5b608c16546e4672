#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# webhook-kjarun.cmd - the watchdog alarm to a web service as an HTTP POST.
# Copy it into the host's working folder as kjarun.cmd, with handoff.sh and
# handoff.conf beside it; called as "kjarun.cmd ALARM" (see
# mqtt-kjarun.cmd). The body is the JSON object that mqtt-kjarun.cmd
# publishes (module, alarm, time, text), sent as webhook.BAT sends an event,
# with its settings, secrets and exit codes. Keep LF line ends.
set -u
here=$(dirname -- "$0")
[ -r "$here/handoff.sh" ] || { echo "$0: $here/handoff.sh is missing; copy it beside this file" >&2; exit 3; }
. "$here/handoff.sh"

handoff_need jq jq
handoff_read_conf
handoff_watchdog_args "$@"
handoff_module "${ORVALDIX_MODULE:-ORVALDIX}"
json=$(handoff_watchdog_json) || exit 3
handoff_webhook_post "$json"
exit 0
