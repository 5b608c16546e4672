#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows build's configuration dialog as a user sees it: zodivev.exe
# configure ORVALDIX.dll on a virtual X display (Xvfb), in a Wine desktop
# window (which draws the title bars that a bare X server has no window
# manager for), saved as a PNG.
#   dialog-screenshot.sh WINDOWS_BUILD_DIR OUT.png
set -euo pipefail
build=$1 out=$2
for p in xvfb x11-apps x11-utils netpbm; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then
  echo "dialog-screenshot: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A prefix of its own with Wine's X11 driver (the tests' prefix has none).
export WINEPREFIX="$build/wine-x11" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 360x380x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xwd -root -silent >/dev/null 2>&1 && break; sleep 0.1; done
[ -f "$WINEPREFIX/.orvaldix-prefix" ] || { wineboot -i >/dev/null 2>&1; wineserver -w; touch "$WINEPREFIX/.orvaldix-prefix"; }

# The settings file of a commissioned panel, so that the fields show values.
printf '[Config]\r\nPort=COM3\r\nMode=192,N,8,1\r\n' > "$work/ORVALDIX.INI"
wine explorer /desktop=orvaldix,360x380 "$build/bin/zodivev.exe" configure \
  --workdir "$work" "$build/bin/ORVALDIX.dll" >"$work/host.log" 2>&1 &
host=$!
# Until Wine's desktop window is up, then a moment for the dialog to draw.
for _ in $(seq 100); do
  [ "$(xwininfo -root -children 2>/dev/null | grep -c "^ *0x")" -gt 0 ] && break
  sleep 0.1
done
sleep 2
xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$out"
kill $host 2>/dev/null || true
echo "dialog-screenshot: $out"
