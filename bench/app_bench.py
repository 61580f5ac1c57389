#!/usr/bin/env python3
"""Figures of the real program on a private Xvfb desktop, with a fixture battery:
start of the process to the first painted page (watched in the X server: the first
frame of the window that is more than its plain background), set against the shell's
minimal page (the shell's test program) watched the same way, the two started in
turn so that the machine's drift weighs on both; and the round trip of
`battery_info` from the page to its answer in the page (timed in the page with
performance.now(), the page driven through WebKitWebDriver). Each with
WEBKIT_DISABLE_COMPOSITING_MODE=1 and without. Prints the figures; sets no pass mark.

Usage: app_bench.py <velmora> [starts] [calls] [shell_e2e_app]
The shell's test program is looked for in the same build tree when not given."""

import contextlib
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_bench import Desktop  # noqa: E402
from session import WebDriver  # noqa: E402
from x_watcher import XWatcher  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "fixtures", "sysfs", "laptop-discharging")
TITLE = "Velmora"


def first_paint(desktop, watcher, argv, env, timeout=30):
    """Milliseconds from starting the process to the first frame of its window that
    is not all one colour (the page's own content, not the window's background)."""
    start = time.perf_counter()
    proc = desktop.start(argv, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window, elapsed = None, None
    while time.perf_counter() - start < timeout and proc.poll() is None:
        window = window or watcher.find(TITLE)
        raw = watcher.pixels(window) if window else None
        if raw and raw.count(raw[:4]) * 4 != len(raw):
            elapsed = (time.perf_counter() - start) * 1000
            break
        time.sleep(0.003)
    proc.terminate()
    proc.wait(10)
    return elapsed


def compositing_env(compositing):
    return {"WEBKIT_DISABLE_COMPOSITING_MODE": "0" if compositing else "1"}


def program_start(velmora, compositing):
    return [velmora], {"VELMORA_SYSFS_ROOT": FIXTURE, **compositing_env(compositing)}


def minimal_start(app, compositing):
    # The test program stays up after its first paint until it is ended, as the program does.
    return [app], compositing_env(compositing)


def paired_first_paints(desktop, watcher, velmora, minimal, compositing, starts):
    """First paints of the program and of the minimal page, started in turn."""
    program, page = [], []
    for _ in range(starts):
        for times, (argv, env) in ((program, program_start(velmora, compositing)), (page, minimal_start(minimal, compositing))):
            t = first_paint(desktop, watcher, argv, env)
            if t is not None:
                times.append(t)
    return program, page


ROUND_TRIPS = """
const [count, warm] = arguments;
(async () => {
  const ipc = window.__SHELL_IPC__;
  for (let i = 0; i < warm; i++) await ipc.invoke('battery_info', {});
  // The page's clock is coarse (whole milliseconds), so calls are timed in runs of
  // ten and each run's time is shared among its calls.
  const times = [];
  for (let i = 0; i < count / 10; i++) {
    const t = performance.now();
    for (let j = 0; j < 10; j++) {
      const info = await ipc.invoke('battery_info', {});
      if (typeof info !== 'object' || info === null) { done(['bad answer', info]); return; }
    }
    times.push((performance.now() - t) / 10);
  }
  done(times);
})().catch(e => done(['error', String(e)]));
"""


@contextlib.contextmanager
def program_page(desktop, velmora, compositing):
    """The real program on the fixture battery, driven through WebKitWebDriver: yields
    the driver once the page has loaded and its channel is there; ends the program
    after."""
    wd = WebDriver(desktop, velmora, extra_env=program_start(velmora, compositing)[1])
    browsers = wd.browser_pids()
    try:
        wd.s("POST", "/timeouts", {"script": 300000})
        wd.wait_for("return document.readyState === 'complete' && !!window.__SHELL_IPC__", timeout=30)
        yield wd
    finally:
        wd.close()
        end_started(browsers)


def round_trips(desktop, velmora, compositing, calls):
    with program_page(desktop, velmora, compositing) as wd:
        time.sleep(1)  # let the page's own start-up calls settle
        times = wd.s("POST", "/execute/async", {"script": "const done = arguments[arguments.length - 1];\n" + ROUND_TRIPS,
                                                "args": [calls, 50]}, timeout=300)
    if not times or isinstance(times[0], str):
        raise RuntimeError(f"round trips failed: {times}")
    return times


def end_started(pids):
    """Ends the programs the driver started for us that are still there (by PID)."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"velmora" not in f.read():
                    continue
            os.kill(pid, 15)
        except (OSError, ProcessLookupError):
            pass


def label(compositing):
    return "compositing on" if compositing else "WEBKIT_DISABLE_COMPOSITING_MODE=1"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def figures(times):
    return (f"median {statistics.median(times):.0f} ms, min {min(times):.0f} ms, max {max(times):.0f} ms "
            f"over {len(times)} starts")


def main():
    velmora = os.path.abspath(sys.argv[1])
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    minimal = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else \
        os.path.join(os.path.dirname(velmora), "tests", "e2e", "shell", "shell_e2e_app")
    if not os.access(minimal, os.X_OK):
        raise SystemExit(f"app_bench: the shell's test program is missing ({minimal})")
    with Desktop() as desktop:
        # One client stays connected throughout: an X server with no client left
        # resets, and refuses connections while it does.
        watcher = XWatcher(desktop.env["DISPLAY"])
        for compositing in (False, True):
            # Warm the file cache, and with compositing the GL shader cache.
            for argv, env in (program_start(velmora, compositing), minimal_start(minimal, compositing)):
                first_paint(desktop, watcher, argv, env)
            program, page = paired_first_paints(desktop, watcher, velmora, minimal, compositing, starts)
            if not program or not page:
                print(f"start to first painted page ({label(compositing)}): no paint seen "
                      f"(program {len(program)}, minimal page {len(page)} of {starts} starts)")
                continue
            print(f"start to first painted page ({label(compositing)}), the two started in turn:\n"
                  f"  program      {figures(program)}\n"
                  f"  minimal page {figures(page)}\n"
                  f"  program / minimal page: median {statistics.median(program) / statistics.median(page):.2f}x, "
                  f"min {min(program) / min(page):.2f}x (goal <= 1.25x)", flush=True)
        watcher.close()
    for compositing in (False, True):
        with Desktop() as desktop:
            times = round_trips(desktop, velmora, compositing, calls)
            print(f"battery_info round trip page -> answer in page ({label(compositing)}): "
                  f"median {statistics.median(times):.2f} ms a call, p95 {percentile(times, 0.95):.3f} ms, "
                  f"max {max(times):.3f} ms over {len(times)} runs of 10 calls", flush=True)


if __name__ == "__main__":
    main()
