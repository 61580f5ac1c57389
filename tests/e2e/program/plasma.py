"""The program's tray on KDE Plasma itself (Debian 12's Plasma 5.27): Xvfb, kwin_x11, kded5
(whose statusnotifierwatcher module is Plasma's watcher), the activity manager, xembedsniproxy
(Plasma's XEmbed tray, which hands the icons it docks to the watcher) and plasmashell, each
started and ended here by PID on the desktop's private bus.

Plasma's watcher outlives the panel, and so does xembedsniproxy: when plasmashell ends, its
host's bus name (org.kde.StatusNotifierHost-PID) leaves the bus, but the watcher neither says
that a host went nor stops answering that one is registered, and xembedsniproxy docks any XEmbed
icon for a host that is gone. The window hidden into the tray must be minimized all the same."""

import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402
from session import HANG_LIMIT, Desktop, read_tail, wait_until  # noqa: E402
from x_watcher import libx11  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
HOST_PREFIX = "org.kde.StatusNotifierHost-"
KACTIVITYMANAGERD = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"
TRAY_PICTURE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                            "icons", "tray-256.png")

# What Plasma needs to come up as a session's shell: Qt on X11, the session's names for
# itself (the panel loads KDE's own platform integration only in a KDE session), and no
# compositing, which kwin would do on the CPU under Xvfb.
PLASMA_ENV = {"QT_QPA_PLATFORM": "xcb", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5",
              "XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_DESKTOP": "KDE", "DESKTOP_SESSION": "plasma",
              "KWIN_COMPOSE": "N", "QT_LOGGING_RULES": "*.debug=false", "QT_ACCESSIBILITY": "0"}


def picture_colour(path):
    """The colour most of a picture's opaque pixels have: the tray icon's dark ground."""
    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    stride, channels, pixels = picture.get_rowstride(), picture.get_n_channels(), picture.get_pixels()
    counts = {}
    for y in range(0, picture.get_height(), 4):
        for x in range(0, picture.get_width(), 4):
            at = y * stride + x * channels
            if channels == 4 and pixels[at + 3] < 255:
                continue
            colour = tuple(pixels[at:at + 3])
            counts[colour] = counts.get(colour, 0) + 1
    return max(counts, key=counts.get)


def driver():
    """run_program_e2e as it runs (the main script, or imported), so that the checks made
    here count in its summary; imported here, when called, since it imports this module."""
    for name in ("__main__", "run_program_e2e"):
        module = sys.modules.get(name)
        if module is not None and hasattr(module, "GROUPS") and hasattr(module, "check"):
            return module
    import run_program_e2e
    return run_program_e2e


class PlasmaDesktop(Desktop):
    """Xvfb and a bus as any desktop here, then Plasma on them. The bus starts no services,
    so each part Plasma would have the bus start is started here, in the order a Plasma
    session has them, and waited for by the name it takes on the bus."""

    def set_up(self):
        super().set_up()
        self.env.update(PLASMA_ENV)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.logs = {}
        owns = lambda bus_name: lambda proc: bus_name in self.names()  # noqa: E731
        self.part("kwin_x11", ["kwin_x11", "--replace"], owns("org.kde.KWin"))
        self.part("kded5", ["kded5"], owns(WATCHER))
        self.part("kactivitymanagerd", [KACTIVITYMANAGERD], owns("org.kde.ActivityManager"))
        self.start_xembed_proxy()
        self.shell = None
        self.start_shell()
        return self

    def part(self, name, argv, ready):
        """Starts one part of the session, its output in a log of its own, and waits until
        `ready(proc)` holds."""
        log_path = os.path.join(self.tmp, f"{name}.log")
        with open(log_path, "a") as log:
            proc = self.start(argv, stdout=log, stderr=subprocess.STDOUT)
        self.logs[name] = log_path

        def up():
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended with {proc.returncode}: {read_tail(log_path)}")
            return ready(proc)

        if not wait_until(up):
            raise RuntimeError(f"{name} did not come up: {read_tail(log_path)}")
        return proc

    def start_xembed_proxy(self):
        """xembedsniproxy, as a Plasma session on X11 starts it; up once it holds the screen's
        XEmbed tray selection (it takes no name on the bus)."""
        x11 = libx11()
        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise RuntimeError("no X display for the tray selection")
        try:
            selection = x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)
            self.part("xembedsniproxy", ["xembedsniproxy"], lambda proc: x11.XGetSelectionOwner(display, selection) != 0)
        finally:
            x11.XCloseDisplay(display)

    def start_shell(self):
        """plasmashell, up once its tray's host has its name on the bus."""
        self.shell = self.part("plasmashell", ["plasmashell", "--no-respawn"],
                               lambda proc: HOST_PREFIX + str(proc.pid) in self.names())
        return HOST_PREFIX + str(self.shell.pid)

    def end_shell(self):
        """Ends plasmashell as a logout or a crash handler does, and waits for it."""
        self.shell.send_signal(signal.SIGTERM)
        self.shell.wait(HANG_LIMIT)

    def call(self, name, path, interface, method, params=None):
        reply = self.bus.call_sync(name, path, interface, method, params, None, Gio.DBusCallFlags.NONE,
                                   HANG_LIMIT * 1000, None)
        return reply.unpack()

    def names(self):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]

    def watcher(self, name):
        return self.call(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (WATCHER, name)))[0]

    def items(self):
        """The services of the items the watcher holds ("NAME/PATH" as kded keeps them)."""
        return [item.split("/")[0] for item in self.watcher("RegisteredStatusNotifierItems")]

    def hosts(self):
        return [name for name in self.names() if name.startswith(HOST_PREFIX)]

    def shell_windows(self):
        """plasmashell's mapped X windows (the desktop, the panel, and its menus while open)."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.shell.pid)], env=self.env,
                               capture_output=True, text=True, timeout=HANG_LIMIT).stdout
        return set(found.split())

    def geometry(self, window):
        """(x, y, width, height) of a window, or None once it has gone."""
        found = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env, capture_output=True,
                               text=True, timeout=HANG_LIMIT).stdout
        values = dict(line.split("=", 1) for line in found.splitlines() if "=" in line)
        try:
            return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            return None

    def key(self, *keys):
        subprocess.run(["xdotool", "key", *keys], env=self.env, timeout=HANG_LIMIT)

    def open_submenu(self, icon):
        """Opens the icon's menu with a right click, then the submenu of its second entry from
        the keyboard, as a user does, and closes both again. The submenu's (x, y, width,
        height) once it holds its items (it is at least half as wide as the menu: empty, it
        is a sliver), or None."""
        before = self.shell_windows()
        subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "3"], env=self.env,
                       timeout=HANG_LIMIT)
        opened = wait_until(lambda: sorted(self.shell_windows() - before))
        menu = self.geometry(opened[0]) if len(opened or []) == 1 else None
        found = None
        if menu:
            self.key("Down", "Down", "Right")

            def submenu():
                for window in self.shell_windows() - before - set(opened):
                    place = self.geometry(window)
                    if place and place[2] >= menu[2] // 2:
                        return place
                return None

            found = wait_until(submenu)
        self.key("Escape", "Escape")
        if not wait_until(lambda: not (self.shell_windows() - before)):
            return None
        return found

    def on_screen(self, place):
        x, y, width, height = place
        return x >= 0 and y >= 0 and x + width <= self.size[0] and y + height <= self.size[1]

    def tray_icon(self):
        """The middle of the program's icon in the panel's tray, from the screen's pixels, or
        None: the one filled square of the picture's ground colour (a run of columns that each
        hold a good part of it) in the right half of the bottom panel. The taskbar's entries,
        where the window's own icon shows, are at the panel's left; the panel's own glyphs are
        lines, not squares; windows end above the panel's 44 pixels. The pointer leaves the
        panel first: Plasma lightens an icon under it."""
        subprocess.run(["xdotool", "mousemove", str(self.size[0] // 2), str(self.size[1] // 3)], env=self.env,
                       timeout=HANG_LIMIT)
        shot = os.path.join(self.tmp, "screen.png")
        done = subprocess.run(["/usr/bin/import", "-window", "root", shot], env=self.env, capture_output=True,
                              timeout=HANG_LIMIT)
        if done.returncode != 0:
            return None
        colour = picture_colour(TRAY_PICTURE)
        picture = GdkPixbuf.Pixbuf.new_from_file(shot)
        width, height = picture.get_width(), picture.get_height()
        stride, channels, pixels = picture.get_rowstride(), picture.get_n_channels(), picture.get_pixels()
        rows = range(height - 36, height)
        columns = {}
        for x in range(width // 2, width):
            ys = [y for y in rows if all(abs(pixels[y * stride + x * channels + i] - colour[i]) <= 12 for i in range(3))]
            if len(ys) >= 10:
                columns[x] = ys
        squares, run = [], []
        for x in range(width // 2, width + 1):
            if x in columns:
                run.append(x)
            elif run:
                if 12 <= len(run) <= 40:
                    squares.append(run)
                run = []
        if len(squares) != 1:
            return None
        xs = squares[0]
        ys = [y for x in xs for y in columns[x]]
        return (xs[0] + xs[-1]) // 2, (min(ys) + max(ys)) // 2


def plasma_tray_goes(app, fakes_binary):
    """Hidden into Plasma's tray, the window is minimized when plasmashell ends (SIGTERM),
    although Plasma's watcher goes on answering that a host is registered; plasmashell
    back, a click on the icon in its tray shows the window again."""
    e2e = driver()
    check = e2e.check
    with PlasmaDesktop() as desktop:
        run = e2e.TrayRun(desktop, app, "plasma")
        try:
            service = wait_until(lambda: run.proc.poll() is None and next(
                (item for item in desktop.items() if item.startswith(f"org.kde.StatusNotifierItem-{run.proc.pid}-")), None))
            check("on Plasma, the tray item registers with Plasma's watcher while its host is on the bus",
                  service and desktop.hosts() and desktop.watcher("IsStatusNotifierHostRegistered"),
                  (desktop.items(), desktop.hosts(), e2e.tail(run.log_path)))
            check("on Plasma, the program shows its window, focused", run.reaches(e2e.SHOWN), run.place())
            # Plasma reads the menu a level at a time; told of the submenu, it has the
            # submenu's items before it first places it.
            icon = wait_until(desktop.tray_icon)
            first = icon and desktop.open_submenu(icon)
            again = first and desktop.open_submenu(icon)
            check("on Plasma, the tray menu's submenu opens whole on the screen the first time, where it opens "
                  "the next time", first and desktop.on_screen(first) and again == first, (icon, first, again))
            check("on Plasma, a close hides the window into Plasma's tray", run.close(), run.place())

            desktop.end_shell()
            ended = time.monotonic()
            minimized = run.reaches(e2e.MINIMIZED)
            took = time.monotonic() - ended
            check("when plasmashell ends, the window hidden into its tray is minimized into the window list, not focused",
                  minimized, (run.place(), desktop.hosts(), e2e.tail(run.log_path)))
            if minimized:
                print(f"note: minimized {took:.2f} s after plasmashell ended, while Plasma's watcher answered "
                      f"IsStatusNotifierHostRegistered={desktop.watcher('IsStatusNotifierHostRegistered')} "
                      f"with no host's name on the bus ({desktop.hosts()})", flush=True)

            returns = run.logged(e2e.TRAY_BACK)
            desktop.start_shell()
            back_in = wait_until(lambda: run.logged(e2e.TRAY_BACK) > returns)
            icon = wait_until(desktop.tray_icon)
            clicked = icon and subprocess.run(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "1"],
                                              env=desktop.env, timeout=HANG_LIMIT).returncode == 0
            check("plasmashell back, the icon is in its tray again, and a click on it shows the window, focused",
                  back_in and clicked and run.reaches(e2e.SHOWN), (back_in, icon, run.place(), e2e.tail(run.log_path)))
            # A close sent to the window of a program that has ended would end this driver
            # (Xlib's BadWindow) before the desktop is taken down.
            check("a close then hides the window into Plasma's tray again", run.proc.poll() is None and run.close(),
                  (run.proc.poll(), run.place()))
        finally:
            run.end()
