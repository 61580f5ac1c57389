"""Reads window pixels straight from an X server (libX11 through ctypes, no extra
packages), fast enough to poll every few milliseconds: the shell's end-to-end checks
and the benchmarks watch what a window shows with it."""

import ctypes


def libx11():
    """libX11 through ctypes, with the prototypes of the calls the drivers make."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XWatcher:
    """Reads window pixels straight from the X server (libX11 through ctypes), fast
    enough to poll every few milliseconds."""

    ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, display_name):
        x11 = libx11()
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
        self.x11 = x11
        # A window that is not viewable yet answers XGetImage with BadMatch: ignore it.
        self._handler = self.ERROR_HANDLER(lambda display, event: 0)
        x11.XSetErrorHandler(self._handler)
        self.display = x11.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open the X display")

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def name(self, window):
        """The window's name (WM_NAME), or None when it has none or is gone."""
        name = ctypes.c_char_p()
        if not self.x11.XFetchName(self.display, window, ctypes.byref(name)) or name.value is None:
            return None
        text = name.value.decode(errors="replace")
        self.x11.XFree(name)
        return text

    def children(self, window):
        """The window's children, bottom to top ([] once it is gone)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                   ctypes.byref(count)):
            return []
        ids = [children[i] for i in range(count.value)]
        if children:
            self.x11.XFree(children)
        return ids

    def find(self, title, window=None):
        """The first viewable window (depth first) named `title`, or None."""
        window = window or self.x11.XDefaultRootWindow(self.display)
        if self.name(window) == title:
            attrs = WindowAttributes()
            # GTK names its unmapped group leader too: only the viewable window counts.
            if self.x11.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)) and attrs.map_state == 2:
                return window
        for child in self.children(window):
            hit = self.find(title, child)
            if hit:
                return hit
        return None

    def pixels(self, window):
        """The window's pixels, 4 bytes each (blue, green, red, unused), rows top to bottom, or
        None while it is not viewable."""
        attrs = WindowAttributes()
        if not self.x11.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)) or attrs.map_state != 2:
            return None
        width, height = attrs.width, attrs.height
        image = self.x11.XGetImage(self.display, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        self.x11.XSync(self.display, 0)
        if not image:
            return None
        # struct XImage: int width, height, xoffset, format; char* data; int byte_order, bitmap_unit,
        # bitmap_bit_order, bitmap_pad, depth, bytes_per_line, bits_per_pixel; unsigned long red_mask ...
        layout = (ctypes.c_int.from_address(image + 24).value, ctypes.c_int.from_address(image + 44).value,
                  ctypes.c_int.from_address(image + 48).value, ctypes.c_ulong.from_address(image + 56).value)
        data = ctypes.cast(ctypes.c_void_p.from_address(image + 16).value, ctypes.POINTER(ctypes.c_char))
        raw = ctypes.string_at(data, width * height * 4)
        self.x11.XDestroyImage(image)
        # Least significant byte first, 4 bytes a pixel, rows unpadded, red the third byte: (b, g, r, x).
        if layout != (0, width * 4, 32, 0xFF0000):
            raise RuntimeError(f"unexpected X image layout {layout}")
        return raw
