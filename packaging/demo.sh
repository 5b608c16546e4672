#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo: the host with two plug-in modules, each on a simulated panel on a
# pseudo-terminal pair, in a scratch folder. Ends by itself in about 20 s.
# With mosquitto installed, ORVALDIX's batch file is the MQTT hand-off recipe
# and a subscriber on a local broker shows each event arriving.
#   ORVALDIX  layout 1, event text in .MSG files
#   ABC       a renamed copy: layout 2, event text in kjamsg*.ini, and its
#             watchdog set to raise its alarm at once (Timeout=0)
set -euo pipefail
BUILD=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=$(mktemp -d /tmp/orvaldix-demo-XXXXXX)
HOST="$BUILD/host/zodivev"
SIM="$BUILD/tools/panel-sim/panel-sim"

mkdir -p "$DEMO/LOG"
cp "$BUILD/ORVALDIX.so" "$DEMO/ORVALDIX.so"
cp "$BUILD/ORVALDIX.so" "$DEMO/ABC.so"

# With mosquitto installed, ORVALDIX's events go to a broker on a free
# loopback port through the MQTT recipe, and a subscriber prints them.
MQTT_PORT=
if command -v mosquitto_pub >/dev/null && command -v mosquitto_sub >/dev/null &&
   command -v jq >/dev/null && MOSQUITTO=$(command -v mosquitto || ls /usr/sbin/mosquitto 2>/dev/null); then
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest file %s\nlog_type all\nuser %s\n' \
      "$port" "$DEMO/broker.log" "$(id -un)" > "$DEMO/broker.conf"
    : > "$DEMO/broker.log"
    "$MOSQUITTO" -c "$DEMO/broker.conf" >/dev/null 2>&1 &
    BROKER_PID=$!
    for _ in $(seq 50); do
      grep -q ' running' "$DEMO/broker.log" 2>/dev/null && break
      kill -0 "$BROKER_PID" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$BROKER_PID" 2>/dev/null && grep -q ' running' "$DEMO/broker.log"; then
      MQTT_PORT=$port; break
    fi
    wait "$BROKER_PID" 2>/dev/null || true  # the port was taken: another one
  done
fi

# Batch files: print what they receive and the event file they are handed.
for m in ORVALDIX ABC; do
  cat > "$DEMO/$m.BAT" <<'BAT'
#!/bin/sh
echo "    batch $(basename "$0"): key=$1 path=$2 name=${3-}"
sed 's/^/    | /' "$2" 2>/dev/null
BAT
  chmod +x "$DEMO/$m.BAT"
done
if [ -n "$MQTT_PORT" ]; then
  cp "$ROOT/packaging/handoff/mqtt.BAT" "$DEMO/ORVALDIX.BAT"
  cp "$ROOT/packaging/handoff/handoff.sh" "$DEMO/"
  printf 'MQTT_HOST=127.0.0.1\nMQTT_PORT=%s\nHANDOFF_TIMEOUT=5\n' "$MQTT_PORT" > "$DEMO/handoff.conf"
fi
cat > "$DEMO/kjarun.cmd" <<'CMD'
#!/bin/sh
echo "    kjarun.cmd: watchdog alarm number $1"
CMD
chmod +x "$DEMO/kjarun.cmd"

# ORVALDIX: the defaults, but faults (Stoerung) are let through.
cat > "$DEMO/ORVALDIX.INI" <<'INI'
; demo settings: everything else takes its default and is written back
[Config]
IgnoreStoerung=0
INI
# ABC: layout 2 on COM3, text into kjamsg*.ini, detector range 100-199 adds 5.
cat > "$DEMO/ABC.INI" <<'INI'
[Config]
Port=COM3
ProtocolTyp=2
WriteMsgToIni=1
UseMelderLineFilter=1
[WatchDog]
Timeout=0
SleepAfterAlarm=1
[MelderFilter]
Filter1_From=100
Filter1_To=199
Filter1_Offset=5
INI

# A "#=" line labels the frames after it: the demo shows the label beside
# panel-sim's "sent frame" line of each.
cat > "$DEMO/orvaldix.script" <<'SCRIPT'
#= Alarm of group 12: passed on (status line, files, batch call)
1 0x01 12 Melder 12|Halle 3|OG Nord
sleep 500
#= Stoerung (a fault): passed on, since IgnoreStoerung=0
1 0x08 7 Stoerung|Netzteil|Keller
sleep 500
#= Ruhe (idle): suppressed by IgnoreRuhe=1: acknowledged, and nothing else (no line, file or call)
1 0x00 12 Ruhe|Halle 3|
#= Wartung (maintenance): suppressed by IgnoreWartung=1: acknowledged, and nothing else
1 0x40 3 Wartung|Halle 1|
sleep 500
# a sign of life
enq
SCRIPT
cat > "$DEMO/abc.script" <<'SCRIPT'
#= layout 2, detector 123/7 (range 100-199: key + 5): passed on
2 0x01 123/7 auto Melder|Halle 3|Tuer offen
sleep 500
#= layout 2, detector 42/1: passed on
2 0x01 42/1 auto Rauch|Lager|Sektion B
SCRIPT

# panel-sim's lines with a prefix, and each sent frame with its label.
panel_lines() {  # panel_lines PREFIX SCRIPT
  local prefix=$1 script=$2 label='' n=0 line
  local -A at=()
  while IFS= read -r line; do
    n=$((n + 1))
    case $line in
      '#= '*) label=${line#'#= '} ;;
      '#'* | sleep* | enq* | '') ;;
      *) at[$n]=$label ;;
    esac
  done < "$script"
  local pattern="${script##*/} line ([0-9]+)\\)"
  while IFS= read -r line; do
    printf '%s%s\n' "$prefix" "$line"
    if [[ $line =~ $pattern ]] && [ -n "${at[${BASH_REMATCH[1]}]:-}" ]; then
      printf '%s    ^ %s\n' "$prefix" "${at[${BASH_REMATCH[1]}]}"
    fi
  done
}

echo "== demo folder: $DEMO"
cleanup() { kill "${PIDS[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
PIDS=()
[ -z "$MQTT_PORT" ] || PIDS+=("$BROKER_PID")
trap cleanup EXIT

if [ -n "$MQTT_PORT" ]; then
  echo "== ORVALDIX.BAT is packaging/handoff/mqtt.BAT: events go to the MQTT broker on 127.0.0.1:$MQTT_PORT"
  # Not a pipeline: $! must be the subscriber itself, for the cleanup.
  stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'orvaldix/#' -q 1 -v \
    > >(sed -u 's/^/mqtt  | /') 2>&1 &
  PIDS+=($!)
  # Not retained: the subscription must stand before the first event.
  for _ in $(seq 50); do grep -q 'Received SUBSCRIBE' "$DEMO/broker.log" && break; sleep 0.1; done
else
  echo "== (install mosquitto, mosquitto-clients and jq to see the events arrive at an MQTT broker)"
fi

echo "== the panels leave after 12 s (panel-sim --exit-after 12); the host's lines 'the device is gone"
echo "   (hang-up)' that follow are the demo's own panels leaving, not a fault"
"$SIM" --pty "$DEMO/panel1" --script "$DEMO/orvaldix.script" --enq-every 2 --exit-after 12 \
  2>&1 | panel_lines 'panel COM2 | ' "$DEMO/orvaldix.script" &
PIDS+=($!)
SIMS=($!)
"$SIM" --pty "$DEMO/panel2" --script "$DEMO/abc.script" --enq-every 2 --exit-after 12 \
  2>&1 | panel_lines 'panel COM3 | ' "$DEMO/abc.script" &
PIDS+=($!)
SIMS+=($!)
for _ in $(seq 50); do [ -e "$DEMO/panel1" ] && [ -e "$DEMO/panel2" ] && break; sleep 0.1; done

"$HOST" run --workdir "$DEMO" --port-map "COM2=$DEMO/panel1" --port-map "COM3=$DEMO/panel2" \
  "$DEMO/ORVALDIX.so" "$DEMO/ABC.so" &
HOST_PID=$!
PIDS+=($HOST_PID)
wait "${SIMS[@]}" 2>/dev/null || true
echo "== both panels have left, as the demo has them do: the host waits for their lines to come back"
sleep 2
kill -TERM "$HOST_PID" 2>/dev/null || true
wait "$HOST_PID" 2>/dev/null || true
sleep 0.3

echo
echo "== files in $DEMO/LOG"
ls -l "$DEMO/LOG"
for f in "$DEMO"/LOG/*.ALR "$DEMO"/LOG/*.MSG; do
  [ -e "$f" ] || continue
  echo "-- $(basename "$f")"; cat "$f"
done
for f in "$DEMO"/kjamsg*.ini; do
  [ -e "$f" ] || continue
  echo "-- $(basename "$f")"; cat "$f"
done
echo "-- the log of today (hex dump of each frame)"
cat "$DEMO"/LOG/ORVALDIX_*.LOG 2>/dev/null | head -20 | cat -v
echo
echo "== ORVALDIX.INI after the start (every number written back):"
head -12 "$DEMO/ORVALDIX.INI"; echo "   ..."
echo "== done; the folder stays for a look: $DEMO"
