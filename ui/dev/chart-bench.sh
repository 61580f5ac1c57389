#!/usr/bin/env bash
# Prints how long the history chart takes with 10080 points in headless
# Chromium (needs Debian's chromium). A figure to read, not a test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ui="$(dirname "$here")"
port="${PORT:-5198}"
debug_port="${DEBUG_PORT:-9338}"
cd "$ui"

site="$(mktemp -d)"
profile="$(mktemp -d)"
server=""
browser=""
cleanup() {
  [ -n "$browser" ] && kill "$browser" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  sleep 0.5
  rm -rf "$profile" "$site" 2>/dev/null || true
}
trap cleanup EXIT

MOCK_OUT_DIR="$site" MOCK_INPUT=dev/chart-bench.html ./node_modules/.bin/vite build --config dev/vite.mock.config.ts --logLevel warn
python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >/dev/null 2>&1 &
server=$!
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --remote-debugging-address=127.0.0.1 --remote-debugging-port="$debug_port" \
  about:blank >/dev/null 2>&1 &
browser=$!
for _ in $(seq 1 50); do
  curl -fs "http://127.0.0.1:$port/dev/chart-bench.html" >/dev/null && break
  sleep 0.2
done
node --experimental-websocket "$here/shoot.mjs" --eval "$debug_port" "http://127.0.0.1:$port/dev/chart-bench.html" benchResult
