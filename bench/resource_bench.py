#!/usr/bin/env python3
"""Resource use of the real program left running with its monitor on a fixture
battery: CPU time of all its processes (velmora and its WebKit children) as % of
one core, and the main process's resident memory sampled every few seconds.
Prints the figures; sets no pass mark.

With --changing the battery behaves like a real one: the run works on a copy of
the fixture whose power and energy readings move every 2.5 s, so every monitor
cycle pushes a new reading and the page renders it.

With --hidden-pair two programs run side by side, both hidden in the tray, one on
a still and one on a moving reading, so that whatever else the machine does hits
both alike; it prints both and their ratio.

Usage: resource_bench.py <velmora> [--seconds 300] [--interval 10] [--shown]
       [--changing] [--hidden-pair] [--fixture tests/fixtures/sysfs/laptop-discharging]"""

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


@contextlib.contextmanager
def program_desktop(args, changing, shown):
    """A private desktop with the program's arguments and environment for one run."""
    with Desktop() as desktop:
        argv = [os.path.abspath(args.velmora)] + ([] if shown else ["--minimized"])
        fixture = os.path.abspath(args.fixture)
        env = {"VELMORA_SYSFS_ROOT": fixture}
        if args.no_compositing:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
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


def hidden_pair(args):
    """Still and moving reading, both hidden, run at the same time."""
    with contextlib.ExitStack() as stack:
        runs = {}
        for kind in ("still", "moving"):
            desktop, argv, env = stack.enter_context(program_desktop(args, kind == "moving", shown=False))
            log = stack.enter_context(open(os.path.join(desktop.tmp, "velmora.log"), "w"))
            runs[kind] = desktop.start(argv, env, stdout=log, stderr=subprocess.STDOUT)
        print(f"hidden pair: a still and a moving reading side by side, both --minimized, {args.seconds} s "
              f"after a {args.warmup} s warm-up", flush=True)
        time.sleep(args.warmup)
        before = {kind: (time.monotonic(), cpu_seconds(proc.pid)[1]) for kind, proc in runs.items()}
        time.sleep(args.seconds)
        figures = {}
        for kind, proc in runs.items():
            if proc.poll() is not None:
                print(f"the {kind} program ended early with status {proc.returncode}")
                return 1
            started, first = before[kind]
            span = time.monotonic() - started
            last = cpu_seconds(proc.pid)[1]
            shares = {name: (last[name] - first.get(name, 0.0)) / span * 100 for name in last}
            figures[kind] = shares
            total = sum(shares.values())
            parts = ", ".join(f"{name} {share:.3f} %" for name, share in sorted(shares.items()))
            print(f"  {kind:6} reading: {total:.3f} % of one core ({parts})")
        still, moving = (sum(figures[k].values()) for k in ("still", "moving"))
        print(f"moving / still: {moving / still if still else float('nan'):.2f}x (goal <= 1.1x; "
              f"CPU is counted in 10 ms ticks, {100 / TICKS / args.seconds:.4f} % of one core each over this span)")
        for kind in ("still", "moving"):
            web = figures[kind].get("WebKitWebProces", 0.0)
            print(f"web process, {kind} reading: {web:.4f} % of one core")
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
    parser.add_argument("--hidden-pair", action="store_true")
    parser.add_argument("--fixture", default=os.path.join(ROOT, "tests", "fixtures", "sysfs", "laptop-discharging"))
    args = parser.parse_args()
    return hidden_pair(args) if args.hidden_pair else run(args)


if __name__ == "__main__":
    sys.exit(main())
