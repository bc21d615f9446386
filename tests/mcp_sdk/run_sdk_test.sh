#!/usr/bin/env bash
# Runs the SDK client tests against mcp_sdk_host: run_sdk_test.sh <path of mcp_sdk_host>.
# Exits 77 (skipped) only when Node.js is missing; installs the SDK from the lock file when the
# lock changed since the last install (scripts/install-deps does the same).
set -euo pipefail
host=${1:?usage: run_sdk_test.sh <mcp_sdk_host>}
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: Node.js with npm is not installed (scripts/install-deps installs it)"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)

# node_modules is shared by every build folder of the source tree: installs take turns.
stamp=$here/node_modules/.install-stamp
lock_file=${TMPDIR:-/tmp}/mk-mcp-sdk-$(printf '%s' "$here" | sha1sum | cut -c1-16).lock
(
  flock 9
  if [[ ! -f $stamp || $here/package-lock.json -nt $stamp ]]; then
    (cd "$here" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
) 9>"$lock_file"

coproc HOST { exec "$host"; }
host_pid=$HOST_PID
stop_host() {
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}
trap stop_host EXIT

# The host's one line once it listens; an end of file means it died before.
if ! IFS= read -r line <&"${HOST[0]}"; then
  echo "mcp_sdk_host ended before it served" >&2
  exit 1
fi

cd "$here"
MK_MCP_FIXTURE=$line node --test --test-reporter=spec sdk.test.mjs
