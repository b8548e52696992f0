#!/usr/bin/env bash
# Signs and publishes a release of the client into a family service's data
# folder. See scripts/release.mjs for the options, e.g.
#   scripts/release.sh --version 0.2.0 --notes "新的星球" --key ~/.minisign/pavoli.key \
#     --data /var/lib/pavoli-family-service --base-url https://family.example.org
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/node-env.sh"
exec node "$here/release.mjs" "$@"
