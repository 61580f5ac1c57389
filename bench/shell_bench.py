#!/usr/bin/env python3
"""Shell figures on a private Xvfb desktop: start of the process to the first painted
page, and the command round trip page -> dispatcher -> page. Prints the figures;
sets no pass mark. Usage: shell_bench.py <shell_e2e_app> [runs]"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "shell"))
from session import Desktop  # noqa: E402


def first_paint(desktop, app, compositing):
    env = {"SHELL_E2E_EXIT_AFTER_PAINT": "0"}
    if not compositing:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    else:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0"
    start = time.perf_counter()
    proc = desktop.start([app], env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    elapsed = None
    for line in proc.stdout:
        if line.startswith("first paint"):
            elapsed = (time.perf_counter() - start) * 1000
    proc.wait(30)
    return elapsed


def round_trips(desktop, app, calls):
    proc = desktop.start([app], {"SHELL_E2E_BENCH_ROUND_TRIPS": str(calls), "WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out, _ = proc.communicate(timeout=120)
    return [l for l in out.splitlines() if l.startswith("round trip")]


def main():
    app = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with Desktop() as desktop:
        first_paint(desktop, app, False)  # warm the file cache
        for compositing in (False, True):
            times = [t for t in (first_paint(desktop, app, compositing) for _ in range(runs)) if t is not None]
            label = "with compositing" if compositing else "WEBKIT_DISABLE_COMPOSITING_MODE=1"
            print(f"start to first paint ({label}): median {statistics.median(times):.0f} ms, "
                  f"min {min(times):.0f} ms, max {max(times):.0f} ms over {len(times)} starts")
        for line in round_trips(desktop, app, 2000):
            print(f"command {line}")


if __name__ == "__main__":
    main()
