#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential pkg-config cmake git curl ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libspeechd-dev
  libbrotli-dev libsodium-dev libarchive-dev nlohmann-json3-dev libsqlite3-dev libcairo2-dev libgnutls28-dev glib-networking
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  nodejs npm
  xvfb xauth webkit2gtk-driver libgl1-mesa-dri
  speech-dispatcher speech-dispatcher-espeak-ng espeak-ng sox
  ffmpeg poppler-utils imagemagick chromium minisign wrk sqlite3
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  dpkg-dev lintian appstream desktop-file-utils rpm
  fonts-wqy-microhei fonts-noto-color-emoji
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian (the machine image); only install Debian's when there is none.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# A Node the page build supports: the machine's, or one installed into .tools/node.
bash scripts/ensure-node.sh
. scripts/node-env.sh
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
