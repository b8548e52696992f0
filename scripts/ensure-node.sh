#!/usr/bin/env bash
# Makes sure the `node` first on PATH (after scripts/node-env.sh) is one the
# page build supports (Vite 8: ^20.19 or >= 22.12). When it is not (Debian
# 12's own nodejs is 18), a supported Node from the npm registry's `node`
# package, which ships the real binaries, is installed into the project-local
# folder .tools/node (or $PAVOLI_TOOLS_DIR) with the machine's npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=node-env.sh
. "$here/node-env.sh"
readonly node_package=node@20.20.0

supported() {  # $1 = "vMAJOR.MINOR.PATCH"
  local v=${1#v} major minor
  major=${v%%.*}; minor=${v#*.}; minor=${minor%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  (( (major == 20 && minor >= 19) || (major == 22 && minor >= 12) || major >= 23 ))
}

current=$(node --version 2>/dev/null || echo none)
if supported "$current"; then
  exit 0
fi
echo "ensure-node: node $current is too old for the page build; installing $node_package into $PAVOLI_TOOLS_DIR" >&2
mkdir -p "$PAVOLI_TOOLS_DIR"
# The package's install step fetches the binary package for this machine.
npm install --prefix "$PAVOLI_TOOLS_DIR" --no-save --no-audit --no-fund --no-package-lock "$node_package" >&2
. "$here/node-env.sh"
current=$("$PAVOLI_TOOLS_DIR/node_modules/.bin/node" --version)
if ! supported "$current"; then
  echo "ensure-node: the installed node reports $current" >&2
  exit 1
fi
