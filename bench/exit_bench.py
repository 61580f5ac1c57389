#!/usr/bin/python3
"""How long the program takes to end: from SIGTERM (a session's end) to the end of the
process, set against the same from a click on the tray's "Salir", on one private Xvfb
desktop, the two ways taken in turn so that the machine's drift weighs on both. Each
program is up, with one reading in its history, before it is told to end. Prints the
figures; sets no pass mark.

Usage: exit_bench.py <velmora> <desktop_fakes> [rounds]"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "shell"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "program"))
from session import HANG_LIMIT, Desktop, wait_until  # noqa: E402
from desktop import DesktopFakes, Panel  # noqa: E402

FIXTURE = os.path.join(ROOT, "tests", "fixtures", "sysfs", "laptop-discharging")


def one_end(desktop, app, fakes, panel, round_no, way):
    case = os.path.join(desktop.tmp, f"{round_no}-{way}")
    tree = os.path.join(case, "sysfs")
    shutil.copytree(FIXTURE, tree, symlinks=True)
    env = {"VELMORA_SYSFS_ROOT": tree, "XDG_DATA_HOME": os.path.join(case, "data"),
           "PATH": os.path.join(ROOT, "tests", "fakes") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
    proc = desktop.start([app], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service = f"org.kde.StatusNotifierItem-{proc.pid}-1"
    if not (fakes.wait(lambda f: service in f.registered)
            and wait_until(lambda: panel.tooltip_title(service) == "Batería: 57% · descargando")):
        raise RuntimeError(f"the program did not come up (round {round_no})")
    quit_id = panel.menu_ids(service)["Salir"] if way == "Salir" else None
    start = time.perf_counter()
    if way == "Salir":
        panel.click_to_end(service, quit_id)
    else:
        proc.send_signal(signal.SIGTERM)
    code = proc.wait(HANG_LIMIT)
    elapsed = (time.perf_counter() - start) * 1000
    if code != 0 or not os.path.isfile(os.path.join(case, "data", "com.velmoralabs.velmora", "history.json")):
        raise RuntimeError(f"{way} ended with {code} and no history (round {round_no})")
    return elapsed


def main():
    app = os.path.abspath(sys.argv[1])
    fakes_binary = os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    times = {"SIGTERM": [], "Salir": []}
    with Desktop() as desktop:
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        try:
            for n in range(rounds):
                order = ("SIGTERM", "Salir") if n % 2 == 0 else ("Salir", "SIGTERM")
                for way in order:
                    times[way].append(one_end(desktop, app, fakes, panel, n, way))
        finally:
            panel.close()
    for way, values in times.items():
        print(f"{way:8} to the end of the process: median {statistics.median(values):7.1f} ms, "
              f"min {min(values):7.1f}, max {max(values):7.1f} ({len(values)} runs)")
    ratio = statistics.median(times["SIGTERM"]) / statistics.median(times["Salir"])
    print(f"SIGTERM / Salir (medians): {ratio:.2f}")


if __name__ == "__main__":
    main()
