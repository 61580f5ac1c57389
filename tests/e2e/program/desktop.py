"""The desktop side of the program's end-to-end run: the panel and notification
service (the desktop_fakes program, started and ended here by PID), plain
D-Bus calls to the program's tray item, as a panel makes them, an XEmbed
tray's selection held by a tray that docks nothing, and a Wayland compositor's
socket that hangs up."""

import array
import os
import selectors
import signal
import socket
import struct
import subprocess
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
from session import HANG_LIMIT, wait_until  # noqa: E402
from x_watcher import libx11  # noqa: E402

ITEM_PATH = "/StatusNotifierItem"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_PATH = "/MenuBar"
MENU_INTERFACE = "com.canonical.dbusmenu"


class DesktopFakes:
    """Runs desktop_fakes on the desktop's bus and collects what it reports."""

    def __init__(self, desktop, binary, args=()):
        self.proc = desktop.start([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.registered = []
        self.notices = []
        self.synced = 0
        self._ready = threading.Event()
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(HANG_LIMIT):
            raise RuntimeError("desktop_fakes did not start")

    def _read(self):
        for line in self.proc.stdout:
            fields = line.rstrip("\n").split("\t")
            with self._lock:
                if fields[0] == "ready":
                    self._ready.set()
                elif fields[0] == "registered":
                    self.registered.append(fields[1])
                elif fields[0] == "notify" and len(fields) == 6:
                    self.notices.append({"app": fields[1], "summary": fields[2], "body": fields[3], "icon": fields[4],
                                         "picture": fields[5]})
                elif fields[0] == "synced":
                    self.synced += 1

    def wait(self, condition, timeout=HANG_LIMIT):
        def holds():
            with self._lock:
                return condition(self)

        return wait_until(holds, timeout, step=0.02) or None

    def sync(self, command=""):
        """Returns once every notice whose sender has had its answer is in `notices`, after
        the panel's change a command asks for ("host on", "host off", "watcher on",
        "watcher off") has been made."""
        with self._lock:
            target = self.synced + 1
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        if not self.wait(lambda f: f.synced >= target):
            raise RuntimeError("desktop_fakes did not answer")


class Panel:
    """A connection of its own to the bus, calling the tray item as a panel does."""

    def __init__(self, desktop):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            desktop.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(self, service, path, interface, method, params=None, timeout_ms=HANG_LIMIT * 1000):
        reply = self.connection.call_sync(service, path, interface, method, params, None, Gio.DBusCallFlags.NONE,
                                          timeout_ms, None)
        return reply.unpack() if reply is not None else None

    def tooltip_title(self, service):
        value = self.call(service, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM_INTERFACE, "ToolTip")))[0]
        return value[2]

    def activate(self, service):
        self.call(service, ITEM_PATH, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (10, 10)))

    def menu_ids(self, service):
        """Label -> dbusmenu id of every entry of the item's menu, submenus included."""
        _, layout = self.call(service, MENU_PATH, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        ids = {}

        def walk(node):
            item_id, props, children = node
            if "label" in props:
                ids[props["label"]] = item_id
            for child in children:
                walk(child)

        walk(layout)
        return ids

    def click(self, service, item_id):
        self.call(service, MENU_PATH, MENU_INTERFACE, "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))

    def click_to_end(self, service, item_id):
        """Clicks an entry that ends the program, asking for no answer: the program may be
        gone before its answer leaves, and what the test waits for is the program's end."""
        message = Gio.DBusMessage.new_method_call(service, MENU_PATH, MENU_INTERFACE, "Event")
        message.set_body(GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))
        message.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        self.connection.send_message(message, Gio.DBusSendMessageFlags.NONE)
        self.connection.flush_sync(None)

    def close(self):
        self.connection.close_sync(None)


class TraySelection:
    """Owns the XEmbed tray selection of the desktop's screen on an X connection of its own
    (libX11 through ctypes) and docks nothing, as a panel on its way out does: an icon
    that asks it to dock waits in vain."""

    def __init__(self, desktop):
        x11 = libx11()
        self.x11 = x11
        self.display = x11.XOpenDisplay(desktop.env["DISPLAY"].encode())
        if not self.display:
            raise RuntimeError("no X display for the tray selection")
        self.window = x11.XCreateSimpleWindow(self.display, x11.XDefaultRootWindow(self.display), 0, 0, 1, 1, 0, 0, 0)
        self.selection = x11.XInternAtom(self.display, b"_NET_SYSTEM_TRAY_S0", 0)
        self.take()

    def _own(self, window):
        self.x11.XSetSelectionOwner(self.display, self.selection, window, 0)  # 0: CurrentTime
        self.x11.XSync(self.display, 0)

    def take(self):
        self._own(self.window)

    def release(self):
        self._own(0)  # None

    def close(self):
        self.x11.XCloseDisplay(self.display)


class HangingUpCompositor:
    """A Wayland socket of its own (`name`, in the desktop's runtime folder) in front of the
    compositor's, passing every message and the descriptors that go with them both ways.
    `hang_up()` ends every client's connection as a compositor that goes can: one last event,
    then the hang-up, found by the client in one wake-up (each client is held with SIGSTOP
    meanwhile), so that it reads the event and then finds the socket hung up."""

    # wl_display (object 1) delete_id (opcode 1) of an id never in use: read, and passed over.
    LAST_EVENT = struct.pack("=III", 1, (12 << 16) | 1, 0xfeffffff)

    def __init__(self, desktop, name="wayland-hangs-up"):
        runtime = desktop.env["XDG_RUNTIME_DIR"]
        self.name = name
        self.upstream = os.path.join(runtime, desktop.env["WAYLAND_DISPLAY"])
        self.path = os.path.join(runtime, name)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen()
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.clients = []
        self.hang_up_asked = None
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    class Client:
        def __init__(self, client, compositor):
            self.client, self.compositor = client, compositor
            self.pid = struct.unpack("=iII", client.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
            # The compositor's bytes not yet passed on (a message's start) and their descriptors.
            self.pending, self.fds = b"", []

    def _run(self):
        while not self.stopped:
            for key, _ in self.selector.select(0.1):
                if key.fileobj is self.listener:
                    self._accept()
                else:
                    self._pass(*key.data)
            if self.hang_up_asked:
                self._hang_up_all()

    def _accept(self):
        accepted, _ = self.listener.accept()
        compositor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        compositor.connect(self.upstream)
        client = self.Client(accepted, compositor)
        self.clients.append(client)
        self.selector.register(accepted, selectors.EVENT_READ, (client, True))
        self.selector.register(compositor, selectors.EVENT_READ, (client, False))

    def _pass(self, client, from_client):
        source = client.client if from_client else client.compositor
        try:
            data, ancillary, _, _ = source.recvmsg(1 << 16, socket.CMSG_SPACE(28 * 4))
        except OSError:
            data, ancillary = b"", []
        fds = array.array("i")
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
        if not data:
            self._close(client)
            return
        if from_client:
            self._send(client.compositor, data, list(fds))
            return
        # Toward the client whole messages only, so that the last event can follow any of them.
        client.pending += data
        client.fds += list(fds)
        whole = 0
        while len(client.pending) - whole >= 8:
            size = struct.unpack_from("=I", client.pending, whole + 4)[0] >> 16
            if size < 8 or len(client.pending) - whole < size:
                break
            whole += size
        if whole:
            self._send(client.client, client.pending[:whole], client.fds)
            client.pending, client.fds = client.pending[whole:], []

    @staticmethod
    def _send(sock, data, fds):
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        try:
            sock.sendmsg([data], ancillary)
        except OSError:
            pass
        for fd in fds:
            os.close(fd)

    def _close(self, client):
        if client not in self.clients:
            return
        self.clients.remove(client)
        for sock in (client.client, client.compositor):
            self.selector.unregister(sock)
            sock.close()
        for fd in client.fds:
            os.close(fd)

    def _hang_up_all(self):
        clients = list(self.clients)
        for client in clients:
            os.kill(client.pid, signal.SIGSTOP)
        for client in clients:
            self._send(client.client, self.LAST_EVENT, [])
            self._close(client)
        for client in clients:
            os.kill(client.pid, signal.SIGCONT)
        self.hang_up_asked.set()
        self.hang_up_asked = None

    def hang_up(self):
        """True once every client's connection has hung up."""
        done = threading.Event()
        self.hang_up_asked = done
        return done.wait(HANG_LIMIT)

    def close(self):
        self.stopped = True
        self.thread.join(HANG_LIMIT)
        for client in list(self.clients):
            self._close(client)
        self.listener.close()
        os.unlink(self.path)
