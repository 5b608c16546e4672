#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# mqtt-kjarun.cmd - the watchdog alarm to an MQTT broker. Copy it into the
# host's working folder as kjarun.cmd, with handoff.sh and handoff.conf
# beside it. zodivev runs it when the panel has stopped polling the serial
# line for Timeout x 120 s, and again every SleepAfterAlarm minutes while it
# stays silent; always by /bin/sh, in that folder, stdin from /dev/null:
#
#   kjarun.cmd ALARM
#     ALARM  StartAlarm of the module's settings file (default 5000)
#
# It publishes (QoS 1, not retained) on <MQTT_TOPIC_PREFIX>/<site>/<module>/watchdog:
#   {"site":"gw01-main","module":"ORVALDIX","alarm":5000,"time":"2024-12-05T13:00:00+01:00",
#    "text":"the alarm panel has stopped polling the serial line"}
# Every module of the folder runs the same kjarun.cmd: module is
# $HANDOFF_MODULE, else MODULE= of handoff.conf, else $ORVALDIX_MODULE (the
# plug-in names in it the module whose watchdog fired), else ORVALDIX. With
# several modules in one folder leave MODULE= unset.
# Settings, secrets and exit codes as for mqtt.BAT. Keep LF line ends.
set -u
here=$(dirname -- "$0")
[ -r "$here/handoff.sh" ] || { echo "$0: $here/handoff.sh is missing; copy it beside this file" >&2; exit 3; }
. "$here/handoff.sh"

handoff_need jq jq
handoff_read_conf
handoff_watchdog_args "$@"
handoff_module "${ORVALDIX_MODULE:-ORVALDIX}"
json=$(handoff_watchdog_json) || exit 3
handoff_mqtt_publish "$cfg_mqtt_topic_prefix/$cfg_site/$module/watchdog" "$json"
exit 0
