#!/usr/bin/env bash
# Starts the freshly built program. Without a display it starts a virtual one
# (Xvfb) so the window still has somewhere to live. VELMORA_SAMPLE names one of
# the sample machines in tests/fixtures/sysfs to read the battery from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/velmora"
if [ -n "${VELMORA_SAMPLE:-}" ]; then
  samples="$root/tests/fixtures/sysfs"
  if [ ! -d "$samples/$VELMORA_SAMPLE/class" ] || [[ "$VELMORA_SAMPLE" == */* ]]; then
    echo "run: no sample machine named '$VELMORA_SAMPLE'; there are: $(ls "$samples" | tr '\n' ' ')" >&2
    exit 2
  fi
  export VELMORA_SYSFS_ROOT="$samples/$VELMORA_SAMPLE"
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi

echo "run: no display; starting the program under a virtual one (Xvfb) on a session bus of its own"
# The display and the bus run in sessions of their own, so that Ctrl-C reaches
# the program alone: it saves its history and ends while both are still there,
# and only then are they ended.
here="$(mktemp -d)"
xvfb="" bus=""
cleanup() {
  [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$here"
}
trap cleanup EXIT
# Waits for a start-up file that a server writes once it is ready.
ready() {
  for _ in $(seq 600); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: $3 did not start" >&2
  exit 1
}
setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$here/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
ready "$here/display" "$xvfb" Xvfb
setsid dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$here/bus" </dev/null >/dev/null 2>&1 &
bus=$!
ready "$here/bus" "$bus" dbus-daemon
DISPLAY=":$(head -n1 "$here/display")"
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$here/bus")"
export DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
"$exe" "$@" || status=$?
exit "$status"
