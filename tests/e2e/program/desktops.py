"""The program's window on the desktops that place it differently: sway (Wayland alone, as an
unprivileged user, since sway refuses root), i3 and a bare X server, which minimize nothing,
and openbox, which does, each with a tray that comes late or not at all.

A window started hidden waits unmapped for a tray for TRAY_WAIT; one the program minimized for
want of a tray goes into the first tray that comes, unless the user has taken it back since;
and where nothing minimizes, a close with no tray ends the program, its history saved, once
the desktop has had MINIMIZE_WAIT to minimize the window."""

import ctypes
import os
import shutil
import subprocess
import sys
import threading
import time

from desktop import DesktopFakes, Panel
from gi.repository import GLib
from session import HANG_LIMIT, Desktop, SwayDesktop, start_i3, start_openbox, visible_windows, wait_until, x_request_close
from x_watcher import XWatcher

# The driver runs as the main module and imports this one: its checks are counted there,
# so this module uses that very module, never a second copy of it loaded by its name.
e2e = sys.modules.get("run_program_e2e") or sys.modules["__main__"]

# The program's own waits (src/tray.hpp, shell/include/shell/app.hpp), in seconds.
TRAY_WAIT = 5.0
MINIMIZE_WAIT = 3.0
# How long a window that should stay where it is is watched after the change that must not
# move it; and how far a lower bound on the program's own waits allows for the clocks.
STAYS = 3.0
SLACK = 0.5

APP_ID = "velmora"  # the Wayland app_id, GTK's program name
TITLE = "Velmora"
TRAYER = ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "240", "--heighttype",
          "pixel", "--height", "32", "--transparent", "false"]


class Run:
    """The program on a desktop, started with `args` on a copy of its own of the discharging
    laptop, its output in a log of its own. On sway the stand-ins' folder is handed to the
    desktop's user, as the program writes what they were called with there."""

    def __init__(self, desktop, app, args=()):
        self.desktop = desktop
        stand_ins = e2e.StandIns(desktop)
        if isinstance(desktop, SwayDesktop):
            desktop.hand_over(stand_ins.dir)
        self.tree = os.path.join(desktop.tmp, "sysfs")
        shutil.copytree(os.path.join(e2e.FIXTURES, "sysfs", "laptop-discharging"), self.tree, symlinks=True)
        self.history = os.path.join(e2e.data_dir(desktop), "history.json")
        self.log_path = os.path.join(desktop.tmp, "velmora.log")
        self.log = open(self.log_path, "w")
        self.started = time.monotonic()
        self.proc = desktop.start([app, *args], stand_ins.env(self.tree), stdout=self.log, stderr=subprocess.STDOUT)
        self.window = None

    def since(self):
        return time.monotonic() - self.started

    def wait_till(self, seconds):
        """Waits until `seconds` after the start: when the test's desktop changes next."""
        time.sleep(max(0.0, self.started + seconds - time.monotonic()))

    def running(self):
        return self.proc.poll() is None

    def tail(self):
        return e2e.tail(self.log_path)

    def logged(self, text):
        return e2e.tail(self.log_path, 1 << 20).count(text)

    def reads(self, panel, fakes, percent):
        """Waits for the tray's tooltip to tell the reading `percent`; false at once when the
        program has ended."""
        service = f"org.kde.StatusNotifierItem-{self.proc.pid}-1"

        def reads():
            if not self.running():
                return "ended"
            try:
                return panel.tooltip_title(service) == f"Batería: {percent}% · descargando"
            except GLib.Error:  # not registered yet
                return False

        return bool(fakes.wait(lambda f: service in f.registered)) and wait_until(reads) is True

    def two_readings(self, panel, fakes):
        """57 %, then 56 %, both seen by the program, and no history saved yet."""
        read = self.reads(panel, fakes, 57)
        e2e.write_sysfs(os.path.join(self.tree, "class", "power_supply", "BAT0", "capacity"), "56")
        return read and self.reads(panel, fakes, 56) and not os.path.exists(self.history)

    def saved_percents(self):
        points = e2e.read_json(self.history)
        return [p["percent"] for p in points] if isinstance(points, list) else points

    # On X, the main window as the window manager has it.
    def listed(self):
        """The X id of the program's window that the window manager lists (the tray's icon
        is titled the same), waiting for it."""
        def managed():
            if not self.running():
                return "ended"
            # Every window of the title, mapped or not.
            return [int(w) for w in e2e.hidden_windows(self.desktop, TITLE) if e2e.window_place(self.desktop, int(w))["listed"]]

        found = wait_until(managed)
        if isinstance(found, list) and found:
            self.window = found[0]
        return self.window

    def place(self):
        return e2e.window_place(self.desktop, self.window) if self.window else None

    def reaches(self, place):
        return bool(wait_until(lambda: not self.running() or self.place() == place)) and self.place() == place

    def end(self):
        self.log.close()


def watch(seconds, look, step=0.05):
    """Calls `look` every `step` for `seconds`: the true values it gave, and how many looks."""
    found, looks = [], 0
    deadline = time.monotonic() + seconds
    while True:
        value = look()
        looks += 1
        if value:
            found.append(value)
        if time.monotonic() > deadline:
            return found, looks
        time.sleep(step)


class Sightings(XWatcher):
    """Looks every 50 ms, on an X connection and a thread of its own, whether the window
    manager has taken on a window titled `title`: listed it in its client list
    (_NET_CLIENT_LIST, what taskbars and window lists show), or given it a WM_STATE of Normal
    or Iconic (ICCCM's mark of a window it manages). The first sighting is kept, so a window
    that must never be mapped fails also when it was mapped for a moment only."""

    NORMAL, ICONIC = 1, 3

    def __init__(self, desktop, title=TITLE):
        super().__init__(desktop.env["DISPLAY"])
        self.client_list = self.x11.XInternAtom(self.display, b"_NET_CLIENT_LIST", 0)
        self.wm_state = self.x11.XInternAtom(self.display, b"WM_STATE", 0)
        self.title = title
        self.seen = None
        self.looks = 0
        self.started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stop(self):
        """Stops looking (once; later calls change nothing); the first sighting, None when
        there was none."""
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join(HANG_LIMIT)
            self.close()
        return self.seen

    def _run(self):
        while not self._stop.is_set():
            sighting = self.look()
            self.looks += 1
            if sighting and not self.seen:
                self.seen = f"{sighting}, {time.monotonic() - self.started:.1f} s after the watch began"
            self._stop.wait(0.05)

    def longs(self, window, atom):
        """A 32-bit property's values, or [] when the window has none (or is gone)."""
        kind, size, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if self.x11.XGetWindowProperty(self.display, window, atom, 0, 4096, 0, 0, ctypes.byref(kind), ctypes.byref(size),
                                       ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data:
            return []
        try:
            if size.value != 32:
                return []
            values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))  # Xlib hands format 32 as longs
            return [values[i] for i in range(count.value)]
        finally:
            self.x11.XFree(data)

    def named(self, window):
        """Every window under `window` (and itself) of the title."""
        found = [window] if self.name(window) == self.title else []
        for child in self.children(window):
            found += self.named(child)
        return found

    def look(self):
        root = self.x11.XDefaultRootWindow(self.display)
        for window in self.longs(root, self.client_list):
            if self.name(window) == self.title:
                return f"window 0x{window:x} listed by the window manager"
        for window in self.named(root):
            state = self.longs(window, self.wm_state)
            if state and state[0] in (self.NORMAL, self.ICONIC):
                return f"window 0x{window:x} {'Normal' if state[0] == self.NORMAL else 'Iconic'} in WM_STATE"
        return None


def docked_icon(desktop):
    """The program's icon docked in trayer: its small window at the top of the screen."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", APP_ID, "getwindowgeometry", "--shell", "%@"],
                         env=desktop.env, capture_output=True, text=True, timeout=HANG_LIMIT).stdout
    found, area = [], {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        area[key] = int(value) if value.lstrip("-").isdigit() else value
        if key == "SCREEN":
            if area["HEIGHT"] <= 32 and area["Y"] < 32:
                found.append(area)
            area = {}
    return found[0] if found else None


def click_icon(desktop, area):
    return subprocess.run(["xdotool", "mousemove", str(area["X"] + area["WIDTH"] // 2), str(area["Y"] + area["HEIGHT"] // 2),
                           "click", "1"], env=desktop.env, capture_output=True, timeout=HANG_LIMIT).returncode == 0


def activate(desktop, window):
    """The user brings the window back, as from the taskbar."""
    subprocess.run(["xdotool", "windowactivate", str(window)], env=desktop.env, capture_output=True, timeout=HANG_LIMIT)


def closes_without_tray(desktop, app, fakes_binary, where, shown, close):
    """On a desktop that minimizes nothing, with no tray (a watcher that reports no host, by
    which the test reads the tooltip), the program started shows its window (`shown`), takes
    two readings and is closed by the user (`close`). Nothing minimizes the window, so the
    close goes on as one with "minimize to tray" off: once the desktop has had its time to
    minimize, the program saves the history and ends with status 0."""
    fakes = DesktopFakes(desktop, fakes_binary, ["--no-host"])
    panel = Panel(desktop)
    run = Run(desktop, app)
    try:
        up = wait_until(lambda: not run.running() or shown(desktop))
        e2e.check(f"{where}: the program shows its window", up and run.running(), (run.proc.poll(), run.tail()))
        read = run.two_readings(panel, fakes)
        asked = time.monotonic()
        sent = close(desktop)
        code = e2e.ended(run.proc)
        took = time.monotonic() - asked
        e2e.check(f"{where}: a close with no tray, which nothing minimizes, ends the program with status 0 once the "
                  "desktop has had its time to minimize the window",
                  read and sent and code == 0 and took >= MINIMIZE_WAIT - SLACK,
                  (read, sent, code, f"{took:.1f} s after the close", run.tail()))
        e2e.check(f"{where}: that close saves both readings in history.json", run.saved_percents() == [57, 56],
                  run.saved_percents())
    finally:
        panel.close()
        run.end()


def x_shown(desktop):
    return visible_windows(desktop, TITLE, timeout=0)


def x_close(desktop):
    """The user's close, as a window manager passes it on: WM_DELETE_WINDOW."""
    return x_request_close(desktop, TITLE)


def sway_shown(desktop):
    return desktop.windows(APP_ID)


def in_sway(desktop):
    """The program's windows in sway's tree, as far as a failure needs to tell."""
    return [{key: node.get(key) for key in ("name", "focused", "visible")} for node in sway_shown(desktop)]


def sway_close(desktop):
    """What the user's $mod+Shift+q does: sway's kill, which asks the window to close."""
    answer = desktop.msg(f"[app_id={APP_ID}] kill")
    return bool(answer) and all(reply.get("success") for reply in answer)


def on_sway(app, fakes_binary):
    """sway, a Wayland session alone, minimizes nothing and has no bar: the close with no tray
    ends the program. Started hidden, the window waits for a tray: into one that comes 1 s
    later it goes without ever being mapped; with none, sway shows it after the wait, and
    focuses it, and a tray that comes then leaves it to the user."""
    with SwayDesktop() as desktop:
        closes_without_tray(desktop, app, fakes_binary, "on sway", sway_shown, sway_close)

    with SwayDesktop() as desktop:
        fakes = DesktopFakes(desktop, fakes_binary, ["--no-host"])
        panel = Panel(desktop)
        run = Run(desktop, app, ["--minimized"])
        try:
            run.wait_till(1.0)
            fakes.sync("host on")
            service = fakes.wait(lambda f: f.registered and f.registered[-1])
            # Past the end of the wait, which must not minimize (on sway: show) the window.
            seen, looks = watch(max(0.0, TRAY_WAIT + STAYS - run.since()), lambda: in_sway(desktop))
            e2e.check("on sway, --minimized with a tray 1 s later: the window never appears in sway's tree, the program "
                      "runs on", service and not seen and looks > 1 and run.running(),
                      (service, seen[:1], looks, run.proc.poll(), run.tail()))
            if service:
                panel.activate(service)
            shown = wait_until(lambda: not run.running() or [w for w in sway_shown(desktop) if w.get("focused")])
            e2e.check("on sway, a click on the tray's icon then shows the window, focused", shown and run.running(),
                      (in_sway(desktop), run.tail()))
        finally:
            panel.close()
            run.end()

    with SwayDesktop() as desktop:
        fakes = DesktopFakes(desktop, fakes_binary, ["--no-host"])
        run = Run(desktop, app, ["--minimized"])
        try:
            up = wait_until(lambda: not run.running() or sway_shown(desktop))
            came = run.since()
            focused = wait_until(lambda: not run.running() or [w for w in sway_shown(desktop) if w.get("focused")])
            e2e.check("on sway, --minimized with no tray: after the wait for one, sway shows the window, focused",
                      up and focused and run.running() and came >= TRAY_WAIT - SLACK,
                      (f"{came:.1f} s after the start", in_sway(desktop), run.tail()))
            returns = run.logged(e2e.TRAY_BACK)
            fakes.sync("host on")
            noticed = wait_until(lambda: run.logged(e2e.TRAY_BACK) > returns)
            gone, looks = watch(STAYS, lambda: not sway_shown(desktop))
            e2e.check("on sway, a tray that comes once the user has the window leaves it shown",
                      noticed and not gone and looks > 1 and run.running(), (noticed, len(gone), looks, run.tail()))
        finally:
            run.end()


# The trays that come after the program at login: trayer's XEmbed tray, or a StatusNotifier
# host, and when, in seconds after the program's start.
LATE_TRAYS = (("trayer", 1.0), ("trayer", 3.0), ("a StatusNotifier host", 1.0))


def late_tray_at_login(app, fakes_binary):
    """openbox, and a tray that comes 1 s or 3 s after the program started with --minimized,
    as a panel does at login: the icon shows in the tray and the window is never mapped on
    the way, nor at the end of the wait, and stays hidden; a click on the icon shows it."""
    for tray, after in LATE_TRAYS:
        name = f"--minimized with {tray} {after:g} s later"
        with Desktop() as desktop:
            start_openbox(desktop)
            # With trayer, a watcher that reports no host, as beside an XEmbed-only panel.
            fakes = DesktopFakes(desktop, fakes_binary, ["--no-host"])
            panel = Panel(desktop)
            sightings = Sightings(desktop)
            run = Run(desktop, app, ["--minimized"])
            try:
                run.wait_till(after)
                if tray == "trayer":
                    desktop.start(TRAYER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    icon = wait_until(lambda: not run.running() or docked_icon(desktop))
                else:
                    fakes.sync("host on")
                    icon = fakes.wait(lambda f: f.registered and f.registered[-1])
                run.wait_till(max(run.since() + STAYS, TRAY_WAIT + STAYS))
                seen = sightings.stop()
                e2e.check(f"openbox, {name}: the icon shows in the tray, the window is never mapped and stays hidden",
                          icon and not seen and sightings.looks > 1 and run.running(),
                          (icon, seen, sightings.looks, run.proc.poll(), run.tail()))
                if icon and run.running():
                    clicked = click_icon(desktop, icon) if tray == "trayer" else (panel.activate(icon) or True)
                    e2e.check(f"openbox, {name}: a click on the icon shows the window, focused",
                              clicked and run.listed() and run.reaches(e2e.SHOWN), (run.place(), run.tail()))
            finally:
                sightings.stop()
                panel.close()
                run.end()


def tray_much_later(app, fakes_binary):
    """openbox with no tray for 8 s after a start with --minimized: the window is minimized
    into the window list. A tray that comes then takes it, hidden, while it is still
    minimized; once the user has brought it back, the tray leaves it shown."""
    for restored in (False, True):
        with Desktop() as desktop:
            start_openbox(desktop)
            DesktopFakes(desktop, fakes_binary, ["--no-host"])
            sightings = Sightings(desktop)
            run = Run(desktop, app, ["--minimized"])
            try:
                minimized = run.listed() and run.reaches(e2e.MINIMIZED)
                run.wait_till(TRAY_WAIT + STAYS)
                still = run.place()
                seen = sightings.stop()
                # The watch sees this one: what the late trays' runs find no sign of.
                e2e.check("openbox, --minimized with no tray for 8 s: the window is minimized into the window list, "
                          "not focused", minimized and still == e2e.MINIMIZED and seen, (still, seen, run.tail()))
                if not minimized:
                    continue
                if restored:
                    activate(desktop, run.window)
                    e2e.check("the user brings the minimized window back", run.reaches(e2e.SHOWN), run.place())
                returns = run.logged(e2e.TRAY_BACK)
                desktop.start(TRAYER, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                icon = wait_until(lambda: not run.running() or docked_icon(desktop))
                noticed = wait_until(lambda: run.logged(e2e.TRAY_BACK) > returns)
                if not restored:
                    e2e.check("a tray that comes then docks the icon and takes the still minimized window, hidden",
                              icon and noticed and run.reaches(e2e.HIDDEN), (icon, noticed, run.place(), run.tail()))
                    e2e.check("a click on the icon then shows the window, focused",
                              icon and run.running() and click_icon(desktop, icon) and run.reaches(e2e.SHOWN),
                              (run.place(), run.tail()))
                else:
                    moved, looks = watch(STAYS, lambda: run.place() != e2e.SHOWN and run.place())
                    e2e.check("a tray that comes after the user brought the window back leaves it shown, focused",
                              icon and noticed and not moved and looks > 1 and run.running(),
                              (icon, noticed, moved[:1], looks, run.tail()))
            finally:
                sightings.stop()
                run.end()


def cannot_minimize(app, fakes_binary):
    """i3 (tiling) and an X server without a window manager minimize nothing: a close with no
    tray ends the program there. openbox minimizes: there the program runs on, minimized."""
    with Desktop() as desktop:
        start_i3(desktop)
        closes_without_tray(desktop, app, fakes_binary, "on i3", x_shown, x_close)
    with Desktop() as desktop:
        closes_without_tray(desktop, app, fakes_binary, "on an X server without a window manager", x_shown, x_close)

    with Desktop() as desktop:
        start_openbox(desktop)
        DesktopFakes(desktop, fakes_binary, ["--no-host"])
        run = Run(desktop, app)
        try:
            shown = run.listed() and run.reaches(e2e.SHOWN)
            sent = shown and x_close(desktop)
            minimized = sent and run.reaches(e2e.MINIMIZED)
            moved, looks = watch(MINIMIZE_WAIT + STAYS, lambda: run.place() != e2e.MINIMIZED and (run.place() or "ended"))
            e2e.check("on openbox, which minimizes, a close with no tray minimizes the window and the program runs on",
                      minimized and not moved and run.running(), (shown, sent, moved[:1], looks, run.proc.poll(), run.tail()))
        finally:
            run.end()
