#!/usr/bin/env bash
# Installs what is missing, builds, and starts Varnolt. When neither VARNOLT_WS_BASE nor
# server.url names a relay, a local test relay is started and the program is pointed at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh build

config=${XDG_CONFIG_HOME:-${HOME:-.}/.config}
relay_pid=""
if [ -z "${VARNOLT_WS_BASE+x}" ] && [ ! -s "$config/varnolt/server.url" ]; then
  port=${VARNOLT_RELAY_PORT:-8765}
  if ! (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
    build/tests/varnolt-test-relay --port "$port" &
    relay_pid=$!
    trap '[ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null' EXIT
    sleep 0.5
  fi
  export VARNOLT_WS_BASE="ws://127.0.0.1:$port"
  echo "test relay: $VARNOLT_WS_BASE"
fi
build/varnolt
