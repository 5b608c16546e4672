#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package from end to end: builds it in a folder of its own with
# Debian's hardening build flags, checks its contents, lintian's verdict
# (no error, no warning that the package's overrides do not explain) and
# the unit's exposure (systemd-analyze security, offline), installs it with
# apt-get, runs the installed zodivev (--help, ports, a check that fails and
# one that passes on a folder made from the samples, and the unit's command
# line with panel-sim sending one alarm), removes and purges it.
#
# The install goes into a throw-away Debian root made by mmdebstrap (this
# machine's release, from its apt sources), so the test leaves the machine
# as it was. Where mmdebstrap is missing or cannot make a root (no mirror),
# it installs onto this machine and removes everything again (the user
# zodivev too, when this script's install made it).
#
#   packaging/test-package.sh [WORK_DIR]
#   ORVALDIX_PACKAGE_ROOT=host   install onto this machine all the same
#   packaging/test-package.sh --arch arm64|armhf [WORK_DIR]
#                                an ARM build's package, inspected only (below)
#
# Needs root. Exit status 0 when all went well, 77 (skipped) when not root,
# or when installing onto this machine and a zodivev package is installed
# already; 1 otherwise.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)

# build_package ARCH [CMAKE ARGS...]: the package of the sources in
# ${BUILD_SRC:-$SRC} built in ${BUILD_DIR:-$WORK/build} with Debian's build
# flags for ARCH (fortify, stack protector, relro and bindnow), as
# dpkg-buildpackage would have them; its path in $deb. Uses the caller's
# fail.
build_package() {
  local arch=$1; shift
  local src=${BUILD_SRC:-$SRC} dir=${BUILD_DIR:-$WORK/build}
  eval "$(DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" \
    -DORVALDIX_TESTS=OFF -DORVALDIX_BENCH=OFF >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure"; }
  cmake --build "$dir" >"$dir.build.log" 2>&1 || { tail -30 "$dir.build.log"; fail "build"; }
  # A package of an earlier run in a WORK_DIR given again is not this one.
  rm -f "$dir"/zodivev_*.deb
  (cd "$dir" && cpack -G DEB >"$dir.cpack.log" 2>&1) || { cat "$dir.cpack.log"; fail "cpack"; }
  deb=$(ls "$dir"/zodivev_*_"$arch".deb 2>/dev/null) || fail "no zodivev_*_$arch.deb built"
}

# packaging/test-package.sh --arch arm64|armhf [WORK_DIR]: the package of an
# ARM build, made by the same CPack rules with the architecture's toolchain
# file, and inspected: its Architecture field, its dependencies (found by
# dpkg-shlibdeps from the target's multiarch libraries), its contents, what
# `file` says of its programs and libraries, and lintian's verdict. It is not
# installed: this machine cannot run it without an emulator.
if [ "${1:-}" = --arch ]; then
  arch=${2:-}
  case "$arch" in
    arm64) toolchain=toolchain-aarch64-linux-gnu.cmake machine='ARM aarch64' bits=64 ;;
    armhf) toolchain=toolchain-arm-linux-gnueabihf.cmake machine='ARM, EABI5' bits=32 ;;
    *) echo "test-package: --arch arm64 or armhf, not '$arch'" >&2; exit 2 ;;
  esac
  WORK=${3:-$(mktemp -d "/tmp/zodivev-package-$arch-XXXXXX")}
  mkdir -p "$WORK"
  fail() {
    echo "test-package: FAIL ($arch): $*" >&2
    exit 1
  }
  step() { echo "test-package ($arch): $*"; }
  step "building the package in $WORK/build"
  build_package "$arch" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/$toolchain"
  step "built $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
    fail "Architecture is '$(dpkg-deb -f "$deb" Architecture)', not $arch"
  depends=$(dpkg-deb -f "$deb" Depends)
  step "Depends: $depends"
  for want in 'libc6 (>= ' libsystemd0 'libstdc++6 (>= ' libncursesw6 passwd; do
    grep -qF "$want" <<<"$depends" || fail "Depends lacks $want: $depends"
  done
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/zodivev ./usr/bin/orvaldix ./usr/bin/panel-sim ./usr/lib/zodivev/libzodivev.so \
    ./usr/lib/zodivev/ORVALDIX.so ./usr/lib/systemd/system/zodivev@.service \
    ./usr/share/doc/zodivev/copyright ./usr/share/man/man1/zodivev.1.gz; do
    grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
  done
  mkdir -p "$WORK/unpacked"
  dpkg-deb -x "$deb" "$WORK/unpacked"
  for f in usr/bin/zodivev usr/bin/orvaldix usr/bin/panel-sim usr/lib/zodivev/libzodivev.so \
    usr/lib/zodivev/ORVALDIX.so; do
    what=$(file -b "$WORK/unpacked/$f")
    step "$f: ${what%%, BuildID*}"
    grep -q "^ELF $bits-bit LSB .*, $machine" <<<"$what" || fail "$f is not for $arch: $what"
    grep -q ', stripped' <<<"$what" || fail "$f is not stripped: $what"
    if [ "$arch" = armhf ]; then
      # Hard-float: floating-point arguments in VFP registers (the armhf ABI).
      readelf -A "$WORK/unpacked/$f" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
        fail "$f does not pass floating-point arguments in VFP registers"
    fi
  done
  step "lintian"
  lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$WORK/lintian.log" 2>&1 ||
    { grep -v 'running with root privileges' "$WORK/lintian.log"; fail "lintian"; }
  step "ok"
  [ -z "${3:-}" ] && rm -rf "$WORK"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: skipped: needs root for apt-get install" >&2
  exit 77
fi

WORK=${1:-}
own_work=no
if [ -z "$WORK" ]; then
  WORK=$(mktemp -d /tmp/zodivev-package-XXXXXX)
  own_work=yes
fi
mkdir -p "$WORK"
ROOT=          # the throw-away root, when there is one
mounted=()     # what this script mounted in it, innermost last
user_existed=no
group_existed=no
etc_existed=no
on_host=no
sim_pid=
started=()     # the pids of what this script started in the background

# A command in the place the package is installed to: the root or here.
t() {
  if [ -n "$ROOT" ]; then
    chroot "$ROOT" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
  else
    "$@"
  fi
}

unmount_root() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}

cleanup() {
  local rc=$?
  set +e  # every step of the clean-up is tried
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  if [ "$on_host" = yes ]; then
    if dpkg-query -W -f='${Status}' zodivev 2>/dev/null | grep -q 'installed'; then
      DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zodivev >/dev/null 2>&1 || true
    fi
    [ "$user_existed" = no ] && userdel zodivev 2>/dev/null
    [ "$group_existed" = no ] && getent group zodivev >/dev/null && groupdel zodivev 2>/dev/null
    [ "$etc_existed" = no ] && rmdir /etc/zodivev 2>/dev/null
  fi
  unmount_root
  # Never across a mount that is still there (the root's /proc, /dev/pts).
  if [ "$own_work" = yes ]; then
    rm -rf --one-file-system "$WORK"
  elif [ -n "$ROOT" ]; then
    rm -rf --one-file-system "$ROOT"
  fi
  exit $rc
}
trap cleanup EXIT

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() { echo "test-package: $*"; }

step "building the package in $WORK/build"
build_package "$(dpkg --print-architecture)"
step "built $(basename "$deb")"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zodivev ./usr/bin/orvaldix ./usr/bin/panel-sim ./usr/lib/zodivev/libzodivev.so \
  ./usr/lib/zodivev/ORVALDIX.so ./usr/lib/systemd/system/zodivev@.service \
  ./usr/lib/systemd/system/zodivev-metrics@.service ./usr/lib/systemd/system/zodivev-metrics@.timer \
  ./usr/share/doc/zodivev/copyright ./usr/share/doc/zodivev/changelog.Debian.gz \
  ./usr/share/man/man1/zodivev.1.gz ./usr/share/man/man1/orvaldix.1.gz \
  ./usr/share/man/man1/panel-sim.1.gz ./usr/share/man/man5/orvaldix-settings.5.gz \
  ./usr/share/bash-completion/completions/zodivev ./usr/share/lintian/overrides/zodivev \
  ./usr/share/doc/zodivev/README.md ./usr/share/doc/zodivev/ORVALDIX.INI.sample \
  ./usr/share/doc/zodivev/ORVALDIX.BAT.sample ./usr/share/doc/zodivev/kjarun.cmd.sample \
  ./usr/share/doc/zodivev/zodivev.conf.sample ./usr/share/doc/zodivev/handoff/mqtt.BAT \
  ./usr/share/doc/zodivev/handoff/webhook.BAT ./usr/share/doc/zodivev/handoff/journal.BAT \
  ./usr/share/doc/zodivev/handoff/mqtt-kjarun.cmd ./usr/share/doc/zodivev/handoff/webhook-kjarun.cmd \
  ./usr/share/doc/zodivev/handoff/handoff.sh ./usr/share/doc/zodivev/handoff/handoff.conf.sample \
  ./usr/bin/orvaldix-relay ./usr/lib/zodivev/orvaldix-relay-run \
  ./usr/lib/systemd/system/orvaldix-relay@.service \
  ./usr/lib/systemd/system/orvaldix-relay-metrics@.service \
  ./usr/lib/systemd/system/orvaldix-relay-metrics@.timer \
  ./usr/lib/systemd/system/orvaldix-relay-prune-log@.service \
  ./usr/lib/systemd/system/orvaldix-relay-prune-log@.timer \
  ./usr/share/man/man1/orvaldix-relay.1.gz ./usr/share/doc/zodivev/handoff/relay.BAT \
  ./usr/share/doc/zodivev/handoff/relay-kjarun.cmd; do
  grep -q " $f\$" <<<"$contents" || fail "the package lacks $f"
done
for f in orvaldix panel-sim; do
  grep -q " ./usr/share/bash-completion/completions/$f -> zodivev\$" <<<"$contents" ||
    fail "the package lacks the completion link for $f"
done
grep -q ' ./usr/share/bash-completion/completions/orvaldix-relay$' <<<"$contents" ||
  fail "the package lacks the completion of orvaldix-relay"
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] ||
  fail "Recommends is '$(dpkg-deb -f "$deb" Recommends)', not bash-completion"
grep -q ' ./usr/lib/libzodivev.so$' <<<"$contents" && fail "libzodivev.so is in /usr/lib, not private"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libsystemd0' <<<"$depends" || fail "Depends lacks libsystemd0: $depends"
grep -q 'libc6 (>= ' <<<"$depends" || fail "Depends has no versioned libc6: $depends"

step "lintian"
# Errors and warnings fail; the package's overrides say why the rest stay.
lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$WORK/lintian.log" 2>&1 ||
  { grep -v 'running with root privileges' "$WORK/lintian.log"; fail "lintian"; }
grep -v 'running with root privileges' "$WORK/lintian.log" || true

step "the unit's exposure (systemd-analyze security, offline)"
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$WORK/unpacked"
  dpkg-deb -x "$deb" "$WORK/unpacked"
  cp "$WORK/unpacked/usr/lib/systemd/system/zodivev@.service" "$WORK/zodivev@package.service"
  (cd "$WORK" && systemd-analyze security --offline=yes --no-pager ./zodivev@package.service) \
    >"$WORK/security.log" 2>&1 || true
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$WORK/security.log")
  [ -n "$score" ] || { cat "$WORK/security.log"; fail "no exposure level from systemd-analyze"; }
  step "exposure $(sed -n 's/.*Overall exposure level for .*: //p' "$WORK/security.log")"
  # Under 2.5: "OK", with real-time priority granted and nothing else given up.
  awk -v s="$score" 'BEGIN { exit !(s < 2.5) }' ||
    { grep '✗' "$WORK/security.log"; fail "the unit's exposure is $score, not under 2.5"; }
  # What --realtime needs and no more: a limit that matches its default
  # priority, and no capability.
  unit="$WORK/zodivev@package.service"
  grep -qx 'Environment=ZODIVEV_REALTIME=--realtime' "$unit" || fail "the unit does not turn on --realtime"
  grep -qx 'LimitRTPRIO=10' "$unit" || fail "the unit's LimitRTPRIO= is not --realtime's default, 10"
  grep -qx 'CapabilityBoundingSet=' "$unit" || fail "the unit grants a capability"
else
  step "no systemd-analyze here: the exposure is not measured"
fi

# Where to install: a throw-away root when mmdebstrap can make one.
if [ "${ORVALDIX_PACKAGE_ROOT:-}" != host ] && command -v mmdebstrap >/dev/null; then
  # shellcheck source=/dev/null
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-stable}")
  step "making a throw-away Debian root ($suite) with mmdebstrap"
  # The package's dependencies go in now, so that installing it later needs
  # no network; ca-certificates and the like stay out.
  if mmdebstrap --variant=apt --mode=root --include=passwd,libsystemd0,libncursesw6,libstdc++6,libsqlite3-0,libmosquitto1,libcurl4,libssl3 \
    "$suite" "$WORK/root" >"$WORK/mmdebstrap.log" 2>&1; then
    ROOT=$WORK/root
  else
    tail -5 "$WORK/mmdebstrap.log"
    rm -rf --one-file-system "$WORK/root"
    step "mmdebstrap made no root (no mirror?): installing onto this machine instead"
  fi
fi
if [ -n "$ROOT" ]; then
  # Its own /proc and its own pseudo-terminals (panel-sim makes one), not
  # the machine's.
  mount -t proc proc "$ROOT/proc" && mounted+=("$ROOT/proc")
  mkdir -p "$ROOT/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts" &&
    mounted+=("$ROOT/dev/pts")
  rm -f "$ROOT/dev/ptmx"
  ln -s pts/ptmx "$ROOT/dev/ptmx"
  [ -c "$ROOT/dev/null" ] || fail "the root has no /dev/null"
  TW=/zodivev-test        # the test's folder as the installed programs see it
  HW=$ROOT$TW             # ... and as this script sees it
else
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
  getent passwd zodivev >/dev/null && user_existed=yes
  getent group zodivev >/dev/null && group_existed=yes
  [ -e /etc/zodivev ] && etc_existed=yes
  on_host=yes
  TW=$WORK/test
  HW=$TW
fi
mkdir -p "$HW"
chmod 755 "$HW"
cp "$deb" "$HW/"

step "installing it with apt-get${ROOT:+ in $ROOT}"
DEBIAN_FRONTEND=noninteractive t apt-get install -y -qq -o DPkg::Lock::Timeout=120 \
  "$TW/$(basename "$deb")" >"$WORK/install.log" 2>&1 ||
  { cat "$WORK/install.log"; fail "apt-get install"; }
# Whole before grep looks: grep -q ends at its first match, and a usage
# longer than one pipe write would then end the program with SIGPIPE.
help=$(t zodivev --help) || fail "zodivev --help"
grep -q 'zodivev status' <<<"$help" || fail "zodivev --help does not name status"
help=$(t orvaldix --help) || fail "orvaldix --help"
grep -q 'orvaldix decode' <<<"$help" || fail "orvaldix --help does not name decode"
version=$(dpkg-deb -f "$deb" Version)
for program in zodivev orvaldix panel-sim orvaldix-relay; do
  t "$program" --version | grep -q "^$program ${version%-*}" ||
    fail "$program --version does not say ${version%-*}: $(t "$program" --version)"
done
for f in /usr/bin/zodivev /usr/bin/orvaldix /usr/lib/zodivev/ORVALDIX.so /usr/bin/orvaldix-relay \
  /usr/lib/zodivev/orvaldix-relay-run; do
  if t ldd "$f" | grep -q 'not found'; then
    t ldd "$f"
    fail "$f does not find its libraries"
  fi
done
t id -nG zodivev | tr ' ' '\n' | grep -qx dialout || fail "user zodivev is not in group dialout"
if command -v systemd-analyze >/dev/null; then
  # Verified by this machine's systemd; the program it names as installed
  # (in the root, that is its path from here).
  mkdir -p "$WORK/verify"
  sed "s|/usr/bin/zodivev|$ROOT/usr/bin/zodivev|" "$WORK/zodivev@package.service" \
    >"$WORK/verify/zodivev@package.service"
  for f in zodivev-metrics@.service zodivev-metrics@.timer orvaldix-relay-metrics@.service \
    orvaldix-relay-metrics@.timer; do
    sed -e "s|/usr/bin/zodivev|$ROOT/usr/bin/zodivev|" \
      -e "s|/usr/bin/orvaldix-relay|$ROOT/usr/bin/orvaldix-relay|" \
      "$WORK/unpacked/usr/lib/systemd/system/$f" >"$WORK/verify/${f/@/@package}"
  done
  (cd "$WORK/verify" && systemd-analyze verify --man=no ./zodivev@package.service \
    ./zodivev-metrics@package.service ./zodivev-metrics@package.timer \
    ./orvaldix-relay-metrics@package.service ./orvaldix-relay-metrics@package.timer) \
    >"$WORK/verify.log" 2>&1 || { cat "$WORK/verify.log"; fail "systemd-analyze verify"; }
fi

# panel-sim in the background, as a simple command: $! is then panel-sim's
# own pid (chroot and env exec it), so that kill reaches it. A function run
# with & would be a subshell of its own, and kill would end only that.
start_sim() {  # start_sim ARGS...: sets sim_pid
  if [ -n "$ROOT" ]; then
    chroot "$ROOT" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin panel-sim "$@" \
      >"$WORK/panel-sim.log" 2>&1 9>&- &
  else
    panel-sim "$@" >"$WORK/panel-sim.log" 2>&1 9>&- &
  fi
  sim_pid=$!
  started+=("$sim_pid")
}
# What this run started and is still running, one "pid command" a line: the
# background programs by their pids, and in a throw-away root every process
# whose root it is (the root's path is this run's own; other runs' programs
# are never counted).
left_running() {
  local pid p
  for pid in "${started[@]}"; do
    [ -e "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null &&
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
  if [ -n "$ROOT" ]; then
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] &&
        echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
    done
  fi
  return 0
}

# The upgrade: a second build of one more commit (a clone of the sources with
# an empty commit), installed over the first while an instance runs as the
# service's user on panel-sim's line. Its version is later; the maintainer
# scripts ask the service manager to try-restart the running instances once
# the new files are in place; the instance then runs the new program and
# opens the line at once. systemd runs in neither the throw-away root nor
# most containers: the service manager is a stand-in systemctl in the root's
# /usr/bin (which the root's systemd-less system lacks; dpkg gives maintainer
# scripts a PATH of its own), which restarts the one instance this script
# runs (and records what it was asked and which program was installed when).
# build_next_package: the package of one commit more than the sources, in
# $next, its version in $next_version, checked to upgrade the first.
build_next_package() {
  step "building the next commit's package"
  rm -rf "$WORK/next"
  git clone -q --no-local "$SRC" "$WORK/next" 2>/dev/null || git clone -q "$SRC" "$WORK/next"
  git -C "$WORK/next" -c user.name=test-package -c user.email=test@example.org \
    commit -q --allow-empty -m "test-package: the next build"
  local first=$deb
  BUILD_SRC=$WORK/next BUILD_DIR=$WORK/build-next build_package "$(dpkg --print-architecture)"
  next=$deb
  deb=$first
  next_version=$(dpkg-deb -f "$next" Version)
  step "built $(basename "$next")"
  dpkg --compare-versions "$next_version" gt "$version" ||
    fail "the next commit's package $next_version does not upgrade $version"
}

# start_instance: the site as the service's own, on panel-sim's line (its
# pseudo-terminal opened to that user, as a udev rule opens a device), run
# as the unit runs it by $TW/manager/start-instance, which the service
# manager's stand-in $TW/manager/systemctl calls again on try-restart. Its
# pid in $old_pid.
start_instance() {
  local inst=$TW/instance
  rm -rf "$HW/instance"
  cp -a "$HW/site" "$HW/instance"
  rm -f "$HW/instance"/LOG/*
  mkdir -p "$HW/instance/run"
  t chown -R zodivev:zodivev "$inst"
  start_sim --pty "$TW/panel" --enq-every 2 --quiet
  wait_for_panel || { cat "$WORK/panel-sim.log"; fail "panel-sim made no pseudo-terminal"; }
  t chmod 0666 "$(t readlink -f "$TW/panel")"
  mkdir -p "$HW/manager"
  cat >"$HW/manager/start-instance" <<EOF_START
#!/bin/sh
# The instance as the unit starts it, in the background, its pid kept.
cd $inst || exit 1
exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
setpriv --reuid=zodivev --regid=zodivev --init-groups /usr/bin/zodivev run \\
  --run-dir $inst/run --port-map COM2=$TW/panel /usr/lib/zodivev/ORVALDIX.so \\
  </dev/null >>$inst.log 2>&1 &
echo \$! >$inst.pid
EOF_START
  cat >"$HW/manager/systemctl" <<EOF_MANAGER
#!/bin/sh
# The service manager's stand-in: records each call (and, for a restart,
# which zodivev is installed then), restarts the running instance on
# try-restart, and does nothing else.
echo "systemctl \$*" >>$TW/manager.log
[ "\$1" = try-restart ] || exit 0
echo "installed then: \$(/usr/bin/zodivev --version)" >>$TW/manager.log
pid=\$(cat $inst.pid 2>/dev/null) || exit 0
grep -q '^State:.*[RSD]' /proc/\$pid/status 2>/dev/null || exit 0
kill -TERM "\$pid"
while grep -q '^State:.*[RSD]' /proc/\$pid/status 2>/dev/null; do sleep 0.1; done
exec $TW/manager/start-instance
EOF_MANAGER
  chmod 755 "$HW/manager/start-instance" "$HW/manager/systemctl"
  : >"$HW/manager.log" && : >"$HW/instance.log"
  t "$TW/manager/start-instance"
  old_pid=$(cat "$HW/instance.pid")
  started+=("$old_pid")
  wait_log 'Waiting for incoming data' 1 || { cat "$HW/instance.log"; fail "the instance did not start"; }
}

wait_log() {  # wait_log TEXT COUNT: until the instance said TEXT COUNT times
  for _ in $(seq 1200); do
    [ "$(grep -c -- "$1" "$HW/instance.log")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

upgrade_with_a_running_instance() {
  if [ -z "$ROOT" ]; then
    step "no throw-away root: the upgrade is not tried (it would pretend systemd on this machine)"
    return 0
  fi
  if ! git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
    step "the sources are no git checkout: no later version to upgrade to"
    return 0
  fi
  local next next_version old_pid
  build_next_package
  start_instance

  step "installing the next package over the first, the instance running"
  cp "$next" "$HW/"
  [ ! -e "$ROOT/usr/bin/systemctl" ] || fail "the throw-away root has a systemctl of its own"
  mkdir -p "$ROOT/run/systemd/system"
  cp "$HW/manager/systemctl" "$ROOT/usr/bin/systemctl"
  DEBIAN_FRONTEND=noninteractive t apt-get install -y -qq -o DPkg::Lock::Timeout=120 \
    "$TW/$(basename "$next")" >"$WORK/upgrade.log" 2>&1 ||
    { cat "$WORK/upgrade.log"; fail "apt-get install of the next package"; }
  rm -f "$ROOT/usr/bin/systemctl"
  rmdir "$ROOT/run/systemd/system" "$ROOT/run/systemd" 2>/dev/null || true
  # shellcheck disable=SC2016 # dpkg-query's own ${Version}
  [ "$(t dpkg-query -W -f='${Version}' zodivev)" = "$next_version" ] ||
    fail "installed is $(t dpkg-query -W -f='${Version}' zodivev), not $next_version"
  grep -q "^systemctl try-restart zodivev@\*.service" "$HW/manager.log" ||
    { cat "$HW/manager.log"; fail "the upgrade did not try-restart the zodivev@ instances"; }
  grep -qx "installed then: zodivev ${next_version%-*}" "$HW/manager.log" ||
    { cat "$HW/manager.log"; fail "the instances were restarted before the new files were in place"; }
  wait_log "zodivev ${next_version%-*} running 1 module(s)" 1 ||
    { cat "$HW/instance.log"; fail "the instance does not run the new program"; }
  wait_log 'Waiting for incoming data' 2 ||
    { cat "$HW/instance.log"; fail "the restarted instance did not open the line"; }
  local new_pid
  new_pid=$(cat "$HW/instance.pid")
  started+=("$new_pid")
  [ "$new_pid" != "$old_pid" ] || fail "the instance was not restarted"
  [ "$(readlink "/proc/$new_pid/exe")" = "$ROOT/usr/bin/zodivev" ] ||
    fail "the instance runs $(readlink "/proc/$new_pid/exe"), not the installed $ROOT/usr/bin/zodivev"
  # The restart opened the line on its first try: the old instance gave up
  # the line's exclusive mode as it ended.
  if sed -n '/SIGTERM received/,$p' "$HW/instance.log" | grep -q 'cannot open'; then
    cat "$HW/instance.log"
    fail "the restarted instance could not open the line at once"
  fi
  step "upgraded $version to $next_version; the instance (pid $old_pid, then $new_pid) runs it"
  kill -TERM "$new_pid" 2>/dev/null
  while grep -q '^State:.*[RSD]' "/proc/$new_pid/status" 2>/dev/null; do sleep 0.1; done
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  wait "$old_pid" 2>/dev/null || true
  local left
  left=$(left_running)
  [ -z "$left" ] || fail "still running after the upgrade's instance was stopped: $left"
}

step "checking a folder made from the samples against panel-sim"
site="$TW/site"
mkdir -p "$HW/site/LOG"
for f in ORVALDIX.INI ORVALDIX.BAT kjarun.cmd; do
  sample=$f.sample
  [ "$f" = kjarun.cmd ] && sample=kjarun.cmd.sample
  cp "${ROOT}/usr/share/doc/zodivev/$sample" "$HW/site/$f"
done
wait_for_panel() {
  for _ in $(seq 100); do
    t test -e "$TW/panel" && return 0
    sleep 0.1
  done
  return 1
}
start_sim --pty "$TW/panel" --quiet
wait_for_panel || { cat "$WORK/panel-sim.log"; fail "panel-sim made no pseudo-terminal"; }
t zodivev ports >"$WORK/ports.log" 2>&1 || { cat "$WORK/ports.log"; fail "zodivev ports"; }
# One broken setting first: a batch file with CRLF line ends, which /bin/sh
# runs wrongly. ORVALDIX's check must name it and exit 1.
sed -i 's/$/\r/' "$HW/site/ORVALDIX.BAT"
rc=0
t orvaldix check --workdir "$site" --port-map "COM2=$TW/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/check-broken.log" 2>&1 || rc=$?
if [ "$rc" -ne 1 ] || ! grep -q '^problem: .*CRLF' "$WORK/check-broken.log"; then
  cat "$WORK/check-broken.log"
  fail "check of a CRLF batch file (exit $rc)"
fi
sed -i 's/\r$//' "$HW/site/ORVALDIX.BAT"
settings_before=$(cat "$HW/site/ORVALDIX.INI")
t orvaldix check --workdir "$site" --port-map "COM2=$TW/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/check.log" 2>&1 || { cat "$WORK/check.log"; fail "orvaldix check"; }
grep -q '^ok: a start of ORVALDIX' "$WORK/check.log" || { cat "$WORK/check.log"; fail "check"; }
# The host's own check: the module's interface and the port it asks for.
t zodivev check --workdir "$site" --port-map "COM2=$TW/panel" /usr/lib/zodivev/ORVALDIX.so \
  >"$WORK/host-check.log" 2>&1 || { cat "$WORK/host-check.log"; fail "zodivev check"; }
grep -q '^ok: ORVALDIX opens port COM2' "$WORK/host-check.log" ||
  { cat "$WORK/host-check.log"; fail "zodivev check"; }
t orvaldix decode --workdir "$site" 02 0C 0A BE 11 00 00 80 00 00 00 01 03 2B \
  >"$WORK/decode.log" 2>&1 || { cat "$WORK/decode.log"; fail "orvaldix decode"; }
grep -q '^accepted: ' "$WORK/decode.log" || { cat "$WORK/decode.log"; fail "orvaldix decode"; }
[ "$(cat "$HW/site/ORVALDIX.INI")" = "$settings_before" ] || fail "check or decode wrote the settings"
kill "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null || true
sim_pid=
left=$(left_running)
[ -z "$left" ] || fail "still running after panel-sim was stopped: $left"

step "running the unit's command line with panel-sim sending one alarm"
echo '1 alarm 12 Melder 12|Halle 3|OG Nord' >"$HW/alarm.script"
# It waits for the host to be heard, sends the alarm and ends once it is
# acknowledged (or after its resends): no time of its own to miss.
start_sim --pty "$TW/panel" --script "$TW/alarm.script" --enq-every 2
wait_for_panel || { cat "$WORK/panel-sim.log"; fail "panel-sim made no pseudo-terminal"; }
mkdir -p "$HW/run"
ZODIVEV_OPTS="--workdir $site --port-map COM2=$TW/panel" ZODIVEV_MODULE=/usr/lib/zodivev/ORVALDIX.so
ZODIVEV_REALTIME=--realtime
# shellcheck disable=SC2086  # the options are words, as systemd splits them
# The host as a simple command, as panel-sim is started: $! is then the
# time-out's own pid (chroot and env exec it), which a TERM reaches and passes
# on to the host. Its bound only ends a host that would never stop.
if [ -n "$ROOT" ]; then
  chroot "$ROOT" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout -s TERM 300 \
    /usr/bin/zodivev run --run-dir "$TW/run" $ZODIVEV_REALTIME $ZODIVEV_OPTS $ZODIVEV_MODULE \
    >"$WORK/run.log" 2>&1 9>&- &
else
  timeout -s TERM 300 /usr/bin/zodivev run --run-dir "$TW/run" $ZODIVEV_REALTIME $ZODIVEV_OPTS \
    $ZODIVEV_MODULE >"$WORK/run.log" 2>&1 9>&- &
fi
run_pid=$!
started+=("$run_pid")
# The status socket beside the pipe, asked as the metrics timer asks it.
for _ in $(seq 1200); do
  t test -S "$TW/run/zodivev.status" && break
  sleep 0.1
done
t zodivev status --prometheus --socket "$TW/run/zodivev.status" >"$WORK/metrics.prom" 2>&1 || true
# Every series carries its site (the machine's name and the working
# folder's, as the relay's default).
for want in '^zodivev_up{site="[A-Za-z0-9_-]*-[A-Za-z0-9_-]*"} 1$' \
  '^zodivev_port_open{site="[A-Za-z0-9_-]*",module="ORVALDIX",port="COM2"} '; do
  grep -q "$want" "$WORK/metrics.prom" ||
    { cat "$WORK/metrics.prom"; fail "zodivev status --prometheus on the unit's socket"; }
done
# panel-sim ends once its alarm is acknowledged (or its time is up); then the
# host is stopped.
wait "$sim_pid" 2>/dev/null || true
sim_pid=
kill -TERM "$run_pid" 2>/dev/null
wait "$run_pid" 2>/dev/null || true
grep -q "zodivev ${version%-*}.* running 1 module(s)" "$WORK/run.log" ||
  { cat "$WORK/run.log"; fail "no start-up line with the version"; }
grep -q 'Alr:8000 Msg:Melder 12/Halle 3' "$WORK/run.log" || { cat "$WORK/run.log"; fail "no status line of the event"; }
# Granted or refused with its reason: either way one line, and the host runs on.
grep -Eq 'zodivev: (real-time: each module|warning: --realtime=10 refused: )' "$WORK/run.log" ||
  { cat "$WORK/run.log"; fail "no line on the real-time priority"; }
grep -q 'summary: 1 frames sent, 1 ACKs received, 0 ACK time-outs' "$WORK/panel-sim.log" ||
  { cat "$WORK/panel-sim.log" "$WORK/run.log"; fail "the alarm got no ACK"; }
ls "$HW/site"/LOG/*.ALR >/dev/null 2>&1 || fail "no .ALR file written"
# Nothing this script started may outlive it: no panel-sim, no host.
left=$(left_running)
[ -z "$left" ] || fail "still running after the run: $left"

step "the relay's metrics as orvaldix-relay-metrics@.service writes them"
# The unit's own command line, its specifiers filled in: a site with one
# event and no relay running says orvaldix_relay_up 0 (status exit 2, the
# file written all the same); a bad setting (exit 3) leaves no file.
relay_unit=$ROOT/usr/lib/systemd/system/orvaldix-relay-metrics@.service
relay_cmd=$(sed -n 's/^ExecStart=//p' "$relay_unit")
relay_cmd=${relay_cmd//%S\/zodivev\/%i/$TW/relaysite}
relay_cmd=${relay_cmd//\/var\/lib\/zodivev-metrics\/%i-relay.prom/$TW/relay.prom}
mkdir -p "$HW/relaysite/LOG"
printf 'MQTT_HOST=127.0.0.1\n' >"$HW/relaysite/handoff.conf"
printf 'Melder 12\n' >"$HW/relaysite/LOG/67000000.MSG"
t orvaldix-relay add --site "$TW/relaysite" ORVALDIX 8000 ./LOG/67000000.MSG 67000000 ||
  fail "orvaldix-relay add"
eval "t $relay_cmd" || fail "the relay's metrics command line: $relay_cmd"
for want in '^orvaldix_relay_up{site="[^"]*"} 0$' '^orvaldix_relay_rows{site="[^"]*"} 1$' '^orvaldix_relay_waiting_rows{site="[^"]*",sink="mqtt"} 1$'; do
  grep -q "$want" "$HW/relay.prom" || { cat "$HW/relay.prom"; fail "the relay's metrics lack $want"; }
done
[ ! -e "$HW/relay.prom.new" ] || fail "the relay's metrics left relay.prom.new"
printf 'RELAY_RETENTION_DAYS=soon\n' >>"$HW/relaysite/handoff.conf"
rc=0
eval "t $relay_cmd" 2>"$WORK/relay-metrics.log" || rc=$?
[ "$rc" = 3 ] || fail "the relay's metrics with a bad setting exit $rc, not 3"
[ ! -e "$HW/relay.prom" ] && [ ! -e "$HW/relay.prom.new" ] ||
  fail "the relay's metrics with a bad setting left a file"

upgrade_with_a_running_instance
step "removing it"
DEBIAN_FRONTEND=noninteractive t apt-get remove -y -qq -o DPkg::Lock::Timeout=120 zodivev \
  >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; fail "apt-get remove"; }
for f in /usr/bin/zodivev /usr/bin/orvaldix /usr/lib/zodivev/ORVALDIX.so \
  /usr/lib/zodivev/libzodivev.so /usr/share/man/man1/zodivev.1.gz; do
  [ ! -e "$ROOT$f" ] || fail "$f is still there after removal"
done
DEBIAN_FRONTEND=noninteractive t apt-get purge -y -qq zodivev >"$WORK/purge.log" 2>&1 ||
  { cat "$WORK/purge.log"; fail "apt-get purge"; }
[ ! -e "$ROOT/etc/zodivev" ] || fail "/etc/zodivev is still there after purge"
step "ok"
