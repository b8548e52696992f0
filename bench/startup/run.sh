#!/usr/bin/env bash
# Start-up and memory benchmark of the shell against MiniBrowser (see run.mjs).
# Usage: bash bench/startup/run.sh [ROUNDS]   (PAVOLI_BUILD_DIR defaults to build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/startup/run.mjs "$@"
fi
exec node bench/startup/run.mjs "$@"
