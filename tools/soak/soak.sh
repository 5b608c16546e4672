#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soak: the real host with two copies of the plug-in (one per telegram
# layout, file mode and INI mode) against two panel simulators that send
# every event type as fast as the link allows. At the end it checks that
# nothing was lost or left behind:
#   - every frame got its ACK (panel-sim's summary),
#   - each module's batch file was called once per frame (every event type
#     is let through), and each event left its whole .ALR file,
#   - the host's resident memory and open descriptors are flat (start vs.
#     end within a small bound), and no zombie child is left.
# Usage: tools/soak/soak.sh BUILD_DIR [FRAMES]   (FRAMES in all, default 20000)
set -euo pipefail

BUILD=${1:?usage: soak.sh BUILD_DIR [FRAMES]}
FRAMES=${2:-20000}
BUILD=$(cd "$BUILD" && pwd)
HOST=$BUILD/host/zodivev
SIM=$BUILD/tools/panel-sim/panel-sim
MODULE=$BUILD/ORVALDIX.so
for f in "$HOST" "$SIM" "$MODULE"; do
  [ -e "$f" ] || { echo "soak: $f is missing (build first)" >&2; exit 2; }
done
# Allowed growth from start to end (the start is taken once the first
# events have been through, so that what is made once is not counted).
RSS_SLACK_KB=${SOAK_RSS_SLACK_KB:-2048}
FD_SLACK=${SOAK_FD_SLACK:-2}

WORK=$(mktemp -d /tmp/orvaldix-soak-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -z "${SOAK_KEEP:-}" ]; then rm -rf "$WORK"; else echo "soak: kept $WORK" >&2; fi
}
trap cleanup EXIT
cd "$WORK"
mkdir LOG mod
cp "$MODULE" mod/ORVALDIX.so
cp "$MODULE" mod/PANEL2.so

# Every event type passes; the panel simulators' ENQ keeps the watchdog fed.
common="IgnoreRuhe=0
IgnoreAlarm=0
IgnoreMeldung=0
IgnoreVoralarm=0
IgnoreStoerung=0
IgnoreVoralarmOrganisation=0
IgnoreInspektion=0
IgnoreWartung=0
IgnoreRevision=0
WriteToLog=1"
printf '[Config]\nPort=COM2\nProtocolTyp=1\nWriteMsgToIni=0\n%s\n' "$common" > ORVALDIX.INI
printf '[Config]\nPort=COM3\nProtocolTyp=2\nWriteMsgToIni=1\nLengthMeldungsNummerToAdd=4\n%s\n' \
  "$common" > PANEL2.INI
for m in ORVALDIX PANEL2; do
  printf '#!/bin/sh\necho "$1 $2 $3" >> calls-%s.txt\n' "$m" > "$m.BAT"
  chmod 755 "$m.BAT"
done
printf '#!/bin/sh\necho "$1" >> kjarun.txt\n' > kjarun.cmd
chmod 755 kjarun.cmd

# One frame of every event type (and one naming two types) per pass.
cat > layout1.txt <<'SCRIPT'
1 ruhe 1 Ruhe|Halle 1|EG
1 alarm 12 Melder 12|Halle 3|OG Nord
1 meldung 23 Meldung|Halle 2|EG
1 voralarm 34 Voralarm|Lager|UG
1 stoerung 45 Stoerung|Halle 4|OG
1 organisation 56 Orga|Buero|1. OG
1 inspektion 67 Inspekt.|Halle 5|EG
1 wartung 78 Wartung|Technik|UG
1 revision 89 Revision|Halle 6|OG
1 alarm+inspektion 99 Doppelt|Halle 7|EG
SCRIPT
cat > layout2.txt <<'SCRIPT'
2 ruhe 1/0 auto Melder|Halle 1|Ruhe
2 alarm 123/7 auto Melder|Halle 3|Tuer offen
2 meldung 2345/1 auto Meldung|Halle 2|Fenster
2 voralarm 34/2 auto Voralarm|Lager|Rauch leicht
2 stoerung 4567/3 auto Stoerung|Halle 4|Leitung unterbrochen
2 organisation 56/4 auto Orga|Buero|Schluessel
2 inspektion 678/5 auto Inspekt.|Halle 5|Pruefung faellig
2 wartung 78/6 auto Wartung|Technik|Batterie
2 revision 891/8 auto Revision|Halle 6|Abschaltung
2 alarm+inspektion 9/9 0x0F Doppelt|Halle 7|Erster Teil des Texts und der zweite Teil dazu
SCRIPT
PER_PASS=10
HALF=$(( (FRAMES + 1) / 2 ))
PASSES=$(( (HALF + PER_PASS - 1) / PER_PASS ))
SENT_EACH=$(( PASSES * PER_PASS ))

"$SIM" --pty "$WORK/com2" --script layout1.txt --count "$PASSES" --enq-every 1 --quiet \
  > sim1.txt 2>&1 &
SIM1=$!; PIDS+=("$SIM1")
"$SIM" --pty "$WORK/com3" --script layout2.txt --count "$PASSES" --enq-every 1 --quiet \
  > sim2.txt 2>&1 &
SIM2=$!; PIDS+=("$SIM2")
# Every wait is for a condition; its bound is only for a failure, and long
# enough for a loaded machine.
wait_until() {  # wait_until SECONDS COMMAND...: true once COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.1; done
}
for link in com2 com3; do
  wait_until 120 test -e "$link" || { echo "soak: FAIL: panel-sim made no $link" >&2; exit 1; }
done

"$HOST" run --workdir "$WORK" --port-map COM2="$WORK/com2" --port-map COM3="$WORK/com3" \
  mod/ORVALDIX.so mod/PANEL2.so > host.txt 2>&1 &
HOSTPID=$!; PIDS+=("$HOSTPID")

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$HOSTPID/status"; }
fds() { ls "/proc/$HOSTPID/fd" | wc -l; }
calls() { cat calls-ORVALDIX.txt calls-PANEL2.txt 2>/dev/null | wc -l; }

START_S=$(date +%s)
# Warm-up: the first events have made whatever is made once.
warm=$(( FRAMES / 20 > 20 ? 20 : FRAMES / 20 ))
calls_at_least() { [ "$(calls)" -ge "$1" ]; }
wait_until 300 calls_at_least "$warm" || true  # the checks below say what is missing
RSS_START=$(rss); FD_START=$(fds)
RSS_MAX=$RSS_START
echo "soak: $((SENT_EACH * 2)) frames ($SENT_EACH per layout); host pid $HOSTPID," \
     "start: VmRSS ${RSS_START} kB, ${FD_START} descriptors"
# Watch the host while the simulators run.
while kill -0 "$SIM1" 2>/dev/null || kill -0 "$SIM2" 2>/dev/null; do
  kill -0 "$HOSTPID" 2>/dev/null || { echo "soak: FAIL: the host died" >&2; tail -20 host.txt >&2; exit 1; }
  r=$(rss); [ "$r" -gt "$RSS_MAX" ] && RSS_MAX=$r
  sleep 1
done
rc1=0; wait "$SIM1" || rc1=$?
rc2=0; wait "$SIM2" || rc2=$?
# The batch files of the last events may still be starting, and the last
# ones to end may not be reaped yet.
zombies() { ps -o stat= --ppid "$HOSTPID" | grep -c '^Z' || true; }
no_zombies() { [ "$(zombies)" -eq 0 ]; }
wait_until 300 calls_at_least $((SENT_EACH * 2)) || true
wait_until 120 no_zombies || true
RSS_END=$(rss); FD_END=$(fds)
ZOMBIES=$(zombies)
END_S=$(date +%s)

fail=0
check() {  # check CONDITION TEXT
  if eval "$1"; then echo "  ok: $2"; else echo "  FAIL: $2"; fail=1; fi
}
summary1=$(grep 'summary:' sim1.txt | tail -1)
summary2=$(grep 'summary:' sim2.txt | tail -1)
acks1=$(sed -n 's/.* \([0-9]*\) ACKs received.*/\1/p' <<<"$summary1")
acks2=$(sed -n 's/.* \([0-9]*\) ACKs received.*/\1/p' <<<"$summary2")
sent1=$(sed -n 's/.*summary: \([0-9]*\) frames sent.*/\1/p' <<<"$summary1")
sent2=$(sed -n 's/.*summary: \([0-9]*\) frames sent.*/\1/p' <<<"$summary2")
calls1=$(wc -l < calls-ORVALDIX.txt 2>/dev/null || echo 0)
calls2=$(wc -l < calls-PANEL2.txt 2>/dev/null || echo 0)
alr=$(find LOG -name '*.ALR' | wc -l)
msg=$(find LOG -name '*.MSG' | wc -l)
# A whole .ALR file has its six lines.
torn=$(find LOG -name '*.ALR' -print0 | xargs -0 -r wc -l | awk '$2 != "total" && $1 != 6' | wc -l)
frames=$((sent1 + sent2)); acks=$((acks1 + acks2)); batch=$((calls1 + calls2))
echo "soak: $frames frames, $acks ACKs, $batch batch calls, $alr .ALR and $msg .MSG files," \
     "$((END_S - START_S)) s"
echo "soak: VmRSS ${RSS_START} kB at start, ${RSS_END} kB at end (max ${RSS_MAX} kB);" \
     "descriptors ${FD_START} -> ${FD_END}; zombies ${ZOMBIES}"
echo "  layout 1: $summary1"
echo "  layout 2: $summary2"
check '[ "$rc1" -eq 0 ] && [ "$rc2" -eq 0 ]' "panel-sim: every frame got its ACK"
check '[ "$sent1" -eq "$SENT_EACH" ] && [ "$sent2" -eq "$SENT_EACH" ]' "all $((SENT_EACH * 2)) frames were sent"
check '[ "$acks" -eq "$frames" ]' "one ACK per frame ($acks for $frames)"
check '[ "$calls1" -eq "$sent1" ] && [ "$calls2" -eq "$sent2" ]' \
  "one batch call per accepted frame ($calls1 + $calls2 for $sent1 + $sent2)"
check '[ "$alr" -eq "$frames" ] && [ "$msg" -eq "$sent1" ] && [ "$torn" -eq 0 ]' \
  "one whole event file per event ($alr .ALR for $frames, $msg .MSG for $sent1, $torn torn)"
check '[ $((RSS_END - RSS_START)) -le "$RSS_SLACK_KB" ]' \
  "resident memory flat (grew $((RSS_END - RSS_START)) kB, bound $RSS_SLACK_KB kB)"
check '[ $((FD_END - FD_START)) -le "$FD_SLACK" ]' "descriptors flat ($FD_START -> $FD_END)"
check '[ "$ZOMBIES" -eq 0 ]' "no zombie children"
kill -0 "$HOSTPID" 2>/dev/null && check 'true' "the host runs on" || check 'false' "the host runs on"
if [ "$fail" -ne 0 ]; then
  echo "soak: FAIL (work folder kept: $WORK)"; SOAK_KEEP=1; exit 1
fi
echo "soak: ok"
