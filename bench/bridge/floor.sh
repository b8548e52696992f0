#!/usr/bin/env bash
# The engine's own floor for the bridge's transports (see floor.c).
# Usage: bash bench/bridge/floor.sh
set -euo pipefail
cd "$(dirname "$0")"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cc -O2 -o "$out/floor" floor.c $(pkg-config --cflags --libs webkit2gtk-4.1 libsoup-3.0)
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" timeout 600 "$out/floor"
else
  timeout 600 "$out/floor"
fi
