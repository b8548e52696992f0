#!/usr/bin/env bash
# Writes a fresh local-demo deployment settings file: every host on loopback,
# a random signing constant and a random parent password.
# Usage: make-deployment-env.sh OUT_FILE [PORT]
#        make-deployment-env.sh --package OUT_FILE
# --package: settings for a client build that names no service of its own (the
# packages): it pairs with the family's service at first start.
set -euo pipefail
if [ "${1:-}" = "--package" ]; then
  out=$2
  mkdir -p "$(dirname "$out")"
  cat > "$out" <<'SETTINGS'
# A client that names no service of its own: it pairs with the family's service.
PAVOLI_SERVICE_BASE_URL=
PAVOLI_SIGNING_CONSTANT=
PAVOLI_API_HOST=
PAVOLI_MEDIA_HOST=
PAVOLI_STORAGE_DOWNLOAD_HOST=
PAVOLI_STORAGE_UPLOAD_HOST=
PAVOLI_STORAGE_UPLOAD_HOST_REGION2=
PAVOLI_UPDATE_FEED_URL=
PAVOLI_UPDATE_PUBKEY=
SETTINGS
  exit 0
fi
out=$1
port=${2:-8787}
hex() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }
mkdir -p "$(dirname "$out")"
tmp=$(mktemp "$out.XXXXXX")
cat > "$tmp" <<SETTINGS
# Deployment settings shared by the page build, the shell build and the family service.
PAVOLI_SERVICE_BASE_URL=http://127.0.0.1:$port
PAVOLI_SIGNING_CONSTANT=$(hex 32)
PAVOLI_PARENT_PASSWORD=$(hex 12)
PAVOLI_API_HOST=127.0.0.1:$port
PAVOLI_MEDIA_HOST=127.0.0.1:$port
PAVOLI_STORAGE_DOWNLOAD_HOST=127.0.0.1:$port
PAVOLI_STORAGE_UPLOAD_HOST=127.0.0.1:$port
PAVOLI_STORAGE_UPLOAD_HOST_REGION2=127.0.0.1:$port
PAVOLI_UPDATE_FEED_URL=http://127.0.0.1:$port/api/shell/updates?target={{target}}&arch={{arch}}&version={{current_version}}
PAVOLI_UPDATE_PUBKEY=
SETTINGS
chmod 600 "$tmp"
mv "$tmp" "$out"
