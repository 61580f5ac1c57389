#!/usr/bin/env python3
"""End-to-end checks of the desktop shell: the test program (argv[1]) under a
private Xvfb + D-Bus desktop, its real web view driven through WebKitWebDriver."""

import http.server
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import HANG_LIMIT, Desktop, GnomeDesktop, SwayDesktop, WebDriver, start_driven, start_openbox, visible_windows, wait_for_start, wait_until, x_request_close  # noqa: E402
from x_watcher import XWatcher  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
results = []


def window_pixel(desktop, x, y):
    """One pixel of the Velmora window as the X server has it, as (r, g, b)."""
    ids = visible_windows(desktop, "Velmora")
    if not ids:
        return None
    out = subprocess.run(["/usr/bin/import", "-window", ids[0], "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         env=desktop.env, capture_output=True, text=True, timeout=HANG_LIMIT).stdout
    # "0,0: (11,15,20)  #0B0F14  srgb(11,15,20)"
    line = out.splitlines()[-1] if out else ""
    if "(" not in line:
        return None
    return tuple(int(float(v)) for v in line.split("(", 1)[1].split(")", 1)[0].split(",")[:3])


def check(name, condition, detail=""):
    results.append(bool(condition))
    print(f"{'ok  ' if condition else 'FAIL'} {name}{'' if condition else f'  ({detail})'}", flush=True)


def x_window_title(desktop):
    names = []
    for wid in visible_windows(desktop, "Velmora"):
        names.append(subprocess.run(["xdotool", "getwindowname", wid], env=desktop.env, capture_output=True, text=True,
                                    timeout=HANG_LIMIT).stdout.strip())
    return names


def stand_in_browser(desktop):
    """Makes a recording script the desktop's browser; returns the file it writes."""
    record = os.path.join(desktop.tmp, "opened.txt")
    script = os.path.join(desktop.tmp, "browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\necho "$1" >> {record}\n')
    os.chmod(script, 0o755)
    apps = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "stand-in-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Navegador\nExec={script} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n")
    with open(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(
            f"x-scheme-handler/{s}=stand-in-browser.desktop\n" for s in ("http", "https", "mailto", "tel")))
    return record


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def window_size(wd):
    rect = wd.s("GET", "/window/rect")
    return rect["width"], rect["height"]


def decided(wd):
    """Returns once the page has run what it had queued and the shell has answered a command
    sent after that. A navigation the page started has been put to the shell's policy by then,
    and decided: the policy question travels before the command on the same channel."""
    wd.async_script("setTimeout(() => window.__SHELL_IPC__.invoke('echo', {}).then(done, done), 0);")


class ForeignSite(http.server.ThreadingHTTPServer):
    """A page outside the program, on loopback, that notes every path it is asked for: a
    navigation or frame that got past the shell's policy would reach it."""

    def __init__(self):
        self.asked = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.asked.append(self.path)
                body = b"<p>foreign</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


def driven(app):
    with Desktop() as desktop:
        opened = stand_in_browser(desktop)
        foreign = ForeignSite()
        log_path = os.path.join(desktop.tmp, "app.log")
        app_log = open(log_path, "w")
        proc, wd = start_driven(desktop, [app], {}, app_log)
        try:
            ready = wait_for_start(wd, proc, log_path, lambda: wd.script(
                "return document.readyState === 'complete' && document.getElementById('status').textContent === 'lista'"))
            check("the page loads from the program's own scheme", ready and wd.s("GET", "/url") == "velmora://localhost/index.html",
                  wd.s("GET", "/url"))
            check("the window is titled Velmora", x_window_title(desktop) == ["Velmora"], x_window_title(desktop))
            ids = visible_windows(desktop, "Velmora")
            icon = subprocess.run(["xprop", "-id", ids[0], "_NET_WM_ICON"], env=desktop.env, capture_output=True, text=True,
                                  timeout=HANG_LIMIT).stdout if ids else ""
            check("the window carries the 16 x 16 default icon", icon.count("Icon (") == 1 and "Icon (16 x 16)" in icon, icon[:120])
            rect = wd.s("GET", "/window/rect")
            check("the window opens at 1000 x 720, centred", (rect["width"], rect["height"], rect["x"], rect["y"]) == (1000, 720, 140, 40),
                  rect)
            wd.s("POST", "/window/rect", {"width": 400, "height": 300})
            small = wd.s("GET", "/window/rect")
            check("the window cannot be made smaller than 820 x 560", small["width"] >= 820 and small["height"] >= 560, small)
            wd.s("POST", "/window/rect", {"width": 1100, "height": 760})
            grown = wait_until(lambda: window_size(wd) == (1100, 760))
            check("the window grows freely", grown, wd.s("GET", "/window/rect"))

            css = wd.async_script("fetch('/assets/style.css').then(r => r.text().then(t => done([r.headers.get('content-type'), t])))")
            expected_css = open(os.path.join(PAGE, "assets", "style.css")).read()
            check("an asset is served decompressed with its content type", css == ["text/css", expected_css], css)
            fallback = wd.async_script("fetch('/historial/semana').then(r => r.text()).then(done)")
            check("a path outside the table yields the page", "Página de prueba" in (fallback or ""), fallback[:80] if fallback else fallback)

            link = wd.s("POST", "/element", {"using": "css selector", "value": "#external"})
            wd.s("POST", f"/element/{list(link.values())[0]}/click", {})
            # The stand-in browser creates its record before it writes the line.
            link_opened = wait_until(lambda: read_text(opened).strip())
            check("a clicked external link opens in the system browser, not in the window",
                  link_opened == "https://velmora.dev/" and wd.s("GET", "/url") == "velmora://localhost/index.html", link_opened)

            # The test page paints its own colour there; the X server has the empty page's
            # frame once the pixel changes to the view's.
            wd.s("POST", "/url", {"url": "velmora://localhost/blank.html"})
            wd.wait_for("return document.title === 'Vacía'")
            background = wait_until(lambda: window_pixel(desktop, 500, 360) == (11, 15, 20))
            check("where the page paints nothing the window shows #0b0f14", background, window_pixel(desktop, 500, 360))
            wd.s("POST", "/url", {"url": "velmora://localhost/index.html"})
            wd.wait_for("return document.readyState === 'complete'")
            check("a command's answer resolves the promise", wd.invoke("echo", {"n": 1, "t": "ñ"}) == [True, {"n": 1, "t": "ñ"}])
            check("an error answer rejects with the JSON string",
                  wd.invoke("fail") == [False, "Valor de límite no soportado (55). Permitidos: [60, 80, 100]"], wd.invoke("fail"))
            check("an unknown command is rejected with the shell's text", wd.invoke("no_such") == [False, "command no_such not found"])
            ok, text = wd.invoke("plugin:window|minimize")
            check("a command outside the grant is refused", not ok and "not allowed" in text, text)
            ok, _ = wd.invoke("plugin:app|version")
            check("a granted shell command passes", wd.invoke("plugin:app|version") == [True, "0.2.0"])
            deep = wd.async_script(
                "const text = '{\"cmd\":\"echo\",\"args\":{\"x\":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';"
                "window.webkit.messageHandlers.__shell_ipc__.postMessage(text).then(r => done(JSON.parse(r)), e => done(String(e)));")
            check("a message nested 100000 levels deep is refused and the window goes on answering",
                  deep == {"ok": False, "error": "malformed message: nested deeper than 64 levels"}
                  and wd.invoke("echo", {"n": 2}) == [True, {"n": 2}], deep)

            order = wd.async_script(
                "const seen = []; const ps = [];"
                "for (let i = 0; i < 20; i++) ps.push(window.__SHELL_IPC__.invoke('echo', {i}).then(v => seen.push(v.i)));"
                "Promise.all(ps).then(() => done(seen));")
            check("answers arrive in order", order == list(range(20)), order)

            away = foreign.url("/away")
            wd.script(f"window.location.href = '{away}';")
            decided(wd)
            refused = wait_until(lambda: f"navigation refused: {away}" in read_text(log_path))
            check("navigation away from the program's scheme is refused by the shell",
                  refused and not foreign.asked and wd.s("GET", "/url") == "velmora://localhost/index.html",
                  (wd.s("GET", "/url"), foreign.asked))
            framed = foreign.url("/frame")
            wd.script(f"const f = document.createElement('iframe'); f.id = 'foreign'; f.src = '{framed}';"
                      "document.body.appendChild(f);")
            decided(wd)
            refused = wait_until(lambda: f"navigation refused: {framed}" in read_text(log_path))
            frame = wd.script(
                "const f = document.getElementById('foreign'); let h;"
                "try { h = f.contentDocument && f.contentDocument.body ? f.contentDocument.body.innerText : ''; }"
                "catch (e) { h = 'blocked'; } return h;")
            check("a frame with foreign content is refused by the shell and never loads",
                  refused and not foreign.asked and frame in ("", "blocked", None), (frame, foreign.asked))

            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 1}})
            got = wd.wait_for("return window.received.length >= 1 && window.received")
            check("an event emitted from a worker reaches the page",
                  got and got[0]["event"] == "test://tick" and got[0]["payload"] == {"n": 1, "fromWorker": 42}, got)

            check("the page can hide its window", wd.invoke("plugin:window|hide")[0] and wd.invoke("plugin:window|is_visible") == [True, False])
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 2}})
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 3}})
            # The command answers after its event is handed on, on the same way to the page: an
            # event the page was sent would be there before the answer.
            check("a hidden window's page is sent no events", len(wd.script("return window.received")) == 1)
            wd.invoke("plugin:window|show")
            wd.invoke("plugin:window|unminimize")
            wd.invoke("plugin:window|set_focus")
            check("the page can bring its window back", wd.invoke("plugin:window|is_visible") == [True, True])
            # Showing hands the held event to the page before the show command answers and
            # holds nothing after it, so nothing more can come once this one is there.
            got = wd.wait_for("return window.received.length >= 2 && window.received")
            check("on show the page gets the newest event held while hidden, once",
                  got and len(got) == 2 and got[1]["payload"]["n"] == 3, got)

            lid = wd.script("return window.listenerId")
            wd.async_script("window.listenerId.then(id => window.__SHELL_IPC__.unlisten('test://tick', id)).then(() => done(1))")
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 4}})
            # As above: an event sent to the page would have come before the command's answer.
            check("after unlisten no event arrives", len(wd.script("return window.received")) == 2, lid)

            wd.invoke("prevent_close", {"prevent": True})
            sent = x_request_close(desktop, "Velmora")
            hidden = wait_until(lambda: wd.invoke("plugin:window|is_visible") == [True, False])
            check("a close request from the window manager can be prevented (the window hides)",
                  sent and hidden and wd.invoke("echo", {}) == [True, {}])
            wd.invoke("plugin:window|show")
            wd.invoke("close_main")
            check("a close asked for by the program goes through the same hook",
                  wait_until(lambda: wd.invoke("plugin:window|is_visible") == [True, False]))
            wd.invoke("plugin:window|show")
            wd.invoke("prevent_close", {"prevent": False})
            x_request_close(desktop, "Velmora")
        finally:
            wd.close()
            foreign.shutdown()
        wait_until(lambda: "exit requested" in read_text(log_path))
        log = read_text(log_path)
        app_log.close()
        check("closing the last window raises the exit request", "exit requested none" in log, log[-400:])


def wm_states(desktop):
    """The WM_STATE ("Normal", "Iconic") of each X window titled Velmora, mapped or not;
    a window the window manager does not manage has none."""
    found = subprocess.run(["xdotool", "search", "--name", "^Velmora$"], env=desktop.env, capture_output=True, text=True,
                           timeout=HANG_LIMIT).stdout.split()
    states = []
    for window in found:
        out = subprocess.run(["xprop", "-id", window, "WM_STATE"], env=desktop.env, capture_output=True, text=True,
                             timeout=HANG_LIMIT).stdout
        states += [state for state in ("Normal", "Iconic") if f"window state: {state}" in out]
    return states


def received_count(wd):
    return len(wd.script("return window.received"))


def held_while_iconified(wd, desktop, first, restore):
    """Two events while the window is iconified reach the page only once `restore` has
    brought the window back, and then only the newer one; returns whether they did.
    WebKit itself tells an iconified window's page that it is hidden."""
    iconic = wait_until(lambda: wm_states(desktop) == ["Iconic"] and wd.script("return document.hidden"))
    before = received_count(wd)
    wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": first}})
    wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": first + 1}})
    # The command answers after its event is handed on: an event sent to the page would be there.
    quiet = received_count(wd) == before
    restore()
    got = wd.wait_for(f"return window.received.length > {before} && window.received")
    newest = got and got[before:] and [e["payload"]["n"] for e in got[before:]] == [first + 1]
    # Nothing more was held: a further event goes straight to the page.
    wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": first + 2}})
    after = wd.wait_for(f"return window.received.length > {before + 1} && window.received")
    return iconic and quiet and newest and after and after[-1]["payload"]["n"] == first + 2, (iconic, quiet, got)


def open_panel(wd):
    """What the program's tray entry "Abrir panel" asks for."""
    return lambda: [wd.invoke(f"plugin:window|{op}") for op in ("show", "unminimize", "set_focus")]


def iconified(app):
    """A minimized (iconified) window is still visible, but its page is sent no events until
    the window is restored; it then gets the newest of each, as a shown hidden window does."""
    with Desktop() as desktop:
        start_openbox(desktop)
        wd = WebDriver(desktop, app)
        try:
            wd.wait_for("return document.readyState === 'complete' && document.getElementById('status').textContent === 'lista'")
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 1}})
            shown = wd.wait_for("return window.received.length === 1")
            ids = visible_windows(desktop, "Velmora")
            restores = [
                ("the window manager restores it", lambda: subprocess.run(["xdotool", "windowactivate", ids[0]],
                                                                           env=desktop.env, timeout=HANG_LIMIT)),
                ("\"Abrir panel\" restores it (show, unminimize, set_focus)", open_panel(wd)),
            ]
            for n, (name, restore) in enumerate(restores):
                subprocess.run(["xdotool", "windowminimize", ids[0]], env=desktop.env, timeout=HANG_LIMIT)
                if n == 0:
                    wait_until(lambda: wm_states(desktop) == ["Iconic"])
                    check("an iconified window still counts as visible", wd.invoke("plugin:window|is_visible") == [True, True])
                held, detail = held_while_iconified(wd, desktop, 10 * (n + 1), restore)
                check(f"iconified, the page reads as hidden and is sent no events; {name} and it gets the newest",
                      shown and held, detail)
        finally:
            wd.close()

    # Minimized before it is first shown, the window is mapped iconic.
    with Desktop() as desktop:
        start_openbox(desktop)
        wd = WebDriver(desktop, app, extra_env={"SHELL_E2E_START_MINIMIZED": "1"})
        try:
            wd.wait_for("return document.readyState === 'complete'")
            held, detail = held_while_iconified(wd, desktop, 1, open_panel(wd))
            check("a window first shown iconified holds its page's events until \"Abrir panel\" restores it", held, detail)
        finally:
            wd.close()

    # With no window manager nothing iconifies it: mapped, its page gets every event.
    with Desktop() as desktop:
        wd = WebDriver(desktop, app, extra_env={"SHELL_E2E_START_MINIMIZED": "1"})
        try:
            wd.wait_for("return document.readyState === 'complete'")
            mapped = visible_windows(desktop, "Velmora")
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 1}})
            got = wd.wait_for("return window.received.length === 1 && window.received")
            check("minimized with no window manager, the window is mapped and its page gets each event", mapped and got,
                  (mapped, got))
        finally:
            wd.close()


def out_of_sight_on_wayland(app):
    """A Wayland compositor never says that a window is minimized; it stops drawing it. On
    mutter alone, a shown window's page gets every event, also events that change nothing on
    it (the test page draws nothing for them), however long apart; minimized, the window's
    frames go unanswered, and its page is sent nothing more."""
    with GnomeDesktop(xwayland=False) as desktop:
        wd = WebDriver(desktop, app)
        try:
            wd.wait_for("return document.readyState === 'complete' && document.getElementById('status').textContent === 'lista'")
            each = []
            for n in range(4):
                before = received_count(wd)
                wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": n}})
                each.append(bool(wd.wait_for(f"return window.received.length > {before}")))
                # Longer than a frame may wait for its answer: a window taken for out of
                # sight in between would hold the next one.
                time.sleep(1.5)
            check("shown on Wayland, the page gets every event, also those that change nothing on it", all(each), each)
            wd.invoke("minimize_main")

            def held():
                before = received_count(wd)
                wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 100}})
                time.sleep(0.5)
                return received_count(wd) == before
            check("minimized on Wayland, the page is sent no events once mutter stops drawing the window",
                  wait_until(held, timeout=20, step=0.5))
            check("a window out of sight still counts as visible", wd.invoke("plugin:window|is_visible") == [True, True])
        finally:
            wd.close()


def out_of_sight_on_sway(app):
    """sway does not draw a window on a workspace nobody looks at: its page is then sent
    nothing, and when the user comes back to that workspace the page gets the newest of what
    was held, and every event again after."""
    with SwayDesktop() as desktop:
        wd = WebDriver(desktop, app)
        try:
            wd.wait_for("return document.readyState === 'complete' && document.getElementById('status').textContent === 'lista'")
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 1}})
            shown = wd.wait_for("return window.received.length === 1")
            desktop.msg("workspace", "2")

            def held():
                before = received_count(wd)
                wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 2}})
                time.sleep(0.5)
                return received_count(wd) == before
            away = wait_until(held, timeout=20, step=0.5)
            before = received_count(wd)
            for n in (10, 11):
                wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": n}})
            quiet = received_count(wd) == before
            desktop.msg("workspace", "1")
            got = wd.wait_for(f"return window.received.length > {before} && window.received")
            newest = bool(got) and [e["payload"]["n"] for e in got[before:]] == [11]
            wd.invoke("emit_from_worker", {"event": "test://tick", "payload": {"n": 12}})
            after = wd.wait_for(f"return window.received.length > {before + 1} && window.received")
            check("on a workspace nobody looks at, the page is sent nothing; back on it, the newest held event, then each",
                  shown and away and quiet and newest and after and after[-1]["payload"]["n"] == 12,
                  (shown, away, quiet, got and got[before:]))
        finally:
            wd.close()


# The window's background colour (velmora.conf.json), and the test page's own
# (page/assets/style.css): a frame that shows the latter has the page.
BACKGROUND = (0x0B, 0x0F, 0x14)
PAGE_COLOUR = (0x1F, 0x2A, 0x37)
# Luminance (0 to 255) above which a pixel is light. The colours the window may show before
# its page are far below it (#0b0f14 is 14, the page's #1f2a37 is 40); the theme's window
# background (#f6f5f4 under Adwaita) and the X server's root weave are far above.
LIGHT = 64


def luminance(r, g, b):
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def look_at(raw):
    """One frame of the window, as XWatcher.pixels has it: whether it shows the page's colour,
    whether it shows the window's background alone, and its lightest pixel as
    (luminance, (r, g, b))."""
    needle = bytes(reversed(PAGE_COLOUR))
    at = raw.find(needle)
    while at != -1 and at % 4:
        at = raw.find(needle, at + 1)
    planes = [raw[i::4] for i in (2, 1, 0)]  # red, green, blue
    pixels = len(planes[0])
    background = all(plane.count(value) == pixels for plane, value in zip(planes, BACKGROUND))
    brightest = max(max(plane) for plane in planes)
    # No pixel is lighter than its brightest channel: most frames are decided without a look at each.
    if brightest <= LIGHT:
        return at != -1, background, (brightest, None)
    lightest = max((luminance(raw[i + 2], raw[i + 1], raw[i]), (raw[i + 2], raw[i + 1], raw[i]))
                   for i in range(0, len(raw), 4) if max(raw[i], raw[i + 1], raw[i + 2]) > LIGHT)
    return at != -1, background, lightest


def frames_until_painted(desktop, app, extra_env):
    """Starts the test program on the page that paints late and samples its window from the
    moment it is mapped until a frame shows the page. Returns what look_at saw in each frame
    before that one, with its time after the first, and whether the page was seen."""
    watcher = XWatcher(desktop.env["DISPLAY"])
    proc = desktop.start([app], dict(extra_env, SHELL_E2E_START_PAGE="late.html"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    frames, window, first = [], None, None
    deadline = time.monotonic() + HANG_LIMIT
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            window = window or watcher.find("Velmora")
            raw = watcher.pixels(window) if window else None
            if raw is None:
                time.sleep(0.002)
                continue
            first = first or time.monotonic()
            painted, background, lightest = look_at(raw)
            if painted:
                return frames, True
            frames.append((round(time.monotonic() - first, 3), background, lightest))
    finally:
        proc.terminate()
        proc.wait(HANG_LIMIT)
        watcher.close()
    return frames, False


def first_frames(app):
    """From the moment the window is mapped until its page paints, the window shows its
    background colour and nothing light: neither the theme's background (GTK's own drawing
    before the web view draws) nor the X server's black before GTK's first draw. The page
    holds its first paint back for 3 s, so many frames come before it."""
    cases = [
        ("without a window manager", False, {}),
        ("under openbox", True, {}),
        ("under openbox, WebKit compositing on", True, {"WEBKIT_DISABLE_COMPOSITING_MODE": "0"}),
    ]
    for name, managed, env in cases:
        with Desktop() as desktop:
            if managed:
                start_openbox(desktop)
            frames, painted = frames_until_painted(desktop, app, env)
        seen = f"page seen {painted} after {len(frames)} frames"
        light = [(t, colour) for t, _, (y, colour) in frames if y > LIGHT]
        check(f"{name}, no frame of the window is light from its map until the page paints",
              painted and len(frames) >= 3 and not light, f"{seen}; light: {light[:3]}")
        other = [(t, y) for t, background, (y, _) in frames if not background]
        check(f"{name}, from the first frame until the page paints the window shows #0b0f14 throughout",
              painted and len(frames) >= 3 and not other, f"{seen}; other frames (time, lightest): {other[:3]}")


def exit_code(app):
    with Desktop() as desktop:
        proc = desktop.start([app], {"SHELL_E2E_EXIT_AFTER_PAINT": "7"}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = proc.communicate(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        check("exit with a code ends the loop with that code", proc.returncode == 7, f"{proc.returncode}: {out[-300:]}")
        check("the run-event callback sees the exit request with its code", "exit requested 7" in out, out[-300:])


def build_failure(app):
    with Desktop() as desktop:
        env = dict(desktop.env)
        env.pop("DISPLAY")
        proc = subprocess.run([app], env=env, capture_output=True, text=True, timeout=HANG_LIMIT)
        check("without a display the build fails with the shell's error and a failure status",
              proc.returncode != 0 and "error al construir la aplicación: failed to initialise GTK" in proc.stderr,
              f"{proc.returncode}: {proc.stderr[-300:]}")


def automation_off(app):
    with Desktop() as desktop:
        driver = WebDriver(desktop, app, extra_env={"VELMORA_AUTOMATION": "0"}, connect=False)
        outcome = []

        def connect():
            try:
                driver.connect(HANG_LIMIT)
                outcome.append("driven")
            except Exception as err:  # refused, or given up on
                outcome.append(err)

        threading.Thread(target=connect, daemon=True).start()
        # A driven program has its session before its page first paints, on a busy machine
        # too. Nothing marks a session request that the program dropped, so once the page
        # has painted the request gets a short settle, and must still be unanswered after it.
        painted = wait_until(lambda: "first paint" in driver.driver_log())
        wait_until(lambda: outcome, timeout=3)
        refused = painted and (not outcome or outcome[0] != "driven")
        check("without VELMORA_AUTOMATION=1 the web view cannot be driven", refused,
              "the program never painted" if not painted else outcome)
        if outcome and outcome[0] == "driven":
            driver.close()
        for pid in driver.browser_pids():  # the program this run's driver started
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass


GROUPS = {
    "driven": driven,
    "iconified": iconified,
    "out_of_sight_on_wayland": out_of_sight_on_wayland,
    "out_of_sight_on_sway": out_of_sight_on_sway,
    "first_frames": first_frames,
    "exit_code": exit_code,
    "build_failure": build_failure,
    "automation_off": automation_off,
}


def main():
    """run_e2e.py APP [GROUP...]: every group when none is named."""
    app = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(GROUPS)
    unknown = [name for name in names if name not in GROUPS]
    if unknown:
        print(f"no such group: {' '.join(unknown)}; there are: {' '.join(GROUPS)}")
        return 2
    for name in names:
        GROUPS[name](app)
    passed = sum(results)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
