#!/usr/bin/env bash
# Starts the freshly built program. Without a display it starts a virtual one
# (Xvfb) so the window still has somewhere to live.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/velmora"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the program under xvfb-run"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
