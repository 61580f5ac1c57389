"""A private desktop for end-to-end runs: Xvfb, a D-Bus session bus, XDG folders in a
temporary directory, and a WebKitWebDriver; each started here and ended here by PID."""

import json
import os
import select
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# Every wait in these drivers is for a state. On a quiet machine none takes longer
# than the program's 5 s reading period; with every core busy and builds beside
# (a load of 40 to 50 on 8 cores) the longest took 5.5 s. The limit only bounds a hang.
HANG_LIMIT = 60


def wait_until(condition, timeout=HANG_LIMIT, step=0.05):
    """Polls `condition` until it gives a true value, which it returns; else the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def first_line(stream, what):
    """The first line a starting program writes, such as the address it listens on."""
    ready, _, _ = select.select([stream], [], [], HANG_LIMIT)
    line = stream.readline().strip() if ready else ""
    if not line:
        raise RuntimeError(f"{what} did not start")
    return line


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    def __init__(self, width=1280, height=800):
        self.size = (width, height)
        self.procs = []
        self.tmp = None
        self.env = None

    def __enter__(self):
        try:
            return self.set_up()
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def set_up(self):
        env = self.base_env()
        # Xvfb picks a free display itself and writes its number once it listens,
        # so parallel runs never share one. By default an X server resets when its
        # last client leaves, and refuses a client that connects meanwhile: a program
        # starting while xdotool polls for its window would fail to open the display.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                                 "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                pass_fds=(write_end,))
        os.close(write_end)
        self.procs.append(xvfb)
        with os.fdopen(read_end) as reader:
            env["DISPLAY"] = ":" + first_line(reader, "Xvfb")
        self.start_bus(env)
        self.env = env
        return self

    def base_env(self):
        """The run's own folders: XDG data, configuration, cache, state and runtime, and HOME."""
        self.tmp = tempfile.mkdtemp(prefix="velmora-e2e-")
        env = dict(os.environ)
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"):
            env.pop(key, None)
        for name in ("DATA", "CONFIG", "CACHE", "STATE"):
            path = os.path.join(self.tmp, name.lower())
            os.makedirs(path)
            env[f"XDG_{name}_HOME"] = path
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        env["HOME"] = self.tmp
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = env.get("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
        env["NO_AT_BRIDGE"] = "1"
        env["GTK_A11Y"] = "none"
        return env

    def start_bus(self, env):
        """A session bus without service activation: nothing (at-spi above all) is
        started behind our back to outlive the run."""
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.tmp))
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1", "--nopidfile"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = first_line(bus.stdout, "dbus-daemon")

    def start(self, argv, extra_env=None, **kwargs):
        env = dict(self.env)
        env.update(extra_env or {})
        proc = subprocess.Popen(argv, env=env, **kwargs)
        self.procs.append(proc)
        return proc

    def __exit__(self, *exc):
        # Everything the run started needs these two; one that ended early explains the failures.
        for proc in self.procs[:2]:  # the display and the bus, started first
            if proc.poll() is not None:
                print(f"note: {proc.args[0]} ended during the run with {proc.returncode}", flush=True)
        # Each is given the time to end cleanly, on a loaded machine too: an X server
        # killed half-way leaves its socket and lock behind for the next desktop's.
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(HANG_LIMIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class GnomeDesktop(Desktop):
    """GNOME's compositor as a test can run it: mutter, headless with one virtual monitor, on
    a bus of its own. With `xwayland` it runs XWayland beside it, and DISPLAY (with the X
    authority mutter writes) is set beside WAYLAND_DISPLAY, as in GNOME's session; without,
    a program finds Wayland alone. `compositor` is mutter's process; with `debug`, a list of
    mutter's debug topics, its log (`log_path`) tells what it did with the windows."""

    X11_SOCKETS = "/tmp/.X11-unix"

    def __init__(self, xwayland=True, width=1280, height=800, debug=None):
        super().__init__(width, height)
        self.xwayland = xwayland
        self.debug = debug
        self.compositor = None
        self.log_path = None

    def set_up(self):
        env = self.base_env()
        self.start_bus(env)
        if self.xwayland:
            self.open_x11_sockets()
        args = ["mutter", "--wayland", "--headless", "--virtual-monitor", f"{self.size[0]}x{self.size[1]}",
                "--wayland-display", "wayland-0"] + ([] if self.xwayland else ["--no-x11"])
        log_path = self.log_path = os.path.join(self.tmp, "mutter.log")
        # mutter's own account of what it does with the windows, by topic ("focus").
        debug = {"MUTTER_VERBOSE": "1", "MUTTER_DEBUG": self.debug} if self.debug else {}
        with open(log_path, "w") as log:
            self.compositor = subprocess.Popen(args, env=dict(env, **debug), stdout=log, stderr=subprocess.STDOUT)
        self.procs.insert(0, self.compositor)
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "wayland-0")

        def up():
            if self.compositor.poll() is not None:
                raise RuntimeError(f"mutter ended with {self.compositor.returncode}: {read_tail(log_path)}")
            if not os.path.exists(socket_path):
                return None
            if not self.xwayland:
                return True
            # "Using public X11 display :1, (using :2 for managed services)", early in a log that
            # grows fast with debug topics.
            text = read_tail(log_path, 1 << 24)
            if "Using public X11 display " not in text:
                return None
            return text.split("Using public X11 display ")[1].split(",")[0].split()[0]

        found = wait_until(up)
        if not found:
            raise RuntimeError(f"mutter did not come up: {read_tail(log_path)}")
        env["WAYLAND_DISPLAY"] = "wayland-0"
        if self.xwayland:
            env["DISPLAY"] = found
            authority = [name for name in os.listdir(env["XDG_RUNTIME_DIR"]) if name.startswith(".mutter-Xwaylandauth.")]
            if authority:
                env["XAUTHORITY"] = os.path.join(env["XDG_RUNTIME_DIR"], authority[0])
        self.env = env
        return self

    def open_x11_sockets(self):
        """XWayland puts its socket in /tmp/.X11-unix, which mutter wants open to every user
        (1777), as a desktop system makes it. An X server started as root with umask 022 can
        leave it 1755; as root the run sets it as it should be."""
        try:
            info = os.lstat(self.X11_SOCKETS)
        except FileNotFoundError:
            return
        if (info.st_mode & 0o7777) != 0o1777 and info.st_uid == 0 and os.geteuid() == 0:
            os.chmod(self.X11_SOCKETS, 0o1777)


def start_openbox(desktop):
    """openbox, which keeps the window list and the focus as a desktop's window manager does.
    It announces itself on the root window before it manages windows, and a window mapped
    in between may never be managed (on a loaded machine, in one start of five): what it
    runs once it has started says when it has."""
    started = os.path.join(desktop.tmp, "openbox-started")
    desktop.start(["openbox", "--sm-disable", "--startup", f"touch {shlex.quote(started)}"], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    if not wait_until(lambda: os.path.exists(started)):
        raise RuntimeError("openbox did not start")


def read_tail(path, size=4000):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


class WebDriver:
    """Just enough of the WebDriver protocol, over HTTP, with timeouts everywhere.

    The driver starts `binary` for its session; with `target` instead (the address a
    program started by `start_driven` listens on), it drives that program, which can then
    be given a new session when WebKit ends one (see `wait_for_start`)."""

    def __init__(self, desktop, binary=None, args=(), extra_env=None, session_timeout=HANG_LIMIT, connect=True, target=None):
        self.port = free_port()
        env = {"VELMORA_AUTOMATION": "1"}
        env.update(extra_env or {})
        self.log_path = os.path.join(desktop.tmp, "driver.log")
        self.log = open(self.log_path, "w")
        argv = ["WebKitWebDriver", f"--port={self.port}"] + ([f"--target={target}"] if target else [])
        self.proc = desktop.start(argv, env, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        if not wait_until(self.listening):
            raise RuntimeError(f"WebKitWebDriver did not start ({self.proc.poll()})")
        # The driver's own limits on scripts and page loads bound hangs alone, like every wait here.
        limits = {"script": HANG_LIMIT * 1000, "pageLoad": HANG_LIMIT * 1000, "implicit": 0}
        options = {} if target else {"webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}
        self.caps = {"capabilities": {"alwaysMatch": dict(options, timeouts=limits)}}
        self.session = None
        if connect:
            self.connect(session_timeout)

    def listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver ended with {self.proc.returncode}")
        try:
            self.request("GET", "/status", timeout=HANG_LIMIT)
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def connect(self, timeout):
        self.session = self.request("POST", "/session", self.caps, timeout=timeout)["sessionId"]

    def reconnect(self):
        """A new session on the target, once the driver has dropped the one WebKit ended
        (it says so to the next command)."""
        def ended():
            try:
                self.s("GET", "/url", timeout=HANG_LIMIT)
                return False
            except RuntimeError as err:
                return "invalid session id" in str(err)

        if not wait_until(ended):
            raise RuntimeError("the driver kept a session that WebKit should have ended")
        self.connect(HANG_LIMIT)

    def browser_pids(self):
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def driver_log(self):
        """What the driver and the program it started have printed so far."""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    # Longer than the driver's own limits, so that a command that hangs is reported by the driver.
    def request(self, method, path, body=None, timeout=2 * HANG_LIMIT):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as err:
            raise RuntimeError(f"{method} {path}: {err.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=2 * HANG_LIMIT):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """`source` ends by calling `done(value)` (the last argument)."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + source
        return self.s("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls a command from the page; returns (ok, value)."""
        return self.async_script(
            "window.__SHELL_IPC__.invoke(arguments[0], arguments[1])"
            ".then(v => done([true, v]), e => done([false, e]));", cmd, args or {})

    def wait_for(self, source, timeout=HANG_LIMIT):
        """Runs `source` in the page until it returns a true value, which it returns; else None."""
        return wait_until(lambda: self.script(source), timeout) or None

    def close(self):
        try:
            self.request("DELETE", f"/session/{self.session}", timeout=HANG_LIMIT)
        except Exception:
            pass


def start_driven(desktop, argv, extra_env, log, **kwargs):
    """Starts a program in automation mode, its output into the file `log`, and a driver on it;
    returns both. The test starts the program itself and the driver only reaches it through its
    inspector's address (it tries until the program listens), so that a session WebKit ends can
    be made anew on the same program."""
    target = f"127.0.0.1:{free_port()}"
    # What the driver sets when it starts a program itself.
    automation = {"VELMORA_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": target, "GTK_OVERLAY_SCROLLING": "0"}
    proc = desktop.start(argv, dict(extra_env or {}, **automation), stdout=log, stderr=subprocess.STDOUT, **kwargs)
    return proc, WebDriver(desktop, target=target)


# What the driver answers once WebKit has ended its session: the command in flight gets an
# unknown error without a message, the later ones an invalid session.
SESSION_ENDED = ('"error":"unknown error","message":""', "session deleted because of page crash or hang")


def wait_for_start(wd, program, log_path, condition, web_process_ends=0, timeout=HANG_LIMIT):
    """Waits while the page of a program started with `start_driven` comes up (at start, or
    after its web process ended) for `condition`, which drives `wd`, to give a true value, which
    it returns; else the last value.

    WebKit ends the automation session whenever one of its helpers ends, and it ends a network
    process that leaves a request unanswered for 6 s. Each new web process asks the network
    process for a connection as it starts, and a machine under heavy load can make that answer
    so late. The page goes on with a new network process; the driver's session does not. So,
    while the page comes up, a session ended so is made anew on the same program. A program
    that ended, a web process that ended beyond the `web_process_ends` the test caused (the
    shell logs each) and a page that never comes up still fail."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return wait_until(condition, max(0.0, deadline - time.monotonic()))
        except RuntimeError as err:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                ends = f.read().count("the web process of window")
            if not any(text in str(err) for text in SESSION_ENDED) or program.poll() is not None \
                    or ends > web_process_ends or time.monotonic() > deadline:
                raise
            print("note: WebKit ended the driver's session while the page came up; a new session on the same program",
                  flush=True)
            wd.reconnect()


def x_request_close(desktop, title, window=None):
    """Asks the window titled `title` (or the one of X id `window`) to close as a window
    manager would: a WM_DELETE_WINDOW client message (libX11 through ctypes; no extra packages)."""
    import ctypes

    from x_watcher import libx11

    ids = [window] if window else visible_windows(desktop, title)
    if not ids:
        return False
    x11 = libx11()

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(desktop.env["DISPLAY"].encode())
    if not display:
        return False
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(ids[0])
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(ids[0]), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)
    return True


def visible_windows(desktop, title, timeout=HANG_LIMIT):
    """X window ids of the mapped windows titled exactly `title`, waiting for one to appear
    (not at all with a timeout of 0)."""
    def search():
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=desktop.env,
                              capture_output=True, text=True, timeout=HANG_LIMIT).stdout.split()

    return wait_until(search, timeout)


# The bus of a desktop whose programs run as another user: that user owns it, and root,
# as which the test itself calls the programs on it (a panel's calls), is let in beside.
USER_BUS_CONFIG = BUS_CONFIG.replace('  <policy context="default">\n', '  <policy context="default">\n    <allow user="root"/>\n')

# No bar (so no tray), no XWayland, no key bindings: a test says what the user does
# through sway's IPC. The start-up command runs once sway has started.
SWAY_CONFIG = """xwayland disable
exec touch {started}
"""


class SwayDesktop(Desktop):
    """sway, headless with one output, no bar and no XWayland: a Wayland session alone.
    sway refuses to run as root, so it, the session bus and every program `start` starts
    run as an unprivileged user (nobody), whose folders (the run's home, XDG and runtime
    folders) are its own and open to it alone. The test stays root: it reaches sway's IPC
    socket (`msg`, `windows`) and the bus, whose policy lets root in."""

    USER = 65534

    def __init__(self, width=1280, height=800):
        super().__init__(width, height)
        self.compositor = None
        self.log_path = None

    def as_user(self, argv):
        return ["setpriv", f"--reuid={self.USER}", f"--regid={self.USER}", "--clear-groups", "--", *argv]

    def hand_over(self, path):
        """Makes `path`, and all that is in it, the user's."""
        os.chown(path, self.USER, self.USER, follow_symlinks=False)
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                os.chown(os.path.join(root, name), self.USER, self.USER, follow_symlinks=False)

    def set_up(self):
        if os.geteuid() != 0:
            raise RuntimeError("the sway desktop starts its user's programs through setpriv, which needs root")
        env = self.base_env()
        for name in ("DATA", "CONFIG", "CACHE", "STATE"):
            os.chmod(env[f"XDG_{name}_HOME"], 0o700)
        started = os.path.join(self.tmp, "sway-started")
        config = os.path.join(self.tmp, "sway.conf")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG.format(started=shlex.quote(started)))
        self.hand_over(self.tmp)
        self.start_bus(env)
        self.env = env
        log_path = self.log_path = os.path.join(self.tmp, "sway.log")
        # wlroots picks its renderer itself: pixman where there is no GPU, as here.
        wlroots = {"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_HEADLESS_OUTPUTS": "1"}
        with open(log_path, "w") as log:
            self.compositor = subprocess.Popen(self.as_user(["sway", "-c", config]), env=dict(env, **wlroots), stdout=log,
                                               stderr=subprocess.STDOUT)
        self.procs.insert(0, self.compositor)
        runtime = env["XDG_RUNTIME_DIR"]

        def up():
            if self.compositor.poll() is not None:
                raise RuntimeError(f"sway ended with {self.compositor.returncode}: {read_tail(log_path)}")
            if not os.path.exists(started):
                return None
            names = os.listdir(runtime)
            wayland = [name for name in names if name.startswith("wayland-") and not name.endswith(".lock")]
            ipc = [name for name in names if name.startswith("sway-ipc.") and name.endswith(".sock")]
            return wayland and ipc and (wayland[0], os.path.join(runtime, ipc[0]))

        found = wait_until(up)
        if not found:
            raise RuntimeError(f"sway did not come up: {read_tail(log_path)}")
        env["WAYLAND_DISPLAY"], env["SWAYSOCK"] = found
        if not wait_until(lambda: self.outputs()):
            raise RuntimeError(f"sway has no output: {read_tail(log_path)}")
        return self

    def start_bus(self, env):
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(USER_BUS_CONFIG.format(dir=self.tmp))
        self.hand_over(config)
        bus = subprocess.Popen(self.as_user(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1",
                                             "--nopidfile"]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                               text=True)
        self.procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = first_line(bus.stdout, "dbus-daemon")

    def start(self, argv, extra_env=None, **kwargs):
        return super().start(self.as_user(argv), extra_env, **kwargs)

    def msg(self, *args):
        """swaymsg's answer (JSON), or None when sway did not answer."""
        done = subprocess.run(["swaymsg", "-r", *args], env=self.env, capture_output=True, text=True, timeout=HANG_LIMIT)
        try:
            return json.loads(done.stdout) if done.returncode == 0 else None
        except ValueError:
            return None

    def outputs(self):
        return self.msg("-t", "get_outputs") or []

    def windows(self, app_id):
        """sway's windows of `app_id`, wherever they are in its tree (a workspace, floating,
        the scratchpad), each as sway describes it ("focused", "visible", ...)."""
        found = []

        def walk(node):
            if node.get("app_id") == app_id:
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.msg("-t", "get_tree") or {})
        return found


I3_CONFIG = """# i3 config file (v4)
font pango:monospace 8
exec --no-startup-id touch {started}
"""


def start_i3(desktop):
    """i3, a tiling window manager that minimizes nothing, with no bar: a configuration of
    the run's own, so that none of the machine's (nor i3's first-start wizard) is read. It
    counts as started once it runs its start-up command, as openbox does."""
    started = os.path.join(desktop.tmp, "i3-started")
    config = os.path.join(desktop.tmp, "i3.conf")
    with open(config, "w") as f:
        f.write(I3_CONFIG.format(started=shlex.quote(started)))
    i3 = desktop.start(["i3", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: os.path.exists(started) or i3.poll() is not None) or i3.poll() is not None:
        raise RuntimeError(f"i3 did not start ({i3.poll()})")
