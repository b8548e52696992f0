#!/usr/bin/env bash
# Installs what is needed, builds everything, starts the local family service
# with demo content and opens the client.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/node-env.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"

settings=build/deployment.env
base=$(sed -n 's/^PAVOLI_SERVICE_BASE_URL=//p' "$settings")
listen=${base#http://}
./build/family-service --settings "$settings" --data build/demo-data --listen "$listen" --demo &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
# Wait (bounded) until the service answers before opening the window.
for _ in $(seq 1 600); do
  curl -fs "$base/api/public/time" >/dev/null 2>&1 && break
  kill -0 $service 2>/dev/null || { echo "the family service did not start" >&2; exit 1; }
  sleep 0.5
done
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" ./build/pavoli-kids
else
  ./build/pavoli-kids
fi
