#!/usr/bin/env bash
# Renders the interface against the stand-in shell in headless Chromium and
# saves screenshots (outside the repository) for a person to look at.
# Usage: dev/screenshots.sh [out-dir]   (needs Debian's chromium; ALL=1 adds failure cases)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ui="$(dirname "$here")"
out="${1:-/tmp/ui-shots}"
port="${PORT:-5199}"
debug_port="${DEBUG_PORT:-9339}"
mkdir -p "$out"

cd "$ui"
site="$(mktemp -d)"
MOCK_OUT_DIR="$site" ./node_modules/.bin/vite build --config dev/vite.mock.config.ts --logLevel warn
python3 -m http.server --bind 127.0.0.1 --directory "$site" "$port" >"$out/server.log" 2>&1 &
server=$!
profile="$(mktemp -d)"
browser=""
cleanup() {
  [ -n "$browser" ] && kill "$browser" 2>/dev/null || true
  kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  sleep 0.5
  rm -rf "$profile" "$site" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$port/dev/index.html" >/dev/null && break
  sleep 0.2
done

chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --remote-debugging-address=127.0.0.1 --remote-debugging-port="$debug_port" \
  about:blank >"$out/chromium.log" 2>&1 &
browser=$!

shots=(
  "panel-1000x720:1000x720:"
  "panel-1280x800:1280x800:"
  "history-1000x720:1000x720:tab=Historial"
  "report-1000x720:1000x720:tab=Informe&click=Generar informe"
  "settings-1000x720:1000x720:tab=Ajustes"
)
if [ "${ALL:-0}" = 1 ]; then
  shots+=(
    "panel-admin-1000x720:1000x720:elevated=0&fail=battery_info"
    "panel-generic-1280x800:1280x800:vendor=generic"
    "report-error-1000x720:1000x720:tab=Informe&click=Generar informe&fail=generate_report"
    "history-7d-1280x800:1280x800:tab=Historial&click=7 d"
    "history-tooltip-1000x720:1000x720:tab=Historial:move@600,300"
    "panel-notelevated-1280x800:1280x800:elevated=0"
    "panel-applying-1280x800:1280x800::click@330,515"
    "panel-limit-error-1280x800:1280x800:fail=set_charge_limit:click@330,515;move@1000,700"
    "panel-refresh-error-1000x720:1000x720:failagain=battery_info:click@957,29;wait@1000"
    "settings-saved-1000x720:1000x720:tab=Ajustes:click@600,250"
  )
fi
node --experimental-websocket "$here/shoot.mjs" "$debug_port" "$out" "http://127.0.0.1:$port/dev/index.html" "${shots[@]}"
