#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion against the built programs: each case is a command
# shellcheck disable=SC2016  # the inner script's variables are its own
# line (the last word the one being completed) and a word the completion
# must offer.
#   test_completion.sh COMPLETION_FILE ZODIVEV ORVALDIX PANEL_SIM [RELAY_COMPLETION RELAY]
set -u
file=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") zodivev=$2 orvaldix=$3 panel_sim=$4
relay_file=${5:+$(cd "$(dirname "$5")" && pwd)/$(basename "$5")} relay=${6:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/mods" && touch "$scratch/mods/ORVALDIX.so" "$scratch/mods/notes.txt"
# A device for --port-map: the completion lists what is there.
device=$(for d in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do [ -e "$d" ] && echo "$d" && break; done)
failed=0

# complete WANT UNWANTED WORDS...: completes the last of WORDS.
complete_case() {
  local want=$1 unwanted=$2; shift 2
  local got
  local sourced=$file
  [ "${1##*/}" = orvaldix-relay ] && sourced=$relay_file
  got=$(cd "$scratch" && bash -c '
    source "$0"
    COMP_WORDS=("${@}"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    case ${1##*/} in panel-sim) _panel_sim ;; orvaldix-relay) _orvaldix_relay ;; *) _zodivev ;; esac
    printf "%s\n" "${COMPREPLY[@]}"' "$sourced" "$@")
  if ! grep -qxF -- "$want" <<<"$got" || { [ -n "$unwanted" ] && grep -qxF -- "$unwanted" <<<"$got"; }; then
    echo "FAIL: '$*' offers:"; echo "$got" | head -20; echo "  (wanted '$want'${unwanted:+, not '$unwanted'})"
    failed=1
  else
    echo "ok: '$*' offers '$want'"
  fi
}

complete_case run "" "$zodivev" r
complete_case ports "" "$zodivev" p
complete_case decode "" "$orvaldix" d
complete_case --workdir "" "$zodivev" run --wo
complete_case --status-queue "" "$zodivev" check --status-q
complete_case --json "" "$orvaldix" decode --j
complete_case --all "" "$zodivev" ports --a
complete_case --user "" "$zodivev" ports --u
complete_case root "" "$zodivev" ports --user roo
complete_case --ack-timeout "" "$panel_sim" --ack
complete_case --trace-queue "" "$zodivev" run --trace-q
complete_case --speed "" "$panel_sim" --sp
complete_case json "" "$zodivev" run --status-format j
complete_case --status-format=json "" "$zodivev" run --status-format=j
complete_case --realtime "" "$zodivev" run --realt
complete_case --realtime=10 "" "$zodivev" run --realtime=1
# Its value goes only after '=': the next word is a module.
complete_case mods/ORVALDIX.so 10 "$zodivev" run --realtime mods/
complete_case mods/ORVALDIX.so mods/notes.txt "$zodivev" run mods/
complete_case COM2= "" "$zodivev" run --port-map CO
if [ -n "$device" ]; then
  complete_case "COM2=$device" "" "$zodivev" run --port-map "COM2=${device:0:8}"
  complete_case "--port-map=COM2=$device" "" "$zodivev" check "--port-map=COM2=${device:0:8}"
  complete_case "$device" "" "$panel_sim" --device "${device:0:8}"
else
  echo "note: no serial device here; the device cases are left out"
fi
if [ -n "$relay" ]; then
  complete_case watchdog "" "$relay" w
  complete_case --version "" "$relay" --v
  complete_case --metrics "" "$relay" status --m
  complete_case --status-socket --metrics "$relay" run --s
  complete_case --module "" "$relay" watchdog --mo
  complete_case mods "" "$relay" add --site mo
  complete_case --site=mods "" "$relay" status --site=mo
  complete_case mods/notes.txt "" "$relay" add ORVALDIX 8000 mods/n
else
  echo "note: no orvaldix-relay in this build; its cases are left out"
fi
exit $failed
