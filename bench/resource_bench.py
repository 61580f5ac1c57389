#!/usr/bin/env python3
"""Resource use of the real program left running with its monitor on a fixture
battery: CPU time of all its processes (velmora and its WebKit children) as % of
one core, and the main process's resident memory sampled every few seconds.
Prints the figures; sets no pass mark.

With --changing the battery behaves like a real one: the run works on a copy of
the fixture whose power and energy readings move every 2.5 s, so every monitor
cycle pushes a new reading and the page renders it.

With --hidden-pair two programs run side by side, both started with --minimized
and hidden in a tray (a trayer panel under openbox on each one's desktop), one on a
still and one on a moving reading, so that whatever else the machine does hits both
alike; it prints both and their ratio.

With --minimized-pair a second pair runs beside the hidden one: the same two
readings, started with --minimized under openbox with no tray host, so that the
window is iconified. It prints what each costs, moving against still for each pair
and each minimized window against the hidden one on the same reading.

With --gnome-pair two programs run side by side on GNOME's compositor (mutter,
headless, each on a desktop and bus of its own), both started with --minimized on a
moving reading: one hidden into a StatusNotifier host (the test panel,
desktop_fakes, as GNOME's AppIndicator extension hosts items), one where no host
runs, as in GNOME's own session, so that its window is minimized once its wait for a
tray is over. The pair runs twice, with XWayland beside mutter and on Wayland alone,
the program being a Wayland client both times (its window is out of sight while
mutter draws none of its frames), and prints what each costs and the minimized one
against the hidden one. --gdk-backend x11 runs the programs as XWayland clients
instead, whose iconified state the X tools check: the way the program ran there
before (with XWayland only).

The pairs count each thread's time on a CPU as the scheduler keeps it, in
nanoseconds: a program in the tray uses a few 10 ms ticks a minute, too few to set
two against each other (the tick figures are printed beside). Each desktop has
WEBKIT_DISABLE_COMPOSITING_MODE=1 unless the environment sets it.

Usage: resource_bench.py <velmora> [--seconds 300] [--interval 10] [--shown]
       [--changing] [--hidden-pair | --minimized-pair | --gnome-pair]
       [--fixture tests/fixtures/sysfs/laptop-discharging] [--fakes build-release/tests/desktop_fakes]"""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_bench import Desktop  # noqa: E402
from session import GnomeDesktop, start_openbox  # noqa: E402
from x_watcher import libx11  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces; the fields after it are plain.
    name = text[text.index("(") + 1:text.rindex(")")]
    return name, text[text.rindex(")") + 2:].split()


def children_of(pid):
    """Every live descendant of `pid`, found through the parent field of /proc/*/stat."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            _, fields = stat_fields(int(entry))
        except (OSError, ValueError):
            continue
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in parents.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def cpu_seconds(pid):
    """CPU time of `pid` and its live descendants, plus what its reaped children used."""
    total = 0.0
    per_name = {}
    for index, p in enumerate([pid] + children_of(pid)):
        try:
            name, fields = stat_fields(p)
        except OSError:
            continue
        used = int(fields[11]) + int(fields[12])  # utime, stime
        if index == 0:
            used += int(fields[13]) + int(fields[14])  # cutime, cstime
        per_name[name] = per_name.get(name, 0.0) + used / TICKS
        total += used / TICKS
    return total, per_name


class RunTimes:
    """Seconds on a CPU of a program (as "velmora") and of each of its descendants (by
    name) since the meter started, from the scheduler's count of each thread
    (/proc/PID/task/TID/schedstat): exact to the nanosecond, where the 10 ms ticks of
    /proc/PID/stat give a quiet program only a handful a minute. A thread's count ends
    with it, so each is read every second: a thread counts from its first reading (from
    nothing when it came after the start) to its last."""

    def __init__(self, pid):
        self.pid = pid
        self.first, self.last, self.names = {}, {}, {}
        self.read(at_start=True)

    def read(self, at_start=False):
        for index, p in enumerate([self.pid] + children_of(self.pid)):
            try:
                name = "velmora" if index == 0 else stat_fields(p)[0]
                tasks = os.listdir(f"/proc/{p}/task")
            except OSError:
                continue
            for task in tasks:
                try:
                    used = int(read_text(f"/proc/{p}/task/{task}/schedstat").split()[0])
                except (OSError, ValueError, IndexError):
                    continue
                key = (p, int(task))
                self.names[key] = name
                self.first.setdefault(key, used if at_start else 0)
                self.last[key] = used

    def seconds(self):
        per_name = {}
        for key, used in self.last.items():
            per_name[self.names[key]] = per_name.get(self.names[key], 0.0) + (used - self.first[key]) / 1e9
        return per_name


def memory_mb(pid):
    """(resident, proportional, private) memory of `pid` in MB: the resident figure
    counts every shared library page the process maps (WebKit, Mesa's LLVM...)."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0].rstrip(":")] = int(parts[1]) / 1024
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    return fields.get("Rss", 0.0), fields.get("Pss", 0.0), private


def read_text(path):
    with open(path) as f:
        return f.read().strip()


class MovingBattery:
    """Moves the first battery's power and energy readings of a copied fixture
    every 2.5 s until stopped, as a discharging laptop does."""

    def __init__(self, fixture, folder):
        self.root = os.path.join(folder, "sysfs")
        shutil.copytree(fixture, self.root)
        supplies = os.path.join(self.root, "class", "power_supply")
        self.battery = next(os.path.join(supplies, name) for name in sorted(os.listdir(supplies))
                            if read_text(os.path.join(supplies, name, "type")) == "Battery")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._move, daemon=True)

    def _write(self, name, value):
        with open(os.path.join(self.battery, name + ".new"), "w") as f:
            f.write(f"{value}\n")
        os.replace(os.path.join(self.battery, name + ".new"), os.path.join(self.battery, name))

    def _move(self):
        power = int(read_text(os.path.join(self.battery, "power_now")))
        energy = int(read_text(os.path.join(self.battery, "energy_now")))
        step = 0
        while not self.stop.wait(2.5):
            step += 1
            self._write("power_now", power + (step % 7) * 137000)
            self._write("energy_now", energy - step * 3000)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def tray_selection_owned(display_name):
    """Whether an XEmbed tray owns the tray selection of the display's first screen."""
    x11 = libx11()
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        return False
    owner = x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
    x11.XCloseDisplay(display)
    return owner != 0


def wait_for(condition, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def window_states(desktop):
    """The WM_STATE of each X window titled Velmora ("Normal", "Iconic"); a window that
    was never mapped, or is withdrawn, has none."""
    found = subprocess.run(["xdotool", "search", "--name", "^Velmora$"], env=desktop.env, capture_output=True,
                           text=True, timeout=60).stdout.split()
    states = []
    for window in found:
        out = subprocess.run(["xprop", "-id", window, "WM_STATE"], env=desktop.env, capture_output=True, text=True,
                             timeout=60).stdout
        for state in ("Normal", "Iconic"):
            if f"window state: {state}" in out:
                states.append(state)
    return states


def start_desktop_shell(desktop, tray):
    """openbox, and a trayer panel when `tray`: up before the program starts, so that
    --minimized finds the tray it hides into, or finds none and minimizes."""
    start_openbox(desktop)
    if tray:
        desktop.start(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "240",
                       "--heighttype", "pixel", "--height", "32", "--transparent", "false"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: tray_selection_owned(desktop.env["DISPLAY"])):
            raise RuntimeError("trayer never took the tray selection")


def start_status_notifier_host(desktop, fakes):
    """A panel's StatusNotifierWatcher with a host, on the desktop's bus: desktop_fakes,
    kept running (its standard input open) until the desktop ends."""
    proc = desktop.start([fakes], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("desktop_fakes did not start")
    # What it reports from here on is not read: a thread drains it so it never blocks.
    threading.Thread(target=proc.stdout.read, daemon=True).start()


@contextlib.contextmanager
def program_desktop(args, changing, shown, shell=None):
    """A private desktop with the program's arguments and environment for one run;
    `shell` is "tray" (openbox and trayer) or "no tray" (openbox alone), "gnome host"
    (mutter with a StatusNotifier host) or "gnome" (mutter alone), or none."""
    gnome = shell in ("gnome", "gnome host")
    with (GnomeDesktop(xwayland=args.xwayland) if gnome else Desktop()) as desktop:
        if shell == "gnome host":
            start_status_notifier_host(desktop, args.fakes)
        elif shell and not gnome:
            start_desktop_shell(desktop, tray=shell == "tray")
        argv = [os.path.abspath(args.velmora)] + ([] if shown else ["--minimized"])
        fixture = os.path.abspath(args.fixture)
        env = {"VELMORA_SYSFS_ROOT": fixture}
        if args.no_compositing:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        if args.gdk_backend:
            env["GDK_BACKEND"] = args.gdk_backend
        if changing:
            with MovingBattery(fixture, desktop.tmp) as moving:
                env["VELMORA_SYSFS_ROOT"] = moving.root
                yield desktop, argv, env
        else:
            yield desktop, argv, env


def run(args):
    with program_desktop(args, args.changing, args.shown) as (desktop, argv, env):
        return measure(args, desktop, argv, env)


def measure(args, desktop, argv, env):
    """Runs the program for the warm-up and the measured span and prints the figures."""
    log = open(os.path.join(desktop.tmp, "velmora.log"), "w")
    start = time.monotonic()
    proc = desktop.start(argv, env, stdout=log, stderr=subprocess.STDOUT)
    label = ("window shown" if args.shown else "window hidden (--minimized)") + \
        (", reading changing every cycle" if args.changing else ", same reading every cycle")
    print(f"resource run: {label}, {args.seconds} s, sampled every {args.interval} s, pid {proc.pid}", flush=True)
    samples = []  # (seconds since start, cpu seconds, rss MB, per-process cpu)
    next_at = start + args.warmup
    while True:
        now = time.monotonic()
        if now < next_at:
            time.sleep(min(next_at - now, 1))
            if proc.poll() is not None:
                break
            continue
        cpu, per_name = cpu_seconds(proc.pid)
        samples.append((now - start, cpu, memory_mb(proc.pid), per_name))
        rss, pss, private = samples[-1][2]
        print(f"  t={now - start:6.1f} s  cpu {cpu:7.2f} s  rss {rss:6.1f} MB  pss {pss:6.1f} MB  "
              f"private {private:6.1f} MB  processes {len(per_name)}", flush=True)
        if now - start >= args.warmup + args.seconds:
            break
        next_at += args.interval
    if proc.poll() is not None:
        print(f"velmora ended early with status {proc.returncode}; see {log.name}")
        return 1
    first, last = samples[0], samples[-1]
    span = last[0] - first[0]
    cpu_pct = (last[1] - first[1]) / span * 100 if span > 0 else float("nan")
    rss = [s[2][0] for s in samples]
    private = [s[2][2] for s in samples]
    print(f"CPU of all processes, after a {args.warmup} s warm-up: {cpu_pct:.3f} % of one core over {span:.0f} s "
          f"; {last[1]:.2f} s in all since start")
    for name in sorted(last[3]):
        used = last[3][name] - first[3].get(name, 0.0)
        print(f"  {name}: {used / span * 100 if span > 0 else 0:.3f} % ({used:.2f} s)")
    print(f"resident memory of the main process: first {rss[0]:.1f} MB, last {rss[-1]:.1f} MB, "
          f"max {max(rss):.1f} MB over {len(rss)} samples")
    print(f"  of which private to it: first {private[0]:.1f} MB, last {private[-1]:.1f} MB, max {max(private):.1f} MB; "
          f"proportional share last {samples[-1][2][1]:.1f} MB")
    return 0


def side_by_side(args, runs):
    """Runs the programs of `runs` (name -> (moving reading, desktop shell)) at the same
    time, each on its own desktop and started with --minimized, and returns each one's
    CPU share by process over the measured span; None when one ended early or its
    window is not as its desktop should make it."""
    with contextlib.ExitStack() as stack:
        procs, desktops = {}, {}
        for name, (moving, shell) in runs.items():
            desktop, argv, env = stack.enter_context(program_desktop(args, moving, shown=False, shell=shell))
            log = stack.enter_context(open(os.path.join(desktop.tmp, "velmora.log"), "w"))
            procs[name] = desktop.start(argv, env, stdout=log, stderr=subprocess.STDOUT)
            desktops[name] = desktop
        time.sleep(args.warmup)
        # Hidden into the tray: no window is mapped. Minimized: iconified by the window manager.
        # A Wayland client's window (on mutter, unless the programs run on X11) is not
        # seen by the X tools.
        for name, (_, shell) in runs.items():
            if shell.startswith("gnome") and args.gdk_backend != "x11":
                break
            states = window_states(desktops[name])
            expected = [] if shell in ("tray", "gnome host") else ["Iconic"]
            if states != expected:
                print(f"the {name} program's window is {states or 'not mapped'}, not {expected or 'hidden'}")
                return None
        started = time.monotonic()
        meters = {name: RunTimes(proc.pid) for name, proc in procs.items()}
        ticks = {name: cpu_seconds(proc.pid)[0] for name, proc in procs.items()}
        while time.monotonic() - started < args.seconds:
            time.sleep(1)
            for meter in meters.values():
                meter.read()
        span = time.monotonic() - started
        figures = {}
        for name, proc in procs.items():
            if proc.poll() is not None:
                print(f"the {name} program ended early with status {proc.returncode}")
                return None
            figures[name] = {process: used / span * 100 for process, used in meters[name].seconds().items()}
            ticks[name] = (cpu_seconds(proc.pid)[0] - ticks[name]) / span * 100
        print("in 10 ms ticks of /proc/PID/stat: " + ", ".join(f"{name} {share:.3f} %" for name, share in ticks.items()))
        return figures


def print_figures(args, figures):
    for name, shares in figures.items():
        parts = ", ".join(f"{process} {share:.3f} %" for process, share in sorted(shares.items()))
        print(f"  {name:17} {sum(shares.values()):.3f} % of one core ({parts})")


def ratio(figures, top, bottom, process=None):
    def total(name):
        return figures[name].get(process, 0.0) if process else sum(figures[name].values())
    return total(top) / total(bottom) if total(bottom) else float("nan")


def run_time_note():
    return "CPU is the scheduler's run time of each thread, read every second"


def compositing_note(args):
    value = "1" if args.no_compositing else os.environ.get("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    return f"WEBKIT_DISABLE_COMPOSITING_MODE={value}"


def hidden_pair(args):
    """Still and moving reading, both hidden in a tray, run at the same time."""
    print(f"hidden pair: a still and a moving reading side by side, both --minimized into a tray (trayer, openbox), "
          f"{args.seconds} s after a {args.warmup} s warm-up, {compositing_note(args)}", flush=True)
    figures = side_by_side(args, {"still": (False, "tray"), "moving": (True, "tray")})
    if figures is None:
        return 1
    print_figures(args, figures)
    print(f"moving / still: {ratio(figures, 'moving', 'still'):.2f}x (goal <= 1.1x; {run_time_note()})")
    for kind in ("still", "moving"):
        print(f"web process, {kind} reading: {figures[kind].get('WebKitWebProces', 0.0):.4f} % of one core")
    return 0


def minimized_pair(args):
    """The hidden pair, and beside it the same two readings with the window minimized."""
    print(f"minimized pair beside the hidden pair: a still and a moving reading each, all --minimized under openbox, "
          f"hidden into a tray (trayer) or minimized with no tray host, {args.seconds} s after a {args.warmup} s "
          f"warm-up, {compositing_note(args)}", flush=True)
    figures = side_by_side(args, {"hidden, still": (False, "tray"), "minimized, still": (False, "no tray"),
                                  "hidden, moving": (True, "tray"), "minimized, moving": (True, "no tray")})
    if figures is None:
        return 1
    print_figures(args, figures)
    for kind in ("hidden", "minimized"):
        print(f"{kind}, moving / still: {ratio(figures, f'{kind}, moving', f'{kind}, still'):.2f}x")
    for reading in ("still", "moving"):
        top, bottom = f"minimized, {reading}", f"hidden, {reading}"
        print(f"minimized / hidden, {reading} reading: {ratio(figures, top, bottom):.2f}x (goal <= 1.1x); "
              f"web process {ratio(figures, top, bottom, 'WebKitWebProces'):.2f}x, "
              f"velmora {ratio(figures, top, bottom, 'velmora'):.2f}x")
    print(f"({run_time_note()})")
    return 0


def gnome_pair(args):
    """On GNOME's compositor, a window hidden into a StatusNotifier host beside one
    minimized for want of any, both on a moving reading: with XWayland beside mutter,
    then on Wayland alone (only the first with --gdk-backend x11)."""
    backend = f", GDK_BACKEND={args.gdk_backend}" if args.gdk_backend else ""
    for xwayland in (True, False) if args.gdk_backend != "x11" else (True,):
        args.xwayland = xwayland
        session = "with XWayland" if xwayland else "Wayland alone"
        print(f"GNOME pair{backend}: mutter (headless, {session}), a moving reading, both --minimized: hidden into a "
              f"StatusNotifier host, or minimized with no host, {args.seconds} s after a {args.warmup} s warm-up, "
              f"{compositing_note(args)}", flush=True)
        figures = side_by_side(args, {"hidden (host)": (True, "gnome host"), "minimized (none)": (True, "gnome")})
        if figures is None:
            return 1
        print_figures(args, figures)
        top, bottom = "minimized (none)", "hidden (host)"
        print(f"{session}, minimized / hidden: {ratio(figures, top, bottom):.2f}x (goal <= 1.1x); "
              f"web process {ratio(figures, top, bottom, 'WebKitWebProces'):.2f}x, "
              f"velmora {ratio(figures, top, bottom, 'velmora'):.2f}x", flush=True)
    print(f"({run_time_note()})")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("velmora")
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--interval", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--shown", action="store_true")
    parser.add_argument("--no-compositing", action="store_true")
    parser.add_argument("--changing", action="store_true")
    pairs = parser.add_mutually_exclusive_group()
    pairs.add_argument("--hidden-pair", action="store_true")
    pairs.add_argument("--minimized-pair", action="store_true")
    pairs.add_argument("--gnome-pair", action="store_true")
    parser.add_argument("--fixture", default=os.path.join(ROOT, "tests", "fixtures", "sysfs", "laptop-discharging"))
    parser.add_argument("--gdk-backend", choices=["x11", "wayland"], help="the programs' GDK_BACKEND")
    parser.add_argument("--fakes", help="desktop_fakes, for the GNOME pair's StatusNotifier host "
                        "(default: tests/desktop_fakes in the program's build tree)")
    args = parser.parse_args()
    args.xwayland = True
    if not args.fakes:
        args.fakes = os.path.join(os.path.dirname(os.path.abspath(args.velmora)), "tests", "desktop_fakes")
    if args.gnome_pair:
        return gnome_pair(args)
    if args.hidden_pair:
        return hidden_pair(args)
    if args.minimized_pair:
        return minimized_pair(args)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
