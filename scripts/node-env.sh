# Sourced by every script that runs node, npm or npx: puts the project-local
# Node (installed by scripts/ensure-node.sh when the machine's own is too old
# for the page build) first on PATH.
_pavoli_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PAVOLI_TOOLS_DIR=${PAVOLI_TOOLS_DIR:-$_pavoli_root/.tools/node}
if [ -x "$PAVOLI_TOOLS_DIR/node_modules/.bin/node" ]; then
  case ":$PATH:" in
    *":$PAVOLI_TOOLS_DIR/node_modules/.bin:"*) ;;
    *) export PATH="$PAVOLI_TOOLS_DIR/node_modules/.bin:$PATH" ;;
  esac
fi
unset _pavoli_root
