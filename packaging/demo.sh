#!/usr/bin/env bash
# The demo: the host with the plug-in in a scratch folder.
set -euo pipefail
BUILD=$1
DEMO=$(mktemp -d /tmp/orvaldix-demo-XXXXXX)
mkdir -p "$DEMO/LOG"
cp "$BUILD/ORVALDIX.so" "$DEMO/"
echo "demo folder: $DEMO"
timeout -s INT 5 "$BUILD/host/zodivev" run --workdir "$DEMO" "$DEMO/ORVALDIX.so" || true
echo "--- $DEMO/ORVALDIX.INI"
cat "$DEMO/ORVALDIX.INI" 2>/dev/null || true
