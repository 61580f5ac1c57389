#!/usr/bin/env bash
# Figures of the real program (optimised build) on private Xvfb desktops: start to
# first painted page, set against the shell's minimal page started in turn, and the
# battery_info round trip, the week chart in the real window, the end of the program
# from SIGTERM against the tray's "Salir", then resource use of
# long runs with the monitor on, hidden and shown, with a still and a moving battery
# reading, and a window hidden in a tray beside a minimized one under a window
# manager (RESOURCE_SECONDS each, 300 by default; 0 skips them). Prints figures;
# sets no pass mark.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
velmora="${VELMORA:-$(dirname "$here")/build-release/velmora}"
[ -x "$velmora" ] || { echo "app_figures: build the release preset first ($velmora missing)"; exit 1; }
python3 "$here/app_bench.py" "$velmora"
python3 "$here/chart_window_bench.py" "$velmora"
fakes="$(dirname "$velmora")/tests/desktop_fakes"
if [ -x "$fakes" ]; then
  # It talks D-Bus through gi, which only the system's Python has.
  /usr/bin/python3 "$here/exit_bench.py" "$velmora" "$fakes"
else
  echo "app_figures: no $fakes, the end of the program is not timed"
fi
seconds="${RESOURCE_SECONDS:-300}"
if [ "$seconds" -gt 0 ]; then
  python3 "$here/resource_bench.py" "$velmora" --seconds "$seconds"
  python3 "$here/resource_bench.py" "$velmora" --seconds "$seconds" --shown
  python3 "$here/resource_bench.py" "$velmora" --seconds "$seconds" --changing
  python3 "$here/resource_bench.py" "$velmora" --seconds "$seconds" --changing --shown
  python3 "$here/resource_bench.py" "$velmora" --seconds "$seconds" --minimized-pair
fi
