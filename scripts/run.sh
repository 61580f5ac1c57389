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
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the program under xvfb-run"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
