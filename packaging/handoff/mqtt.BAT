#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# mqtt.BAT - hands each event on to an MQTT broker. Copy it into the host's
# working folder as <module>.BAT (ORVALDIX.BAT), with handoff.sh and
# handoff.conf beside it. zodivev runs it for each event the plug-in
# accepts, always by /bin/sh, in that folder, stdin from /dev/null:
#
#   ORVALDIX.BAT KEY PATH [NAME]
#     KEY   the alarm key, decimal, possibly negative
#     PATH  ./LOG/<hex>.MSG, or ./LOG/<hex>.ALR when WriteMsgToIni=1
#     NAME  the event file's eight hexadecimal digits (absent when
#           WriteMsgToIni=1: then taken from PATH)
#
#   ORVALDIX.BAT --test
#     a hand test of the way to the broker: publishes
#     {"site":"gw01-main","module":"ORVALDIX","test":true,"time":"...",
#      "text":"a test of ..."}
#     on <MQTT_TOPIC_PREFIX>/<site>/<module>/test, never on .../event
#
# It publishes one JSON object (QoS 1, not retained) on the topic
# <MQTT_TOPIC_PREFIX>/<site>/<module>/event, e.g. orvaldix/gw01-main/ORVALDIX/event:
#
#   {"site":"gw01-main","module":"ORVALDIX","key":8000,"name":"6B37BD60","path":"./LOG/6B37BD60.MSG",
#    "time":"2027-01-01T15:51:12+01:00","text":"Melder 12Halle 3  OG Nord",
#    "msg1":"Melder 12Halle 3  OG Nord","msg2":null}
#
#   site    SITE= of handoff.conf, else the host's name and the working
#           folder's base name (gw01 and /var/lib/zodivev/main: gw01-main),
#           as orvaldix-relay names the site
#   module  this file's name without its extension (ORVALDIX.BAT -> ORVALDIX),
#           or MODULE= of handoff.conf, or $HANDOFF_MODULE
#   key     a JSON number
#   time    when the event file was written (its modification time), local
#           time with its offset; the name's second when the file cannot be
#           read (the name identifies the event, it is not its time)
#   text    line 1 of the .MSG file, line 2 of the .ALR file, in UTF-8 from
#           PANEL_CHARSET (CP1252 when unset), CR and trailing blanks
#           dropped; null when the file cannot be read (the event is still
#           published)
#   msg1, msg2  the Msg1= and Msg2= lines of a .MSG file, trailing blanks
#           dropped (null when absent); not in the object of an .ALR file
#   event_type  the event's type as the plug-in tells it in
#           $ORVALDIX_EVENT_TYPE: ruhe, alarm, meldung, voralarm, stoerung,
#           organisation, inspektion, wartung, revision; absent when it does
#           not (a type byte naming two types, a run by hand)
#
# handoff.conf (read as data, never run): MQTT_HOST (localhost), MQTT_PORT
# (1883), MQTT_USER, MQTT_PASSWORD_FILE (a file holding only the password,
# chmod 600), MQTT_TOPIC_PREFIX (orvaldix), SITE, PANEL_CHARSET, MODULE,
# HANDOFF_TIMEOUT (10 s; the longest it waits for the broker). The password
# never stands on a command line.
#
# Exit 0 when the broker acknowledged the message, 1 when the hand-off
# failed, 2 for arguments that are not the host's, 3 for a local problem (a
# setting, a secret file, a missing tool); the reason goes to stderr, where
# the host's output goes. QoS 1 means at least once: a receiver may see an
# event twice, and site, module and name identify it. Needs mosquitto-clients, jq.
# Keep LF line ends.
set -u
here=$(dirname -- "$0")
[ -r "$here/handoff.sh" ] || { echo "$0: $here/handoff.sh is missing; copy it beside this file" >&2; exit 3; }
. "$here/handoff.sh"

handoff_need jq jq
handoff_read_conf
self=$(basename -- "$0")
if handoff_is_test "$@"; then
  handoff_module "${self%.*}"
  json=$(handoff_test_json "$self") || exit 3
  handoff_mqtt_publish "$cfg_mqtt_topic_prefix/$cfg_site/$module/test" "$json"
  echo "$self: published a test object to $cfg_mqtt_topic_prefix/$cfg_site/$module/test on $cfg_mqtt_host:$cfg_mqtt_port"
  exit 0
fi
handoff_event_args "$@"
handoff_module "${self%.*}"
json=$(handoff_event_json) || exit 3
handoff_mqtt_publish "$cfg_mqtt_topic_prefix/$cfg_site/$module/event" "$json"
exit 0
