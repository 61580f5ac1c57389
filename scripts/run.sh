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
# However the launcher ends, the program ends first and is waited for, so that it
# saves its history while the display and the bus are still there; only then are
# they ended. The program, the display and the bus run in sessions of their own:
# the terminal's signals (Ctrl-C, its closing) reach the launcher alone, which asks
# the program to end. They never reach the web view's helper processes, which die
# of a SIGHUP, and take the program down with them while they start.
here="$(mktemp -d)"

# The keeper does the same for a launcher that could not (kill -9): it reads what
# the launcher started and what it has ended already, until the pipe closes as the
# launcher goes, and ends whatever is left, the program first. It runs in a
# session of its own, so no signal meant for the terminal's programs ends it.
keep() {
  local name pid
  local -A left=()
  while read -r name pid; do
    if [ "$name" = ended ]; then unset "left[$pid]"; else left[$name]=$pid; fi
  done
  for name in program bus display; do
    [ -z "${left[$name]:-}" ] || end_orphan "${left[$name]}"
  done
  rm -rf "$1"
}
# Ends a process that is no longer a child of ours, once it has had the time to
# end cleanly; a zombie waiting for its new parent counts as ended.
end_orphan() {
  local stat
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 200); do
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
    [[ "${stat##*) }" != Z* ]] || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
}
coproc KEEPER { exec setsid bash -c "$(declare -f keep end_orphan); keep \"\$1\"" keep "$here" >/dev/null 2>&1; }
keeper=$KEEPER_PID keeper_in=${KEEPER[1]}
note() { printf '%s %s\n' "$1" "$2" 1>&"$keeper_in" 2>/dev/null || true; }

# The exit status of a child of ours, however often a signal's trap cuts the wait short.
wait_for() {
  while kill -0 "$1" 2>/dev/null; do
    wait "$1" 2>/dev/null || [ $? -ne 127 ] || break
  done
  wait "$1" 2>/dev/null
}
end_child() {
  kill -TERM "$1" 2>/dev/null || true
  wait_for "$1" || true
  note ended "$2"
}

program="" xvfb="" bus="" status=0 stopping=""
finish() {
  set +e
  trap '' HUP INT TERM
  if [ -n "$program" ]; then end_child "$program" program; fi
  if [ -n "$bus" ]; then end_child "$bus" bus; fi
  if [ -n "$xvfb" ]; then end_child "$xvfb" display; fi
  { exec {keeper_in}>&-; } 2>/dev/null
  wait "$keeper" 2>/dev/null
  exit "$status"
}
# A signal to the launcher (SIGTERM to it, SIGHUP or SIGINT to the terminal's
# group) asks the program to end with SIGTERM, and the launcher goes on waiting
# for it; one that comes before the program runs ends the launcher instead (go_on).
stop() {
  stopping=$1
  [ -z "$program" ] || kill -TERM "$program" 2>/dev/null || true
}
go_on() {
  [ -z "$stopping" ] || { status=$stopping; exit "$stopping"; }
}
trap finish EXIT
# The program gets SIGINT and SIGQUIT as the launcher got them (a job started
# with & has both ignored), as it does with a display.
defaults=()
for signal in INT QUIT; do
  [ -n "$(trap -p "$signal")" ] || defaults+=("--default-signal=$signal")
done
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM

# Waits for a start-up file that a server writes once it is ready.
ready() {
  for _ in $(seq 600); do
    go_on
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: $3 did not start" >&2
  status=1
  exit 1
}
setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$here/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
note display "$xvfb"
ready "$here/display" "$xvfb" Xvfb
# A bus without service activation: nothing is started behind the program's back,
# such as the accessibility bus and the settings service, which would write into
# the user's folders (~/.cache/at-spi, ~/.cache/dconf) and outlive the run.
cat >"$here/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$here</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
setsid dbus-daemon --config-file="$here/bus.conf" --nofork --nopidfile --print-address=3 3>"$here/bus" </dev/null >/dev/null 2>&1 &
bus=$!
note bus "$bus"
ready "$here/bus" "$bus" dbus-daemon
DISPLAY=":$(head -n1 "$here/display")"
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$here/bus")"
# Nothing could use the accessibility bridge on a display no one sees, and without
# the accessibility bus it would only warn.
NO_AT_BRIDGE=1
export DISPLAY DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE
go_on
setsid env "${defaults[@]}" "$exe" "$@" &
program=$!
note program "$program"
# A signal that came while it was being started.
[ -z "$stopping" ] || kill -TERM "$program" 2>/dev/null || true
wait_for "$program" || status=$?
note ended program
program=""
exit "$status"
