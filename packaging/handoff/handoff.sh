# SPDX-License-Identifier: Apache-2.0
# handoff.sh - the part the hand-off recipes share: their settings file, the
# event's arguments and text, the JSON object, and the two senders (MQTT with
# mosquitto_pub, HTTP with curl). Sourced by mqtt.BAT, webhook.BAT,
# journal.BAT, mqtt-kjarun.cmd and webhook-kjarun.cmd from the folder they
# stand in; never run on its own. POSIX sh (dash), GNU date, jq, iconv.
#
# Exit codes of every recipe:
#   0  handed on
#   1  the hand-off failed: receiver unreachable, refused it, or did not
#      answer within HANDOFF_TIMEOUT
#   2  called with arguments that are not the host's (not a key, no path, a
#      name that is not eight hexadecimal digits)
#   3  a local problem: a bad setting, an unreadable secret file, a missing
#      tool
#
# The event files and the settings file are outside input: nothing read from
# them is ever run, eval'ed or pasted into JSON or a command's options.

# Bytes are bytes: sed, tr and the patterns below must not decode them in
# the host's locale.
LC_ALL=C
export LC_ALL

handoff_me=$(basename -- "$0")
handoff_here=$(dirname -- "$0")
handoff_tmp=

handoff_warn() { printf '%s: %s\n' "$handoff_me" "$*" >&2; }
# A recipe may redefine handoff_failing CODE TEXT to report a failure its own
# way as well (journal.BAT logs it).
handoff_failing() { :; }
handoff_fail() {
  handoff_code=$1
  shift
  handoff_warn "$*"
  handoff_failing "$handoff_code" "$*"
  exit "$handoff_code"
}

# A private folder (mode 0700) for what must not be on a command line: the
# tools' option files with the password, the token, the URL. Removed on every
# way out, a signal from the host's Kill included.
handoff_cleanup() { [ -z "$handoff_tmp" ] || rm -rf -- "$handoff_tmp"; }
trap handoff_cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
handoff_private_dir() {
  [ -z "$handoff_tmp" ] || return 0
  handoff_tmp=$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/zodivev-handoff.XXXXXX") ||
    handoff_fail 3 "cannot make a private folder in ${TMPDIR:-/tmp}"
}

handoff_trim() {  # handoff_trim TEXT: TEXT without leading and trailing blanks
  set -- "${1#"${1%%[![:space:]]*}"}"
  printf '%s' "${1%"${1##*[![:space:]]}"}"
}

# ---- Settings -------------------------------------------------------------
# handoff.conf beside the recipe (or $HANDOFF_CONF): KEY=VALUE lines, blank
# lines and lines starting with # ignored, blanks around key and value
# dropped, one pair of matching quotes ('...' or "...") around the value
# stripped, nothing else interpreted ($, `, \ stay as they are). Read as data:
# only the keys below are taken, each into a variable of its own.
cfg_mqtt_host=localhost
cfg_mqtt_port=1883
cfg_mqtt_user=
cfg_mqtt_password_file=
cfg_mqtt_topic_prefix=orvaldix
cfg_webhook_url=
cfg_webhook_token_file=
cfg_panel_charset=
cfg_module=
cfg_site=
cfg_timeout=10

handoff_read_conf() {
  handoff_conf=${HANDOFF_CONF:-$handoff_here/handoff.conf}
  if [ ! -e "$handoff_conf" ]; then
    handoff_site
    return 0
  fi
  [ -f "$handoff_conf" ] && [ -r "$handoff_conf" ] ||
    handoff_fail 3 "cannot read the settings file $handoff_conf"
  handoff_cr=$(printf '\r')
  handoff_n=0
  while IFS= read -r handoff_line || [ -n "$handoff_line" ]; do
    handoff_n=$((handoff_n + 1))
    handoff_line=$(handoff_trim "${handoff_line%"$handoff_cr"}")
    case $handoff_line in '' | '#'*) continue ;; esac
    case $handoff_line in
      *=*) ;;
      *)
        handoff_warn "$handoff_conf:$handoff_n: not KEY=VALUE, ignored"
        continue
        ;;
    esac
    handoff_k=$(handoff_trim "${handoff_line%%=*}")
    handoff_v=$(handoff_trim "${handoff_line#*=}")
    case $handoff_v in
      \"*\" | \'*\')
        if [ ${#handoff_v} -ge 2 ]; then
          handoff_q=${handoff_v%"${handoff_v#?}"}
          case $handoff_v in *"$handoff_q") handoff_v=${handoff_v#?} && handoff_v=${handoff_v%?} ;; esac
        fi
        ;;
    esac
    case $handoff_k in
      MQTT_HOST) cfg_mqtt_host=$handoff_v ;;
      MQTT_PORT) cfg_mqtt_port=$handoff_v ;;
      MQTT_USER) cfg_mqtt_user=$handoff_v ;;
      MQTT_PASSWORD_FILE) cfg_mqtt_password_file=$handoff_v ;;
      MQTT_TOPIC_PREFIX) cfg_mqtt_topic_prefix=$handoff_v ;;
      WEBHOOK_URL) cfg_webhook_url=$handoff_v ;;
      WEBHOOK_TOKEN_FILE) cfg_webhook_token_file=$handoff_v ;;
      PANEL_CHARSET) cfg_panel_charset=$handoff_v ;;
      MODULE) cfg_module=$handoff_v ;;
      SITE) cfg_site=$handoff_v ;;
      HANDOFF_TIMEOUT) cfg_timeout=$handoff_v ;;
      # orvaldix-relay's own keys: the same file serves both.
      RELAY_* | HA_DISCOVERY | HA_DISCOVERY_PREFIX | MQTT_CLIENT_ID | MQTT_KEEPALIVE | \
        MQTT_RECONNECT_MAX | MQTT_CA_FILE | MQTT_CERT_FILE | MQTT_KEY_FILE | MQTT_REDELIVER_SECONDS | \
        WEBHOOK_SECRET_FILE | WEBHOOK_CA_FILE | WEBHOOK_RETRY_MAX) ;;
      *) handoff_warn "$handoff_conf:$handoff_n: unknown key '$handoff_k', ignored" ;;
    esac
  done < "$handoff_conf"

  case $cfg_timeout in
    '' | *[!0-9]* | 0) handoff_fail 3 "HANDOFF_TIMEOUT must be a number of seconds above 0: '$cfg_timeout'" ;;
  esac
  [ ${#cfg_timeout} -le 4 ] || handoff_fail 3 "HANDOFF_TIMEOUT is too large: '$cfg_timeout'"
  # The charset becomes iconv's argument: a name, never an option.
  case $cfg_panel_charset in
    -* | *[!A-Za-z0-9_.:-]*) handoff_fail 3 "PANEL_CHARSET is not a character set name: '$cfg_panel_charset'" ;;
  esac
  [ -n "$cfg_mqtt_topic_prefix" ] || cfg_mqtt_topic_prefix=orvaldix
  handoff_site
  return 0
}

# The site's name in topics and objects, as orvaldix-relay has it: SITE=,
# else the host's name and the working folder's base name, every byte that
# is no letter, digit, _ or - made _ (gw01-main).
handoff_site() {
  if [ -z "$cfg_site" ]; then
    cfg_site=$(printf '%s-%s' "$(uname -n)" "$(basename -- "$(pwd -P)")")
    # The host's name may hold a dot, the folder any byte; no newline, as
    # the command substitution dropped the trailing ones.
    cfg_site=$(printf '%s' "$cfg_site" | tr -c 'A-Za-z0-9_-' '_')
    return 0
  fi
  case $cfg_site in
    *[!A-Za-z0-9_-]*)
      handoff_fail 3 "$handoff_conf: SITE='$cfg_site' is not a site name (1 to 64 letters, digits, _ or -)"
      ;;
  esac
  [ ${#cfg_site} -le 64 ] || handoff_fail 3 "$handoff_conf: SITE='$cfg_site' is longer than 64"
}

# The module: $HANDOFF_MODULE, else MODULE= of the settings, else $1 (the
# recipe's own name without its extension: ORVALDIX.BAT -> ORVALDIX). It
# stands in MQTT topics, so no wildcard and no level separator.
handoff_module() {
  module=${HANDOFF_MODULE:-${cfg_module:-$1}}
  case $module in
    '' | *[/+#]* | *[![:graph:]]*) handoff_fail 3 "not a module name for a topic: '$module'" ;;
  esac
}

# A secret: the first line of its file, CR dropped. The file should be
# readable by the host's user alone (chmod 600).
handoff_secret() {  # handoff_secret WHAT FILE: prints the secret
  [ -f "$2" ] && [ -r "$2" ] || handoff_fail 3 "cannot read $1 from '$2'"
  handoff_s=$(sed -n '1{p;q;}' < "$2" | tr -d '\r')
  [ -n "$handoff_s" ] || handoff_fail 3 "$1 file '$2' is empty"
  case $handoff_s in *[![:print:]]*) handoff_fail 3 "$1 in '$2' holds control or 8-bit bytes" ;; esac
  printf '%s' "$handoff_s"
}

# ---- The event --------------------------------------------------------------

# Panel text in UTF-8, for jq and every receiver. PANEL_CHARSET names the
# panel's character set (iconv's names: CP850, CP437, ISO-8859-15, UTF-8...).
# Without it, CP1252: the code page of Windows, and ASCII stays
# ASCII. A text that the charset cannot decode (a byte CP1252 leaves
# undefined, a broken UTF-8 sequence) is taken as ISO-8859-1 instead, which
# maps every byte: the text is never lost, only perhaps shown wrong.
handoff_to_utf8() {  # handoff_to_utf8 TEXT: prints it in UTF-8
  # iconv prints what it converted before the byte it stops at: kept only
  # when it got through.
  handoff_u=$(printf '%s' "$1" | iconv -f "${cfg_panel_charset:-CP1252}" -t UTF-8 2>/dev/null && echo .)
  case $handoff_u in
    *.) printf '%s' "${handoff_u%.}" ;;
    *)
      handoff_warn "the text is not valid ${cfg_panel_charset:-CP1252}; taken as ISO-8859-1"
      printf '%s' "$1" | iconv -f ISO-8859-1 -t UTF-8
      ;;
  esac
}

# One line of a file, CR and NUL dropped, without its trailing blanks, in
# UTF-8; exit status 1 when the file has no such line. The panel fills its
# text fields with blanks to their width: a receiver wants the text, and the
# file keeps the bytes as they came.
handoff_line_of() {  # handoff_line_of FILE SED-ADDRESS-AND-S-COMMAND
  handoff_raw=$(sed -n "$2" < "$1" | tr -d '\r\000'; echo .)
  [ "$handoff_raw" != . ] || return 1
  handoff_raw=${handoff_raw%?}
  handoff_raw=${handoff_raw%"
"}
  handoff_raw=${handoff_raw%"${handoff_raw##*[!	 ]}"}
  handoff_to_utf8 "$handoff_raw"
}

handoff_is_int() {  # a decimal integer as the host writes one (%d), 32-bit
  case $1 in
    '' | - | *[!0-9-]* | ?*-* | -0* | 0?*) return 1 ;;
  esac
  [ ${#1} -le 11 ]
}

# ORVALDIX.BAT KEY PATH [NAME]: sets key, path, name, time, text (has_text),
# and for a .MSG file msg1, msg2 (has_msg1, has_msg2); is_msg tells which.
handoff_event_args() {
  key=${1-}
  path=${2-}
  name=${3-}
  handoff_is_int "$key" || handoff_fail 2 "not an alarm key: '$key'"
  [ -n "$path" ] || handoff_fail 2 "no event file path given (called as: KEY PATH [NAME])"
  # In INI mode the name is absent (or empty): the .ALR file's name holds it.
  if [ -z "$name" ]; then
    name=$(basename -- "$path")
    name=${name%.*}
  fi
  case $name in
    [0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]) ;;
    *) handoff_fail 2 "not an event name (eight hexadecimal digits): '$name'" ;;
  esac
  # The time is when the plug-in wrote the event file, local time with its
  # offset. The name is only an identity: it is the first second from the
  # clock on that no earlier event has taken, so in a burst it runs ahead of
  # the clock. Without a readable file the name's second is the best left.
  if [ -f "$path" ] && [ -r "$path" ]; then
    time=$(date -r "$path" '+%Y-%m-%dT%H:%M:%S%:z') ||
      handoff_fail 3 "date cannot read the time of '$path'"
  else
    time=$(date -d "@$(printf '%d' "0x$name")" '+%Y-%m-%dT%H:%M:%S%:z') ||
      handoff_fail 3 "date cannot format the time of '$name'"
  fi

  case $path in
    *.[Aa][Ll][Rr]) is_msg=false && handoff_text_line=2 ;;
    *) is_msg=true && handoff_text_line=1 ;;
  esac
  text='' msg1='' msg2='' has_text=false has_msg1=false has_msg2=false
  if [ -f "$path" ] && [ -r "$path" ]; then
    text=$(handoff_line_of "$path" "${handoff_text_line}{p;q;}") && has_text=true
    if $is_msg; then
      # From line 3 on: the text of line 1 may itself begin with "Msg1=".
      msg1=$(handoff_line_of "$path" '3,${/^Msg1=/{s///p;q;};}') && has_msg1=true
      msg2=$(handoff_line_of "$path" '3,${/^Msg2=/{s///p;q;};}') && has_msg2=true
    fi
  else
    # The plug-in could not write it (LOG folder missing or not writable);
    # the event is handed on all the same, without its text.
    handoff_warn "the event file '$path' cannot be read; handed on without its text"
  fi
  return 0
}

# The event as one JSON object on one line, built by jq from its parts.
# event_type: the event's type as the plug-in names it in
# $ORVALDIX_EVENT_TYPE (alarm, stoerung, ...); absent from the object when
# the plug-in did not say (a type byte of two types, a hand run).
handoff_event_json() {
  jq -n -c --arg site "$cfg_site" --arg mod "$module" --argjson key "$key" --arg name "$name" --arg path "$path" \
    --arg time "$time" --arg text "$text" --argjson has_text "$has_text" \
    --argjson is_msg "$is_msg" --arg msg1 "$msg1" --argjson has_msg1 "$has_msg1" \
    --arg msg2 "$msg2" --argjson has_msg2 "$has_msg2" --arg type "${ORVALDIX_EVENT_TYPE:-}" \
    '{site: $site, module: $mod, key: $key, name: $name, path: $path, time: $time,
      text: (if $has_text then $text else null end)}
     + if $is_msg then {msg1: (if $has_msg1 then $msg1 else null end),
                        msg2: (if $has_msg2 then $msg2 else null end)}
       else {} end
     + if $type != "" then {event_type: $type} else {} end' ||
    handoff_fail 3 "jq cannot build the event's JSON object"
}

# kjarun.cmd ALARM: sets alarm and time (now).
handoff_watchdog_args() {
  alarm=${1-}
  handoff_is_int "$alarm" || handoff_fail 2 "not an alarm number: '$alarm'"
  time=$(date '+%Y-%m-%dT%H:%M:%S%:z')
}

handoff_watchdog_json() {
  jq -n -c --arg site "$cfg_site" --arg mod "$module" --argjson alarm "$alarm" --arg time "$time" \
    '{site: $site, module: $mod, alarm: $alarm, time: $time,
      text: "the alarm panel has stopped polling the serial line"}' ||
    handoff_fail 3 "jq cannot build the watchdog's JSON object"
}

# RECIPE --test: a hand test of the way to the receiver that no receiver can
# take for an alarm. Its object says "test": true, has no key, no name and no
# path, and MQTT publishes it on <prefix>/<site>/<module>/test, beside the events'
# topic, so that a subscriber of .../event never sees it.
handoff_is_test() { [ "$#" -eq 1 ] && [ "$1" = --test ]; }

handoff_test_json() {  # handoff_test_json RECIPE-NAME
  jq -n -c --arg site "$cfg_site" --arg mod "$module" --arg time "$(date '+%Y-%m-%dT%H:%M:%S%:z')" \
    --arg text "a test of the hand-off by $1 --test; no alarm, no event of the panel" \
    '{site: $site, module: $mod, test: true, time: $time, text: $text}' ||
    handoff_fail 3 "jq cannot build the test's JSON object"
}

handoff_need() {  # handoff_need TOOL PACKAGE
  command -v "$1" > /dev/null 2>&1 || handoff_fail 3 "$1 not found (Debian package $2)"
}

# ---- MQTT -------------------------------------------------------------------

# handoff_mqtt_publish TOPIC JSON: QoS 1 (mosquitto_pub ends after the
# broker's PUBACK), not retained. User and password go in mosquitto_pub's
# options file in the private folder (XDG_CONFIG_HOME), never on its command
# line; the message goes on stdin. mosquitto_pub has no overall time-out of
# its own: timeout(1) bounds it, a blackholed broker included.
handoff_mqtt_publish() {
  handoff_need mosquitto_pub mosquitto-clients
  handoff_need timeout coreutils
  case $cfg_mqtt_port in
    '' | *[!0-9]* | 0 | ??????*) handoff_fail 3 "MQTT_PORT is not a port number: '$cfg_mqtt_port'" ;;
  esac
  case $cfg_mqtt_host in
    '' | -* | *[![:graph:]]*) handoff_fail 3 "MQTT_HOST is not a host name: '$cfg_mqtt_host'" ;;
  esac
  case $cfg_mqtt_topic_prefix in
    *[+#]* | *[![:graph:]]*) handoff_fail 3 "MQTT_TOPIC_PREFIX holds a wildcard or a blank: '$cfg_mqtt_topic_prefix'" ;;
  esac
  handoff_private_dir
  # Written afresh: a site's own ~/.config/mosquitto_pub does not apply.
  : > "$handoff_tmp/mosquitto_pub"
  if [ -n "$cfg_mqtt_user" ]; then
    case $cfg_mqtt_user in *[![:print:]]*) handoff_fail 3 "MQTT_USER holds control bytes" ;; esac
    printf '%s\n' "-u $cfg_mqtt_user" >> "$handoff_tmp/mosquitto_pub"
  fi
  if [ -n "$cfg_mqtt_password_file" ]; then
    [ -n "$cfg_mqtt_user" ] || handoff_fail 3 "MQTT_PASSWORD_FILE is set but MQTT_USER is not"
    handoff_pw=$(handoff_secret "the MQTT password" "$cfg_mqtt_password_file") || exit 3
    printf '%s\n' "-P $handoff_pw" >> "$handoff_tmp/mosquitto_pub"
  fi
  handoff_rc=0
  printf '%s' "$2" | XDG_CONFIG_HOME=$handoff_tmp timeout -k 2 "$cfg_timeout" \
    mosquitto_pub -h "$cfg_mqtt_host" -p "$cfg_mqtt_port" -q 1 -t "$1" -s || handoff_rc=$?
  case $handoff_rc in
    0) return 0 ;;
    124 | 137) handoff_fail 1 "no answer from the MQTT broker $cfg_mqtt_host:$cfg_mqtt_port within $cfg_timeout s; not published to $1" ;;
    *) handoff_fail 1 "publishing to $1 on $cfg_mqtt_host:$cfg_mqtt_port failed (mosquitto_pub exit $handoff_rc)" ;;
  esac
}

# ---- HTTP ---------------------------------------------------------------------

# handoff_webhook_post JSON: POST to WEBHOOK_URL. URL and bearer token go in
# curl's options file in the private folder (they may both be secrets),
# never on its command line; -q keeps a ~/.curlrc (say one with --insecure)
# out. TLS is verified (curl's default, never switched off). Three tries
# (curl retries time-outs, connection refusals and 408/429/5xx answers), each
# bounded, so that the tries and the two one-second pauses between them stay
# within HANDOFF_TIMEOUT; timeout(1) holds the whole to it, which cuts the
# last try short only when the time-out leaves less than a second a try. A
# retry may deliver an event twice when an answer was lost: module and name
# identify it.
handoff_webhook_post() {
  handoff_need curl curl
  handoff_need timeout coreutils
  case $cfg_webhook_url in
    http://* | https://*) ;;
    '') handoff_fail 3 "WEBHOOK_URL is not set in ${handoff_conf:-handoff.conf}" ;;
    *) handoff_fail 3 "WEBHOOK_URL is not an http:// or https:// address" ;;
  esac
  # Kept out so that the options file's quoting stays plain: a URL writes
  # these percent-encoded anyway.
  case $cfg_webhook_url in
    *[\"\\]* | *[![:graph:]]*) handoff_fail 3 "WEBHOOK_URL holds a blank, a quote or a backslash" ;;
  esac
  handoff_private_dir
  {
    printf 'url = "%s"\n' "$cfg_webhook_url"
    printf '%s\n' 'header = "Content-Type: application/json"'
    if [ -n "$cfg_webhook_token_file" ]; then
      handoff_tok=$(handoff_secret "the webhook token" "$cfg_webhook_token_file") || exit 3
      case $handoff_tok in *[\"\\\ ]*) handoff_fail 3 "the webhook token holds a blank, a quote or a backslash" ;; esac
      printf 'header = "Authorization: Bearer %s"\n' "$handoff_tok"
    fi
  } > "$handoff_tmp/curl.conf"
  handoff_try=$(((cfg_timeout - 2) / 3))
  [ "$handoff_try" -ge 1 ] || handoff_try=1
  handoff_connect=5
  [ "$handoff_connect" -le "$handoff_try" ] || handoff_connect=$handoff_try
  handoff_rc=0
  printf '%s' "$1" | timeout -k 2 "$cfg_timeout" curl -q --config "$handoff_tmp/curl.conf" \
    --silent --show-error --fail --proto =http,https --connect-timeout "$handoff_connect" \
    --max-time "$handoff_try" --retry 2 --retry-delay 1 --retry-connrefused \
    --retry-max-time "$cfg_timeout" --data-binary @- --output /dev/null || handoff_rc=$?
  case $handoff_rc in
    0) return 0 ;;
    22) handoff_fail 1 "the webhook answered with an error status (4xx or 5xx)" ;;
    28 | 124 | 137) handoff_fail 1 "no answer from the webhook within the time-out" ;;
    *) handoff_fail 1 "posting to the webhook failed (curl exit $handoff_rc)" ;;
  esac
}
