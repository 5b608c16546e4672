#!/usr/bin/env bash
# The Debian package from end to end: builds it in a folder of its own,
# installs it with apt-get, runs the installed zodivev (--help, ports, a check
# that fails and one that passes on a folder made from the samples, and the
# unit's command line with panel-sim sending one alarm), removes and purges it. Needs root; leaves the machine as it found it (the user
# zodivev is removed again when this script's install made it).
#
#   packaging/test-package.sh [WORK_DIR]
#
# Exit status 0 when all went well, 77 (skipped) when not root or when a
# zodivev package is installed already, 1 otherwise.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: skipped: needs root for apt-get install" >&2
  exit 77
fi
# One at a time on this machine (two build trees may test at once): the
# second waits, then finds the package gone again. Background children get
# the lock's descriptor closed (9>&-): one that outlives a killed run must
# not hold the lock for good.
exec 9>/run/lock/zodivev-test-package.lock
flock 9
if dpkg-query -W -f='${Status}' zodivev 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-package: skipped: a zodivev package is installed already; it is left alone" >&2
  exit 77
fi

WORK=${1:-}
own_work=no
if [ -z "$WORK" ]; then
  WORK=$(mktemp -d /tmp/zodivev-package-XXXXXX)
  own_work=yes
fi
mkdir -p "$WORK"
user_existed=no
getent passwd zodivev >/dev/null && user_existed=yes
group_existed=no
getent group zodivev >/dev/null && group_existed=yes
etc_existed=no
[ -e /etc/zodivev ] && etc_existed=yes
sim_pid=

cleanup() {
  local rc=$?
  set +e  # every step of the clean-up is tried
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' zodivev 2>/dev/null | grep -q 'installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zodivev >/dev/null 2>&1 || true
  fi
  [ "$user_existed" = no ] && userdel zodivev 2>/dev/null
  [ "$group_existed" = no ] && getent group zodivev >/dev/null && groupdel zodivev 2>/dev/null
  [ "$etc_existed" = no ] && rmdir /etc/zodivev 2>/dev/null
  [ "$own_work" = yes ] && rm -rf "$WORK"
  exit $rc
}
trap cleanup EXIT

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() { echo "test-package: $*"; }

step "building the package in $WORK/build"
cmake -S "$SRC" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  -DORVALDIX_TESTS=OFF -DORVALDIX_BENCH=OFF >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log"; fail "configure"; }
cmake --build "$WORK/build" >"$WORK/build.log" 2>&1 || { tail -30 "$WORK/build.log"; fail "build"; }
(cd "$WORK/build" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
deb=$(ls "$WORK"/build/zodivev_*.deb)
step "built $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zodivev ./usr/bin/orvaldix ./usr/bin/panel-sim ./usr/lib/libzodivev.so \
  ./usr/lib/zodivev/ORVALDIX.so ./usr/lib/systemd/system/zodivev@.service \
  ./usr/share/doc/zodivev/README.md ./usr/share/doc/zodivev/ORVALDIX.INI.sample \
  ./usr/share/doc/zodivev/ORVALDIX.BAT.sample ./usr/share/doc/zodivev/kjarun.cmd.sample \
  ./usr/share/doc/zodivev/zodivev.conf.sample ./usr/share/doc/zodivev/handoff/mqtt.BAT \
  ./usr/share/doc/zodivev/handoff/webhook.BAT ./usr/share/doc/zodivev/handoff/journal.BAT \
  ./usr/share/doc/zodivev/handoff/mqtt-kjarun.cmd ./usr/share/doc/zodivev/handoff/webhook-kjarun.cmd \
  ./usr/share/doc/zodivev/handoff/handoff.sh ./usr/share/doc/zodivev/handoff/handoff.conf.sample; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q libsystemd0 <<<"$depends" || fail "Depends lacks libsystemd0: $depends"

step "installing it with apt-get"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log"; fail "apt-get install"; }
zodivev --help | grep -q 'zodivev check' || fail "zodivev --help"
orvaldix --help | grep -q 'orvaldix decode' || fail "orvaldix --help"
for f in /usr/bin/zodivev /usr/bin/orvaldix /usr/lib/zodivev/ORVALDIX.so; do
  if ldd "$f" | grep -q 'not found'; then
    ldd "$f"
    fail "$f does not find its libraries"
  fi
done
id -nG zodivev | tr ' ' '\n' | grep -qx dialout || fail "user zodivev is not in group dialout"
if command -v systemd-analyze >/dev/null; then
  (cd "$WORK" && cp /usr/lib/systemd/system/zodivev@.service zodivev@package.service &&
    systemd-analyze verify --man=no ./zodivev@package.service) || fail "systemd-analyze verify"
fi

step "checking a folder made from the samples against panel-sim"
site="$WORK/site"
mkdir -p "$site/LOG"
cp /usr/share/doc/zodivev/ORVALDIX.INI.sample "$site/ORVALDIX.INI"
cp /usr/share/doc/zodivev/ORVALDIX.BAT.sample "$site/ORVALDIX.BAT"
cp /usr/share/doc/zodivev/kjarun.cmd.sample "$site/kjarun.cmd"
panel-sim --pty "$WORK/panel" --quiet >"$WORK/panel-sim.log" 2>&1 9>&- &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$WORK/panel" ] && break
  sleep 0.1
done
[ -e "$WORK/panel" ] || { cat "$WORK/panel-sim.log"; fail "panel-sim made no pseudo-terminal"; }
zodivev ports >"$WORK/ports.log" 2>&1 || { cat "$WORK/ports.log"; fail "zodivev ports"; }
# One broken setting first: a batch file with CRLF line ends, which /bin/sh
# runs wrongly. ORVALDIX's check must name it and exit 1.
sed -i 's/$/\r/' "$site/ORVALDIX.BAT"
rc=0
orvaldix check --workdir "$site" --port-map "COM2=$WORK/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/check-broken.log" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q '^problem: .*CRLF' "$WORK/check-broken.log" ||
  { cat "$WORK/check-broken.log"; fail "check of a CRLF batch file (exit $rc)"; }
sed -i 's/\r$//' "$site/ORVALDIX.BAT"
settings_before=$(cat "$site/ORVALDIX.INI")
orvaldix check --workdir "$site" --port-map "COM2=$WORK/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/check.log" 2>&1 || { cat "$WORK/check.log"; fail "orvaldix check"; }
grep -q '^ok: a start of ORVALDIX' "$WORK/check.log" || { cat "$WORK/check.log"; fail "check"; }
# The host's own check: the module's interface and the port it asks for.
zodivev check --workdir "$site" --port-map "COM2=$WORK/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/host-check.log" 2>&1 || { cat "$WORK/host-check.log"; fail "zodivev check"; }
grep -q '^ok: ORVALDIX opens port COM2' "$WORK/host-check.log" ||
  { cat "$WORK/host-check.log"; fail "zodivev check"; }
orvaldix decode --workdir "$site" 02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B \
  >"$WORK/decode.log" 2>&1 || { cat "$WORK/decode.log"; fail "orvaldix decode"; }
grep -q '^accepted: ' "$WORK/decode.log" || { cat "$WORK/decode.log"; fail "orvaldix decode"; }
[ "$(cat "$site/ORVALDIX.INI")" = "$settings_before" ] || fail "check or decode wrote the settings"
kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null || true
sim_pid=

step "running the unit's command line with panel-sim sending one alarm"
echo '1 alarm 12 Melder 12|Halle 3|OG Nord' >"$WORK/alarm.script"
panel-sim --pty "$WORK/panel" --script "$WORK/alarm.script" --enq-every 2 --exit-after 6 \
  >"$WORK/panel-sim.log" 2>&1 9>&- &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$WORK/panel" ] && break
  sleep 0.1
done
mkdir -p "$WORK/run"
ZODIVEV_OPTS="--workdir $site --port-map COM2=$WORK/panel" ZODIVEV_MODULE=/usr/lib/zodivev/ORVALDIX.so
# shellcheck disable=SC2086  # the options are words, as systemd splits them
timeout -s TERM 8 /usr/bin/zodivev run --run-dir "$WORK/run" $ZODIVEV_OPTS $ZODIVEV_MODULE \
  >"$WORK/run.log" 2>&1 || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
grep -q 'Alr:8000 Msg:Melder 12/Halle 3' "$WORK/run.log" || { cat "$WORK/run.log"; fail "no status line of the event"; }
grep -q 'summary: 1 frames sent, 1 ACKs received, 0 ACK time-outs' "$WORK/panel-sim.log" ||
  { cat "$WORK/panel-sim.log"; fail "the alarm got no ACK"; }
ls "$site"/LOG/*.ALR >/dev/null 2>&1 || fail "no .ALR file written"

step "removing it"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=120 zodivev >"$WORK/remove.log" 2>&1 ||
  { cat "$WORK/remove.log"; fail "apt-get remove"; }
[ ! -e /usr/bin/zodivev ] || fail "/usr/bin/zodivev is still there after removal"
[ ! -e /usr/bin/orvaldix ] || fail "/usr/bin/orvaldix is still there after removal"
[ ! -e /usr/lib/zodivev/ORVALDIX.so ] || fail "ORVALDIX.so is still there after removal"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zodivev >/dev/null 2>&1 || true
step "ok"
