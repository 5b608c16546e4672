#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# webhook.BAT - hands each event on to a web service as an HTTP POST. Copy it
# into the host's working folder as <module>.BAT (ORVALDIX.BAT), with
# handoff.sh and handoff.conf beside it. zodivev runs it for each event the
# plug-in accepts, always by /bin/sh, in that folder, stdin from /dev/null:
#
#   ORVALDIX.BAT KEY PATH [NAME]     (as described in mqtt.BAT)
#   ORVALDIX.BAT --test              posts a test object, "test": true, no key
#
# The body is the same JSON object that mqtt.BAT publishes (module, key,
# name, path, time, text, and msg1/msg2 for a .MSG file), sent with
# Content-Type: application/json and, when WEBHOOK_TOKEN_FILE is set,
# Authorization: Bearer <the file's first line>.
#
# handoff.conf (read as data, never run): WEBHOOK_URL (https://..., or
# http:// on a trusted network), WEBHOOK_TOKEN_FILE (a file holding only the
# token, chmod 600), PANEL_CHARSET, MODULE, HANDOFF_TIMEOUT (10 s: up to
# three tries a second apart, all within it). URL and token never
# stand on a command line. TLS certificates are always verified: give the
# receiver a certificate the system trusts.
#
# A 2xx answer is success (exit 0). A 4xx or 5xx answer, no answer in time or
# no connection exits 1 (408, 429 and 5xx answers, time-outs and refused
# connections are tried again first); 2 for arguments that are not the
# host's, 3 for a local problem. The reason goes to stderr. A retry after a
# lost answer may deliver an event twice: site, module and name identify it.
# Needs curl, jq. Keep LF line ends.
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
  handoff_webhook_post "$json"
  echo "$self: posted a test object (\"test\":true) to the webhook"
  exit 0
fi
handoff_event_args "$@"
handoff_module "${self%.*}"
json=$(handoff_event_json) || exit 3
handoff_webhook_post "$json"
exit 0
