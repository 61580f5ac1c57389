#!/usr/bin/python3
"""End-to-end checks of the real program (argv[1]) under a private Xvfb + D-Bus
desktop: fixture sysfs trees, the stand-in system programs, the panel and the
notification service played by desktop_fakes (argv[2]), and the real web view
driven through WebKitWebDriver. Few program starts, and one desktop for the ways a
session ends, keep the run short.

Screenshots of the four tabs go to $VELMORA_E2E_SHOTS (default /tmp/e2e-shots)."""

import contextlib
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TESTS, "e2e", "shell"))
sys.path.insert(0, HERE)
from session import HANG_LIMIT, Desktop, GnomeDesktop, read_tail, start_driven, start_openbox, visible_windows, wait_for_start, wait_until, x_request_close  # noqa: E402
from desktop import DesktopFakes, HangingUpCompositor, Panel, TraySelection  # noqa: E402
from plasma import plasma_tray_goes  # noqa: E402
import desktops  # noqa: E402
import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

FIXTURES = os.path.join(TESTS, "fixtures")
FAKES = os.path.join(TESTS, "fakes")
APP_ID = "com.velmoralabs.velmora"
SHOTS = os.environ.get("VELMORA_E2E_SHOTS", "/tmp/e2e-shots")
results = []


def check(name, condition, detail=""):
    results.append(bool(condition))
    print(f"{'ok  ' if condition else 'FAIL'} {name}{'' if condition else f'  ({detail})'}", flush=True)


class StandIns:
    """The stand-in programs' folder: what they answer, what they were called with."""

    def __init__(self, desktop):
        self.dir = os.path.join(desktop.tmp, "fakes")
        os.makedirs(self.dir)

    def answer(self, name, answer):
        path = os.path.join(self.dir, f"{name}.json")
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(answer, f, ensure_ascii=False)
        os.replace(path + ".new", path)

    def calls(self, name):
        path = os.path.join(self.dir, f"{name}.calls.jsonl")
        if not os.path.exists(path):
            return []
        # A stand-in the program is running right now may be half-way through its line.
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def env(self, sysfs_root):
        return {"VELMORA_SYSFS_ROOT": sysfs_root, "VELMORA_FAKE_DIR": self.dir,
                "PATH": FAKES + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}


def write_sysfs(path, value):
    """Replaces a fixture file whole: the monitor reads these files while the test writes
    them, and must never see one emptied and not yet written."""
    with open(path + ".new", "w") as f:
        f.write(value + "\n")
    os.replace(path + ".new", path)


def data_dir(desktop):
    return os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID)


def outside_own_folders(desktop):
    """Every file and folder under the data, cache and configuration folders that is
    outside the program's own folder in each. Mesa's shader cache is left out: it is
    the GL driver's, shared by every program that draws with it."""
    own = {"XDG_DATA_HOME": [APP_ID], "XDG_CACHE_HOME": [APP_ID, "mesa_shader_cache"], "XDG_CONFIG_HOME": [APP_ID]}
    stray = []
    for variable, kept in own.items():
        base = desktop.env[variable]
        for root, dirs, files in os.walk(base):
            if root == base:
                dirs[:] = [name for name in dirs if name not in kept]
            stray += [os.path.join(root, name) for name in dirs + files]
    return stray


def web_folders(desktop):
    """The folders the program makes for the web view, with their modes (None: missing)."""
    folders = [os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID), os.path.join(desktop.env["XDG_DATA_HOME"], APP_ID, "webkit"),
               os.path.join(desktop.env["XDG_CACHE_HOME"], APP_ID)]
    return {path: (oct(os.stat(path).st_mode & 0o777) if os.path.isdir(path) else None) for path in folders}


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def seed_history_at(path, hours=6, every_minutes=20):
    """Points of the last hours, as the monitor would have left them."""
    now = int(time.time() * 1000)
    count = hours * 60 // every_minutes
    points = [{"timestamp": now - (count - i) * every_minutes * 60_000, "percent": 90.0 - i, "state": "discharging",
               "powerWatts": 9.5} for i in range(count)]
    with open(path, "w") as f:
        json.dump(points, f)
    return points


def seed_history(desktop, hours=6, every_minutes=20):
    os.makedirs(data_dir(desktop), exist_ok=True)
    return seed_history_at(os.path.join(data_dir(desktop), "history.json"), hours, every_minutes)


def screenshot(desktop, name):
    os.makedirs(SHOTS, exist_ok=True)
    ids = visible_windows(desktop, "Velmora")
    path = os.path.join(SHOTS, f"{name}.png")
    if ids:
        subprocess.run(["/usr/bin/import", "-window", ids[0], path], env=desktop.env, capture_output=True, timeout=HANG_LIMIT)
    return os.path.exists(path)


def at_rest(wd):
    """Waits for the page's running animations that end to have ended, and two frames more,
    so that a screenshot shows the page settled."""
    wd.async_script("const ending = document.getAnimations().filter(a => a.playState === 'running' && a.effect"
                    " && isFinite(a.effect.getComputedTiming().endTime));"
                    "Promise.all(ending.map(a => a.finished.catch(() => null)))"
                    ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")


def element(wd, xpath):
    found = wd.s("POST", "/element", {"using": "xpath", "value": xpath})
    return list(found.values())[0]


def click(wd, xpath):
    wd.s("POST", f"/element/{element(wd, xpath)}/click", {})


def page_text(wd):
    return wd.script("return document.body.innerText") or ""


def wait_text(wd, *texts, timeout=HANG_LIMIT):
    return wait_until(lambda: all(t in page_text(wd) for t in texts), timeout)


def open_tab(wd, label):
    click(wd, f"//button[normalize-space()='{label}']")


def lenovo_window(app, fakes_binary):
    """The Lenovo fixture (57 %, discharging) in the driven window: the commands from the
    page, the four tabs, the charge limit from the page and from the tray."""
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        # /list prints the Spanish plan list; /batteryreport /output PATH writes the Spanish page.
        stand_ins.answer("powercfg", {"stdout": open(os.path.join(FIXTURES, "powercfg", "list-es.txt"), encoding="utf-8").read(),
                                      "copy_to_arg_after": "/output",
                                      "source": os.path.join(FIXTURES, "powercfg", "battery-report-es.html")})
        # The firmware reads "Disabled" (no limit, 100 %) until a limit is set.
        stand_ins.answer("powershell", {"stdout": "Disabled\r\n"})
        seeded = seed_history(desktop)
        tree = os.path.join(desktop.tmp, "sysfs")
        shutil.copytree(os.path.join(FIXTURES, "sysfs", "laptop-discharging"), tree, symlinks=True)
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        log_path = os.path.join(desktop.tmp, "velmora.log")
        log = open(log_path, "w")
        proc, wd = start_driven(desktop, [app], stand_ins.env(tree), log)
        try:
            check("the program shows its window", visible_windows(desktop, "Velmora") != [])
            loaded = wait_for_start(wd, proc, log_path, lambda: all(t in page_text(wd) for t in ("Panel", "57", "Lenovo Conservation Mode")))
            check("the page loads with the battery and the vendor", loaded, page_text(wd)[:300])

            ok, info = wd.invoke("battery_info")
            check("battery_info answers the fixture's reading",
                  ok and info["percent"] == 57 and info["state"] == "discharging" and info["onAc"] is False, info)
            ok, vendor = wd.invoke("vendor_info")
            check("vendor_info answers Lenovo with the charge limit supported",
                  ok and vendor["vendor"] == "lenovo" and vendor["chargeLimitSupported"] is True and vendor["currentLimit"] == 100,
                  vendor)
            ok, plans = wd.invoke("power_plans")
            check("power_plans answers the three plans of the Spanish list, the active one marked",
                  ok and [(p["name"], p["active"]) for p in plans] == [("Equilibrado", False), ("Alto rendimiento", False),
                                                                     ("Economizador de energía", True)]
                  and plans[0]["guid"] == "381b4222-f694-41f0-9685-ff5bb260df2e", plans)
            ok, report = wd.invoke("generate_report")
            check("generate_report reads the Spanish page written by powercfg",
                  ok and (report["designCapacityMwh"], report["fullChargeCapacityMwh"], report["cycleCount"]) == (50240, 42530, 87)
                  and os.path.isfile(report["htmlPath"]), report)
            ok, settings = wd.invoke("get_settings")
            settings = dict(settings, startMinimized=True, lowBatteryThreshold=15)
            saved = wd.invoke("save_settings", {"settings": settings})
            on_disk = read_json(os.path.join(data_dir(desktop), "settings.json")) or {}
            check("save_settings answers null and writes settings.json",
                  saved == [True, None] and on_disk.get("startMinimized") is True and on_disk.get("lowBatteryThreshold") == 15,
                  (saved, on_disk))

            service = fakes.wait(lambda f: f.registered and f.registered[0])
            check("the tray item registers with the panel's watcher", service and service.startswith("org.kde.StatusNotifierItem-"),
                  fakes.registered)
            tip = wait_until(lambda: panel.tooltip_title(service) == "Batería: 57% · descargando")
            check("the tray tooltip carries the charge text", tip, panel.tooltip_title(service) if service else None)

            # Panel: the reading, the vendor card, the limit presets (100 % selected: "Disabled").
            check("Panel shows the charge, the state and the limit card",
                  wait_text(wd, "57%", "Descargando", "Salud de la batería", "Ciclos de carga", "231",
                            "Límite de carga", "60%", "80%", "100%", "Datos técnicos", "5B10W13930"), page_text(wd)[:400])
            pressed = lambda n: wd.script(  # noqa: E731
                "const b = [...document.querySelectorAll('button[aria-pressed]')]"
                ".find(b => b.innerText.includes(arguments[0] + '%'));"
                "return b ? b.getAttribute('aria-pressed') : null;", str(n))
            check("before applying, the 100 % preset is the selected one", pressed(100) == "true" and pressed(80) == "false",
                  (pressed(100), pressed(80)))
            at_rest(wd)
            screenshot(desktop, "1-panel")

            # The page stores 60; from here on the firmware reads 60 (Lenovo_BiosSetting's "BCT,60" form).
            stand_ins.answer("powershell", {"stdout": "BCT,60\r\n"})
            before = len(stand_ins.calls("powershell"))
            click(wd, "//button[@aria-pressed and .//div[normalize-space()='60%']]")
            selected = wait_until(lambda: pressed(60) == "true" and pressed(100) == "false")
            check("applying the 60 % preset shows it selected after the refresh", selected, (pressed(60), pressed(100)))
            check("the preset ran the Lenovo set script with 60 through powershell",
                  any("SetBiosSetting('BCT,60')" in c[-1] for c in stand_ins.calls("powershell")[before:]),
                  stand_ins.calls("powershell")[before:])
            settings_path = os.path.join(data_dir(desktop), "settings.json")
            stored = read_json(settings_path) or {}
            check("the applied limit is stored in settings.json", stored.get("chargeLimit") == 60, stored)

            # The tray's 80 % entry sets the firmware and raises vendor://update for the page, and
            # leaves the stored limit alone: get_settings and settings.json still say 60.
            wd.async_script("window.vendorUpdates = [];"
                            "window.__SHELL_IPC__.listen('vendor://update', e => window.vendorUpdates.push({payload: e.payload}))"
                            ".then(() => done(true));")
            ids = panel.menu_ids(service)
            check("the tray menu has its entries", all(label in ids for label in ("Abrir panel", "60 % (máxima vida)",
                  "80 % (balance)", "100 % (sin límite)", "Generar informe", "Salir")), ids)
            with open(settings_path, "rb") as f:
                settings_before = f.read()
            file_before = os.stat(settings_path)
            stand_ins.answer("powershell", {"stdout": "BCT,80\r\n"})
            before = len(stand_ins.calls("powershell"))
            panel.click(service, ids.get("80 % (balance)", -1))
            update = wd.wait_for("return window.vendorUpdates.length > 0 && window.vendorUpdates")
            check("the tray's 80 % entry raises vendor://update (no payload)", update and update[0] == {"payload": None}, update)
            check("the tray's 80 % entry ran the Lenovo set script with 80 through powershell",
                  any("SetBiosSetting('BCT,80')" in c[-1] for c in stand_ins.calls("powershell")[before:]),
                  stand_ins.calls("powershell")[before:])
            selected = wait_until(lambda: pressed(80) == "true" and pressed(60) == "false")
            check("on the event the page reloads the vendor record: the 80 % preset is selected", selected,
                  (pressed(80), pressed(60)))
            ok, settings = wd.invoke("get_settings")
            check("after the tray's 80 %, get_settings still answers chargeLimit 60", ok and settings.get("chargeLimit") == 60,
                  settings)
            with open(settings_path, "rb") as f:
                settings_after = f.read()
            file_after = os.stat(settings_path)
            check("after the tray's 80 %, settings.json is unchanged",
                  settings_after == settings_before and (file_after.st_ino, file_after.st_mtime_ns)
                  == (file_before.st_ino, file_before.st_mtime_ns), settings_after.decode("utf-8", "replace"))

            # Historial: the pre-seeded points drawn on the chart.
            open_tab(wd, "Historial")
            inked = ("const c = document.querySelector('[data-testid=history-chart] canvas'); if (!c || !c.width) return 0;"
                     "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0;"
                     "for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++; return n;")
            drawn = wait_until(lambda: wd.script(inked) > 200)
            check("Historial draws the recorded points on the chart", drawn, wd.script(inked))
            check("Historial shows its title and ranges, 24 h first",
                  wait_text(wd, "Carga a lo largo del tiempo", "1 h", "6 h", "24 h", "7 d")
                  and wd.script("return [...document.querySelectorAll('button[aria-pressed=true]')].map(b => b.innerText)") == ["24 h"],
                  page_text(wd)[:300])
            ok, points = wd.invoke("history", {"rangeHours": 24})
            check("the history the chart draws holds the seeded points and the monitor's",
                  ok and len(points) >= len(seeded) and points[-1]["percent"] == 57, len(points) if ok else points)
            at_rest(wd)
            screenshot(desktop, "2-historial")

            # Informe: generate from the Spanish page, read its three tiles.
            open_tab(wd, "Informe")
            check("Informe shows its card", wait_text(wd, "Informe de batería", "Generar informe"), page_text(wd)[:300])
            click(wd, "//button[normalize-space()='Generar informe']")
            tiles = wait_text(wd, "Informe generado", "50.24 Wh", "42.53 Wh")
            tile_values = wd.script(
                "return [...document.querySelectorAll('.grid-cols-3 > *')].map(t => [...t.children].map(c => c.textContent.trim()))")
            check("Informe's three tiles read the report", tiles and tile_values == [["Capacidad diseño", "50.24 Wh"],
                  ["Capacidad actual", "42.53 Wh"], ["Ciclos", "87"]], tile_values)
            at_rest(wd)
            screenshot(desktop, "3-informe")

            # Ajustes: one switch, found in settings.json.
            open_tab(wd, "Ajustes")
            check("Ajustes shows its groups", wait_text(wd, "Notificaciones", "Perfiles de energía automáticos", "Aplicación",
                                                         "Avisar al cargar completamente"), page_text(wd)[:300])
            switch = ("//button[@role='switch' and @aria-labelledby = "
                      "//span[normalize-space()='Avisar al cargar completamente']/@id]")
            was = wd.s("GET", f"/element/{element(wd, switch)}/attribute/aria-checked")
            click(wd, switch)
            turned = wait_until(lambda: (read_json(os.path.join(data_dir(desktop), "settings.json")) or {}).get("notifyFullCharge")
                                is False)
            check("turning a switch off in Ajustes reaches settings.json", was == "true" and turned,
                  (was, read_json(os.path.join(data_dir(desktop), "settings.json"))))
            kept = read_json(os.path.join(data_dir(desktop), "settings.json")) or {}
            check("the rest of settings.json is kept", kept.get("chargeLimit") == 60 and kept.get("startMinimized") is True, kept)
            hot_switch = ("//button[@role='switch' and @aria-labelledby = "
                          "//span[normalize-space()='Avisar si la temperatura sube demasiado']/@id]")
            click(wd, hot_switch)
            hot_on = wait_until(lambda: (read_json(os.path.join(data_dir(desktop), "settings.json")) or {}).get("notifyHighTemp")
                                is True)
            check("turning a switch on in Ajustes reaches settings.json", hot_on,
                  read_json(os.path.join(data_dir(desktop), "settings.json")))
            at_rest(wd)
            screenshot(desktop, "4-ajustes")
            # Back to the panel for a look at the selected preset.
            open_tab(wd, "Panel")
            wait_text(wd, "Límite de carga", "80%")
            wd.script("const b = document.querySelector('button[aria-pressed]'); if (b) b.scrollIntoView({block: 'center'});")
            at_rest(wd)
            screenshot(desktop, "5-panel-80")

            # The battery runs low and hot: the monitor's next readings send both notices. A
            # notice sent for 57 % after this look would come before them, and fail their check.
            fakes.sync()
            check("no notice while the battery is at 57 % and cool", fakes.notices == [], fakes.notices)
            bat = os.path.join(tree, "class", "power_supply", "BAT0")
            for name, value in (("capacity", "12"), ("energy_now", "6000000")):
                write_sysfs(os.path.join(bat, name), value)
            thermal = os.path.join(tree, "class", "thermal")
            for zone in os.listdir(thermal):
                write_sysfs(os.path.join(thermal, zone, "temp"), "47000")
            got = fakes.wait(lambda f: len(f.notices) >= 2 and list(f.notices))
            check("low and hot, the notices arrive with their exact titles and bodies",
                  got and sorted((n["summary"], n["body"]) for n in got) == [
                      ("Batería baja", "Queda el 12 %. Conecta el cargador."),
                      ("Temperatura alta", "La batería está a 47 °C.")], fakes.notices)
            check("each notice carries the program's icon as its picture, and no icon name",
                  got and all((n["icon"], n["picture"]) == ("", program_icon()) for n in got),
                  [(n["summary"], n["icon"], n["picture"]) for n in got or []])

            # Closed to the tray, the page is sent no readings; shown again, it has the newest one.
            ring = ("const a = document.querySelector('[data-testid=ring-arc]');"
                    "const n = a && a.closest('.relative').querySelector('.text-5xl'); return n ? n.textContent : null;")
            sent = x_request_close(desktop, "Velmora")
            hidden = wait_until(lambda: visible_windows(desktop, "Velmora", timeout=0) == [])
            write_sysfs(os.path.join(bat, "capacity"), "9")
            tip = wait_until(lambda: panel.tooltip_title(service) == "Batería: 9% · descargando")
            check("closed to the tray, the monitor goes on reading", sent and hidden and tip, panel.tooltip_title(service))
            panel.click(service, ids.get("Abrir panel", -1))
            shown = visible_windows(desktop, "Velmora") != []
            check("shown again from the tray, the page shows the newest reading",
                  shown and wait_until(lambda: wd.script(ring) == "9"), wd.script(ring))
        finally:
            wd.close()
            panel.close()
            log.close()


def program_icon():
    """The bundle's 128 x 128 icon as desktop_fakes reports a notice's picture."""
    icon = GdkPixbuf.Pixbuf.new_from_file(os.path.join(os.path.dirname(TESTS), "icons", "128x128.png"))
    if not icon.get_has_alpha():
        icon = icon.add_alpha(False, 0, 0, 0)
    width, height, stride = icon.get_width(), icon.get_height(), icon.get_rowstride()
    pixels = icon.get_pixels()
    rows = b"".join(pixels[y * stride:y * stride + width * 4] for y in range(height))
    return f"{width}x{height} {hashlib.sha256(rows).hexdigest()}"


def tray_and_exit(app, fakes_binary):
    """Full on mains (Dell), started by hand with --minimized: hidden at start, the
    tooltip before and after the first reading, the full-charge notice, the
    primary click, and "Salir"."""
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        stand_ins.answer("powercfg", {"copy_to_arg_after": "/output",
                                      "source": os.path.join(FIXTURES, "powercfg", "battery-report-es.html")})
        # The battery shows up only later, so that the first tooltip is still the plain name.
        tree = os.path.join(desktop.tmp, "sysfs")
        shutil.copytree(os.path.join(FIXTURES, "sysfs", "full-on-mains"), tree, symlinks=True)
        battery = os.path.join(tree, "class", "power_supply", "BAT0")
        aside = os.path.join(desktop.tmp, "BAT0")
        shutil.move(battery, aside)
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        log = open(os.path.join(desktop.tmp, "velmora.log"), "w")
        proc = desktop.start([app, "--minimized"], stand_ins.env(tree), stdout=log, stderr=subprocess.STDOUT)
        try:
            service = fakes.wait(lambda f: f.registered and f.registered[0])
            check("started by hand, the tray item registers", service, fakes.registered)
            check("before any reading the tooltip is \"Velmora\"", service and panel.tooltip_title(service) == "Velmora",
                  panel.tooltip_title(service) if service else None)
            # The windows to show at start are shown before the program's loop first runs; the
            # tray registers from that loop, and the tooltip came from a later turn of it.
            check("--minimized starts with the window hidden", visible_windows(desktop, "Velmora", timeout=0) == [])

            shutil.move(aside, battery)
            tip = wait_until(lambda: panel.tooltip_title(service) == "Batería: 100% · llena")
            check("once the battery reads, the tooltip turns into the charge text", tip, panel.tooltip_title(service))
            notice = fakes.wait(lambda f: f.notices and f.notices[0])
            check("a full battery on mains sends \"Carga completa\" with its body",
                  notice and notice["summary"] == "Carga completa"
                  and notice["body"] == "Puedes desenchufar el cargador para preservar la batería.", fakes.notices)

            panel.activate(service)
            check("a primary click on the tray item shows the hidden window", visible_windows(desktop, "Velmora") != [])

            # A close request from the window manager hides the window (minimizeToTray is on by default).
            sent = x_request_close(desktop, "Velmora")
            hidden = wait_until(lambda: visible_windows(desktop, "Velmora", timeout=0) == [])
            check("closing the window hides it to the tray, the program keeps running", sent and hidden and proc.poll() is None,
                  (sent, hidden, proc.poll()))
            ids = panel.menu_ids(service)
            panel.click(service, ids.get("Abrir panel", -1))
            check("the tray's \"Abrir panel\" shows the window again", visible_windows(desktop, "Velmora") != [])

            panel.click(service, ids.get("Generar informe", -1))
            report = wait_until(lambda: [c for c in stand_ins.calls("powercfg") if c[:2] == ["/batteryreport", "/output"]])
            target = report[0][2] if report else ""
            check("the tray's \"Generar informe\" has powercfg write the page into the data folder",
                  os.path.dirname(target) == data_dir(desktop) and os.path.basename(target).startswith("battery-report-")
                  and wait_until(lambda: os.path.isfile(target)), report)

            history = os.path.join(data_dir(desktop), "history.json")
            check("no history.json before the exit", not os.path.exists(history))
            panel.click_to_end(service, ids.get("Salir", -1))
            try:
                code = proc.wait(HANG_LIMIT)
            except subprocess.TimeoutExpired:
                code = None
            check("\"Salir\" ends the program with exit code 0", code == 0, code)
            points = read_json(history)
            check("\"Salir\" saves history.json with the readings",
                  isinstance(points, list) and points and points[-1]["percent"] == 100 and points[-1]["state"] == "full", points)
            # Every notice the program sent had its answer before it ended.
            fakes.sync()
            check("only one notice was sent", len(fakes.notices) == 1, fakes.notices)
            stray = outside_own_folders(desktop)
            check("a start, the page and the exit write only into the program's own folders", not stray, stray)
            folders = web_folders(desktop)
            check("the program's data, web-data and cache folders are made 0700",
                  all(mode == "0o700" for mode in folders.values()), folders)
            web_data = os.path.join(data_dir(desktop), "webkit")
            check("the web view keeps its data in the program's own data folder",
                  os.path.isdir(web_data) and os.listdir(web_data), folders)
        finally:
            panel.close()
            log.close()
            if proc.poll() is not None and proc.returncode != 0:
                print(open(os.path.join(desktop.tmp, "velmora.log")).read()[-2000:])


def catches(pid, signum):
    """Whether the process has a handler of its own for the signal (SigCgt in /proc)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def tail(path, size=1500):
    return read_tail(path, size)


def ended(proc):
    try:
        return proc.wait(HANG_LIMIT)
    except subprocess.TimeoutExpired:
        return None


# The signal, what sends it on a desktop, and how many are sent: a second one on the way
# out must not break the exit.
SESSION_ENDS = ((signal.SIGTERM, "logging out", 1), (signal.SIGHUP, "closing the terminal", 1),
                (signal.SIGINT, "Ctrl-C pressed twice", 2))


def session_ends(app, fakes_binary):
    """The signals that end a desktop session end the program as "Salir" does: exit code 0,
    the history saved. One program a signal, side by side on one desktop, each on a battery
    and a data folder of its own; and one signalled as soon as it can take a signal."""
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        logs = []

        def start(name, launcher=()):
            case = os.path.join(desktop.tmp, name)
            tree = os.path.join(case, "sysfs")
            shutil.copytree(os.path.join(FIXTURES, "sysfs", "laptop-discharging"), tree, symlinks=True)
            env = dict(stand_ins.env(tree), XDG_DATA_HOME=os.path.join(case, "data"))
            log = open(os.path.join(case, "velmora.log"), "w")
            logs.append(log)
            # The program keeps a signal ignored that it was started with, and a runner in a
            # shell's background (`make test &`) has SIGINT ignored: each starts from the defaults.
            proc = desktop.start(["env", "--default-signal=HUP,INT,TERM", *launcher, app], env, stdout=log,
                                 stderr=subprocess.STDOUT)
            return {"proc": proc, "battery": os.path.join(tree, "class", "power_supply", "BAT0"),
                    "history": os.path.join(case, "data", APP_ID, "history.json"), "log": log.name}

        try:
            # Signalled early: the handlers are in place, the window is not up yet.
            early = start("early")
            os.makedirs(os.path.dirname(early["history"]))
            seeded = seed_history_at(early["history"])
            caught = wait_until(lambda: catches(early["proc"].pid, signal.SIGTERM) or early["proc"].poll() is not None,
                                step=0.001)
            early["proc"].send_signal(signal.SIGTERM)
            code = ended(early["proc"])
            points = read_json(early["history"])
            check("SIGTERM early in the start ends the program with exit code 0", caught and code == 0,
                  (caught, code, tail(early["log"])))
            check("SIGTERM early in the start leaves the history whole",
                  isinstance(points, list) and len(points) >= len(seeded)
                  and [{k: p.get(k) for k in seeded[0]} for p in points[:len(seeded)]] == seeded,
                  points if not isinstance(points, list) else f"{len(points)} points of {len(seeded)}")

            runs = [dict(start(sig.name), signal=sig, way=way, times=times) for sig, way, times in SESSION_ENDS]
            # Started under nohup: SIGHUP stays ignored, and the program is ended by SIGTERM.
            nohup = dict(start("nohup", launcher=["nohup"]),
                         signal=signal.SIGTERM, way="after an ignored SIGHUP", times=1)
            runs.append(nohup)

            def tooltip_reads(run, percent):
                """Waits for the tooltip of the reading; false at once when the program has ended."""
                service = f"org.kde.StatusNotifierItem-{run['proc'].pid}-1"

                def reads():
                    if run["proc"].poll() is not None:
                        return "ended"
                    try:
                        return panel.tooltip_title(service) == f"Batería: {percent}% · descargando"
                    except GLib.Error:  # not registered yet, or gone
                        return False

                return fakes.wait(lambda f: service in f.registered) and wait_until(reads) is True

            for run in runs:
                run["read"] = tooltip_reads(run, 57)
            nohup["proc"].send_signal(signal.SIGHUP)
            for run in runs:
                write_sysfs(os.path.join(run["battery"], "capacity"), "56")
            for run in runs:
                run["read"] = run["read"] and tooltip_reads(run, 56)
            check("started under nohup, the program reads on after a SIGHUP", nohup["read"], nohup["proc"].poll())
            for run in runs:
                for _ in range(run["times"]):
                    run["proc"].send_signal(run["signal"])
            for run in runs:
                code = ended(run["proc"])
                points = read_json(run["history"])
                percents = [p["percent"] for p in points] if isinstance(points, list) else points
                name = f"{run['signal'].name} ({run['way']})"
                check(f"{name} after two readings ends the program with exit code 0", run["read"] and code == 0,
                      (run["read"], code, tail(run["log"])))
                check(f"{name} saves history.json with both readings", percents == [57, 56], percents)
        finally:
            panel.close()
            for log in logs:
                log.close()


def history_after_two_readings(desktop, app, fakes_binary, end_display):
    """Starts the program on the desktop, waits for two readings (57 %, then 56 %) and ends
    the display with `end_display`; answers the program's exit status, whether both readings
    were seen, with no history saved before, the percents history.json then holds, and the
    tail of the program's log."""
    stand_ins = StandIns(desktop)
    fakes = DesktopFakes(desktop, fakes_binary)
    panel = Panel(desktop)
    tree = os.path.join(desktop.tmp, "sysfs")
    shutil.copytree(os.path.join(FIXTURES, "sysfs", "laptop-discharging"), tree, symlinks=True)
    history = os.path.join(data_dir(desktop), "history.json")
    log_path = os.path.join(desktop.tmp, "velmora.log")
    log = open(log_path, "w")
    proc = desktop.start([app], stand_ins.env(tree), stdout=log, stderr=subprocess.STDOUT)
    service = f"org.kde.StatusNotifierItem-{proc.pid}-1"

    def tooltip_reads(percent):
        def reads():
            if proc.poll() is not None:
                return "ended"
            try:
                return panel.tooltip_title(service) == f"Batería: {percent}% · descargando"
            except GLib.Error:  # not registered yet
                return False
        return fakes.wait(lambda f: service in f.registered) and wait_until(reads) is True

    try:
        read = tooltip_reads(57)
        write_sysfs(os.path.join(tree, "class", "power_supply", "BAT0", "capacity"), "56")
        read = read and tooltip_reads(56) and not os.path.exists(history)
        end_display()
        code = ended(proc)
        points = read_json(history)
        percents = [p["percent"] for p in points] if isinstance(points, list) else points
        return code, read, percents, tail(log_path)
    finally:
        panel.close()
        log.close()


def display_lost(app, fakes_binary):
    """The X server ends under the running program, as some desktops end it at logout before
    their SIGTERM comes: the program saves its history before it ends (GDK's status 1)."""
    with Desktop() as desktop:
        def end_x_server():
            xvfb = desktop.procs[0]
            xvfb.terminate()
            xvfb.wait(HANG_LIMIT)
        code, read, percents, log = history_after_two_readings(desktop, app, fakes_binary, end_x_server)
        check("a display that goes away ends the program as GDK ends it, with status 1", read and code == 1,
              (read, code, log))
        check("a display that goes away after two readings leaves both in history.json", percents == [57, 56], percents)


def compositor_goes(app, fakes_binary):
    """GNOME's compositor (mutter) ends under the running program, as it can at logout before
    the session's SIGTERM reaches the programs, or crashes: with XWayland beside it and on
    Wayland alone, the program being a Wayland client either way, where GDK finds the end in
    one of several places. The socket that hangs up right after a last event, which a busy machine meets, is
    played by a socket in front of mutter's. However it ends, the program saves its history
    before it ends (status 1, as GDK ends it)."""
    ends = [(xwayland, how) for xwayland in (True, False) for how in (signal.SIGTERM, signal.SIGKILL)] + [(False, None)]
    for xwayland, how in ends:
        session = "with XWayland" if xwayland else "on Wayland alone"
        what = f"mutter ended with {how.name}" if how else "mutter's socket hanging up after a last event"
        with GnomeDesktop(xwayland) as desktop, contextlib.ExitStack() as stack:
            hanging_up = None
            if how is None:
                hanging_up = stack.enter_context(contextlib.closing(HangingUpCompositor(desktop)))
                desktop.env["WAYLAND_DISPLAY"] = hanging_up.name
            on_x11 = []

            def end_compositor():
                on_x11.append(bool(visible_windows(desktop, "Velmora", timeout=0)) if xwayland else False)
                if hanging_up:
                    hanging_up.hang_up()
                    return
                desktop.compositor.send_signal(how)
                desktop.compositor.wait(HANG_LIMIT)
            code, read, percents, log = history_after_two_readings(desktop, app, fakes_binary, end_compositor)
            if xwayland:
                check("on GNOME with XWayland the program's window is a Wayland one, not an X11 one",
                      on_x11 == [False] and "display wayland" in log, (on_x11, log))
            check(f"{what} {session} ends the program with status 1", read and code == 1, (read, code, log))
            check(f"{what} {session} after two readings leaves both in history.json", percents == [57, 56],
                  (percents, log))


@contextlib.contextmanager
def started_minimized(desktop, app):
    """The program started with --minimized on the discharging laptop, its output in a log
    of its own: its process and the log's path."""
    stand_ins = StandIns(desktop)
    log_path = os.path.join(desktop.tmp, "velmora.log")
    with open(log_path, "w") as log:
        yield desktop.start([app, "--minimized"], stand_ins.env(os.path.join(FIXTURES, "sysfs", "laptop-discharging")),
                            stdout=log, stderr=subprocess.STDOUT), log_path


def gnome_without_tray(app):
    """GNOME's session has no tray: started with --minimized, the window waits unmapped for
    one, then is minimized as it maps, without the focus, as mutter tells (a Wayland client
    cannot see it): with XWayland beside mutter and on Wayland alone, the program being a
    Wayland client either way."""
    for xwayland in (True, False):
        session = "with XWayland" if xwayland else "on Wayland alone"
        with GnomeDesktop(xwayland=xwayland, debug="focus") as desktop, started_minimized(desktop, app) as (proc, log_path):
            said = lambda: read_tail(desktop.log_path, 1 << 20)  # noqa: E731
            started = time.monotonic()
            minimized = wait_until(lambda: proc.poll() is not None or "Minimizing window" in said())
            waited = time.monotonic() - started
            check(f"on GNOME {session}, --minimized with no tray minimizes the window as it maps once the wait for "
                  "a tray is over, without the focus",
                  minimized and proc.poll() is None and "which doesn't have the focus" in said()
                  and "Setting input focus to window" not in said() and waited > 4,
                  (proc.poll(), waited, [line for line in said().splitlines() if "FOCUS" in line][-6:], tail(log_path)))
            if xwayland:
                check("on GNOME with XWayland the minimized window is a Wayland one, not an X11 one",
                      not hidden_windows(desktop, "Velmora"), tail(log_path))


def hidden_windows(desktop, title):
    """X window ids of the unmapped windows titled exactly `title` (an iconified one among them)."""
    return subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=desktop.env, capture_output=True, text=True,
                          timeout=HANG_LIMIT).stdout.split()


def no_tray_host(app):
    """Started with --minimized where no tray host runs, as in GNOME's session: the window
    is minimized, so that it stays in the taskbar or the overview instead of being lost."""
    with Desktop() as desktop, started_minimized(desktop, app) as (proc, log_path):
        # Xvfb has no window manager: a minimized window is mapped, marked to start iconic.
        def iconic():
            for window in visible_windows(desktop, "Velmora", timeout=0):
                hints = subprocess.run(["xprop", "-id", window, "WM_HINTS"], env=desktop.env, capture_output=True,
                                       text=True, timeout=HANG_LIMIT).stdout
                if "Initial state is Iconic State" in hints:
                    return window
            return None
        window = wait_until(lambda: proc.poll() is not None or iconic())
        check("--minimized with no tray host minimizes the window, not withdrawn", window and proc.poll() is None,
              (proc.poll(), tail(log_path)))


def xprop(desktop, *args):
    return subprocess.run(["xprop", *args], env=desktop.env, capture_output=True, text=True, timeout=HANG_LIMIT).stdout


def window_place(desktop, window):
    """Where the user finds the window: its ICCCM state (Normal, Iconic; None when withdrawn),
    whether the window manager lists it (the taskbar's and the window menu's source), and
    whether it has the focus."""
    state = xprop(desktop, "-id", str(window), "WM_STATE")
    state = state.split("window state:")[1].split()[0] if "window state:" in state else None
    listed = xprop(desktop, "-root", "_NET_CLIENT_LIST").partition("#")[2]
    active = xprop(desktop, "-root", "_NET_ACTIVE_WINDOW").partition("#")[2]
    # The X focus itself, for a focus taken behind the window manager's back.
    focus = subprocess.run(["xdotool", "getwindowfocus", "-f"], env=desktop.env, capture_output=True, text=True,
                           timeout=HANG_LIMIT).stdout.strip()
    ids = lambda text: {int(w, 16) for w in text.replace(",", " ").split()}  # noqa: E731
    return {"state": None if state == "Withdrawn" else state, "listed": window in ids(listed),
            "focused": window in ids(active) or focus == str(window)}


HIDDEN = {"state": None, "listed": False, "focused": False}
MINIMIZED = {"state": "Iconic", "listed": True, "focused": False}
SHOWN = {"state": "Normal", "listed": True, "focused": True}


def active_window(desktop):
    active = xprop(desktop, "-root", "_NET_ACTIVE_WINDOW").partition("#")[2].split(",")[0].strip()
    return int(active, 16) if active else None


class TrayRun:
    """The program on a desktop with openbox, its log, its main window's X id, and another
    window, which the user works in while the program's window is hidden."""

    def __init__(self, desktop, app, name):
        self.desktop = desktop
        self.log_path = os.path.join(desktop.tmp, f"{name}.log")
        self.log = open(self.log_path, "w")
        desktop.start(["xmessage", "-title", "Otra ventana", "la ventana en la que se trabaja"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        other = visible_windows(desktop, "Otra ventana")
        self.other = int(other[0]) if other else None
        self.proc = desktop.start([app], StandIns(desktop).env(os.path.join(FIXTURES, "sysfs", "laptop-discharging")),
                                  stdout=self.log, stderr=subprocess.STDOUT)
        # The one the window manager lists: the tray's icon is titled "Velmora" too.
        managed = lambda: [int(w) for w in visible_windows(desktop, "Velmora") if window_place(desktop, int(w))["listed"]]  # noqa: E731
        ids = wait_until(managed)
        self.window = ids[0] if ids else None

    def place(self):
        return window_place(self.desktop, self.window) if self.window else None

    def reaches(self, place):
        return wait_until(lambda: self.proc.poll() is not None or self.place() == place) and self.place() == place

    def logged(self, text):
        """How many times the program has logged a line holding `text`."""
        return tail(self.log_path, 1 << 20).count(text)

    def close(self):
        """Closes the window, then works in the other one."""
        if not (self.window and x_request_close(self.desktop, "Velmora", self.window) and self.reaches(HIDDEN) and self.other):
            return False
        subprocess.run(["xdotool", "windowactivate", str(self.other)], env=self.desktop.env, capture_output=True,
                       timeout=HANG_LIMIT)
        return wait_until(lambda: active_window(self.desktop) == self.other) and self.place() == HIDDEN

    def end(self):
        self.log.close()


# Logged once the program knows that a tray shows its icon again: a close then hides into it.
TRAY_BACK = "una bandeja vuelve a mostrar el icono"


def tray_goes_on_the_bus(app, fakes_binary):
    """Hidden into a StatusNotifier panel, the window is minimized when the panel's host
    unregisters or its watcher leaves the bus, without the focus; the panel back, its icon
    shows the window again and a close hides the window into it."""
    with Desktop() as desktop:
        start_openbox(desktop)
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        run = TrayRun(desktop, app, "bus")
        try:
            service = fakes.wait(lambda f: f.registered and f.registered[-1])
            check("under a window manager the program shows its window, focused", run.reaches(SHOWN), run.place())
            for way, gone, back in (("its host unregisters", "host off", "host on"),
                                    ("its watcher leaves the bus", "watcher off", "watcher on")):
                check(f"closed before the panel's {way}, the window hides into the panel", run.close(), run.place())
                registrations, returns = len(fakes.registered), run.logged(TRAY_BACK)
                fakes.sync(gone)
                check(f"when the panel's {way}, the hidden window is minimized into the window list, not focused",
                      run.reaches(MINIMIZED), (run.place(), tail(run.log_path)))
                fakes.sync(back)
                if gone == "watcher off":
                    service = fakes.wait(lambda f: len(f.registered) > registrations and f.registered[-1])
                back_in = wait_until(lambda: run.logged(TRAY_BACK) > returns)
                panel.activate(service)
                check(f"after the panel's {way} and its return, a click on its icon shows the window, focused",
                      back_in and run.reaches(SHOWN), (back_in, run.place()))
            check("a close then hides the window into the panel again", run.close(), run.place())
        finally:
            panel.close()
            run.end()


def tray_goes_in_two_steps(app, fakes_binary):
    """A panel that is both a StatusNotifier host and an XEmbed tray ends in two steps, having
    docked nothing in its tray: its watcher leaves the bus, then its tray selection goes a
    moment later, or stays. Either way the window hidden into the panel is minimized, not
    focused; the panel back, its icon shows the window again."""
    with Desktop() as desktop:
        start_openbox(desktop)
        selection = TraySelection(desktop)
        fakes = DesktopFakes(desktop, fakes_binary)
        panel = Panel(desktop)
        run = TrayRun(desktop, app, "two_steps")
        try:
            service = fakes.wait(lambda f: f.registered and f.registered[-1])
            check("beside a panel that also holds an XEmbed tray, the program shows its window, focused",
                  run.reaches(SHOWN), run.place())
            for how, selection_after in (("goes 0.3 s later", 0.3), ("stays", None)):
                check("a close hides the window into the panel", run.close(), run.place())
                registrations, returns = len(fakes.registered), run.logged(TRAY_BACK)
                fakes.sync("watcher off")
                if selection_after is not None:
                    time.sleep(selection_after)
                    selection.release()
                check(f"when the panel's watcher leaves the bus and its tray selection {how}, the hidden window "
                      "is minimized into the window list, not focused", run.reaches(MINIMIZED), (run.place(), tail(run.log_path)))
                selection.take()
                fakes.sync("watcher on")
                service = fakes.wait(lambda f: len(f.registered) > registrations and f.registered[-1])
                back_in = wait_until(lambda: run.logged(TRAY_BACK) > returns)
                panel.activate(service)
                check("the panel back, a click on its icon shows the window, focused", back_in and run.reaches(SHOWN),
                      (back_in, run.place()))
        finally:
            panel.close()
            run.end()
            selection.close()


def tray_goes_from_x(app, fakes_binary):
    """An XEmbed tray (trayer) beside a StatusNotifierWatcher that reports no host: the icon
    docks in the tray, and a close hides the window into it. The tray ends: the window is
    minimized, without the focus; a new tray docks the icon, whose click shows the window."""
    with Desktop() as desktop:
        start_openbox(desktop)
        trayer = ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "240",
                  "--heighttype", "pixel", "--height", "32", "--transparent", "false"]
        tray = desktop.start(trayer, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        DesktopFakes(desktop, fakes_binary, ["--no-host"])
        run = TrayRun(desktop, app, "xembed")

        docked_icon = lambda: desktops.docked_icon(desktop)  # noqa: E731

        try:
            check("beside a watcher that reports no host, the icon docks in the XEmbed tray",
                  run.reaches(SHOWN) and wait_until(docked_icon), (run.place(), tail(run.log_path)))
            check("a close hides the window into the XEmbed tray", run.close(), run.place())
            returns = run.logged(TRAY_BACK)
            tray.terminate()
            tray.wait(HANG_LIMIT)
            check("when the XEmbed tray ends, the hidden window is minimized into the window list, not focused",
                  run.reaches(MINIMIZED), (run.place(), tail(run.log_path)))
            desktop.start(trayer, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            area = wait_until(docked_icon)
            back_in = wait_until(lambda: run.logged(TRAY_BACK) > returns)
            check("a new XEmbed tray docks the icon, whose click shows the window, focused",
                  area and back_in and desktops.click_icon(desktop, area) and run.reaches(SHOWN), (area, back_in, run.place()))
            check("a close then hides the window into the new tray", run.close(), run.place())
        finally:
            run.end()


def launcher_shows_window():
    """scripts/run.sh, the last step of `make run`, starts build/velmora with its window shown."""
    root = os.path.dirname(TESTS)
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        log_path = os.path.join(desktop.tmp, "velmora.log")
        log = open(log_path, "w")
        proc = desktop.start([os.path.join(root, "scripts", "run.sh")],
                             stand_ins.env(os.path.join(FIXTURES, "sysfs", "laptop-charging")), stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: proc.poll() is not None or visible_windows(desktop, "Velmora", timeout=0) != [])
            shown = visible_windows(desktop, "Velmora", timeout=0) != []
            check("the launcher of `make run` starts the program and shows its window", shown and proc.poll() is None,
                  (proc.poll(), tail(log_path)))
        finally:
            log.close()



def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def running(pid, name):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0]).decode() == name
    except OSError:
        return False


def launcher_ctrl_c():
    """Without a display, scripts/run.sh starts the program under a virtual display on a
    bus of its own; Ctrl-C in the terminal, a SIGINT to the whole foreground group, ends
    the program as on a desktop (history saved, status 0), and then the display and bus."""
    root = os.path.dirname(TESTS)
    here = tempfile.mkdtemp(prefix="velmora-ctrl-c-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({"XDG_DATA_HOME": os.path.join(here, "data"), "XDG_CACHE_HOME": os.path.join(here, "cache"),
                "XDG_CONFIG_HOME": os.path.join(here, "config"), "XDG_RUNTIME_DIR": here,
                "VELMORA_SYSFS_ROOT": os.path.join(FIXTURES, "sysfs", "laptop-discharging")})
    history = os.path.join(here, "data", APP_ID, "history.json")
    os.makedirs(os.path.dirname(history))
    # Written with blanks after the separators, which the program never writes: a
    # compact file afterwards is the program's own save.
    seeded = seed_history_at(history)
    log_path = os.path.join(here, "run.log")
    log = open(log_path, "w")
    # A terminal's foreground group of its own, as the shell gives `make run`.
    proc = subprocess.Popen(["env", "--default-signal=HUP,INT,TERM", os.path.join(root, "scripts", "run.sh")], env=env,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def started():
            if proc.poll() is not None:
                return True
            kids = children(proc.pid)
            program = [pid for pid in kids if running(pid, "velmora")]
            return program and catches(program[0], signal.SIGINT) and "sistema detectado" in tail(log_path) and kids
        helpers = wait_until(started)
        helpers = helpers if isinstance(helpers, list) else []
        os.killpg(proc.pid, signal.SIGINT)
        code = ended(proc)
        text = open(history, encoding="utf-8").read()
        points = read_json(history)
        check("Ctrl-C on the launcher without a display ends it with exit status 0", code == 0, (code, tail(log_path)))
        check("Ctrl-C on the launcher saves the history whole",
              ", " not in text and isinstance(points, list)
              and [{k: p.get(k) for k in seeded[0]} for p in points[:len(seeded)]] == seeded, text[:200])
        left = [pid for pid in helpers if wait_until(lambda: not any(running(pid, n) for n in ("Xvfb", "dbus-daemon")),
                                                     timeout=HANG_LIMIT) is False]
        check("the launcher's virtual display and bus end with it", helpers and not left, (helpers, left))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        shutil.rmtree(here, ignore_errors=True)


def marked(mark):
    """The processes whose environment holds the run's marker, with their names: all that
    the run started, however far down, and whatever they started in turn."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:  # gone meanwhile, or another user's
            continue
        if stat[stat.rindex(")") + 2] != "Z":  # ended, its parent yet to collect it
            found[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
    return found


def stray_in_home(home):
    """What the run left in the home folder outside the program's own folders (Mesa's
    shader cache is the GL driver's)."""
    kept = {os.path.join(home, ".local", "share", APP_ID), os.path.join(home, ".cache", APP_ID),
            os.path.join(home, ".cache", "mesa_shader_cache")}
    stray = []
    for root, dirs, files in os.walk(home):
        dirs[:] = [name for name in dirs if os.path.join(root, name) not in kept]
        stray += [os.path.join(root, name) for name in files]
    return stray


# What a server's shell has not: the launcher starts a display and a bus, and the data
# and cache folders are the home folder's.
LAUNCHER_UNSET = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                  "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME")

# How the launcher is ended, and the exit status it ends with.
LAUNCHER_ENDS = (
    ("closing the terminal (SIGHUP to its group)", lambda pid: os.killpg(pid, signal.SIGHUP), 0),
    ("SIGTERM to the launcher", lambda pid: os.kill(pid, signal.SIGTERM), 0),
    ("kill -9 of the launcher", lambda pid: os.kill(pid, signal.SIGKILL), -signal.SIGKILL),
)


def launcher_ends():
    """However scripts/run.sh is ended without a display, the program ends first, its history
    saved, and then its virtual display and bus: nothing of the run is left running, and
    nothing is written into the home folder but the program's own files. As on a server,
    there is no XDG_RUNTIME_DIR, so the desktop's helpers would fall back to ~/.cache."""
    root = os.path.dirname(TESTS)
    runs = []
    try:
        for way, end, status in LAUNCHER_ENDS:
            here = tempfile.mkdtemp(prefix="velmora-launcher-")
            home = os.path.join(here, "home")
            env = {k: v for k, v in os.environ.items() if k not in LAUNCHER_UNSET}
            env.update({"HOME": home, "VELMORA_E2E_RUN": here,
                        "VELMORA_SYSFS_ROOT": os.path.join(FIXTURES, "sysfs", "laptop-discharging")})
            mark = f"VELMORA_E2E_RUN={here}".encode()
            history = os.path.join(home, ".local", "share", APP_ID, "history.json")
            os.makedirs(os.path.dirname(history))
            # Written with blanks after the separators: a compact file afterwards is the program's own save.
            seeded = seed_history_at(history)
            log_path = os.path.join(here, "run.log")
            with open(log_path, "w") as log:
                # A terminal's foreground group of its own, as the shell gives `make run`.
                proc = subprocess.Popen(["env", "--default-signal=HUP,INT,TERM", os.path.join(root, "scripts", "run.sh")],
                                        env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            runs.append(dict(way=way, end=end, status=status, here=here, home=home, mark=mark, history=history,
                             seeded=seeded, log=log_path, proc=proc))

        def up(run):
            if run["proc"].poll() is not None:
                return True
            program = [pid for pid in children(run["proc"].pid) if running(pid, "velmora")]
            return program and catches(program[0], signal.SIGTERM) and "sistema detectado" in tail(run["log"])

        for run in runs:
            wait_until(lambda: up(run))
            # The web view's processes too: the run is fully up.
            run["started"] = wait_until(lambda: {"Xvfb", "dbus-daemon", "velmora", "WebKitWebProces"}
                                        <= set(marked(run["mark"]).values()) and marked(run["mark"]))
        for run in runs:
            run["end"](run["proc"].pid)
        for run in runs:
            code = ended(run["proc"])
            # After a kill -9 the launcher's keeper ends the run: the program's save is
            # there once the program is gone.
            left = wait_until(lambda: not marked(run["mark"])) is True or marked(run["mark"])
            text = open(run["history"], encoding="utf-8").read()
            points = read_json(run["history"])
            seeded = run["seeded"]
            check(f"{run['way']}: the launcher ends with {run['status']}", code == run["status"], (code, tail(run["log"])))
            check(f"{run['way']}: the program saves the history",
                  ", " not in text and isinstance(points, list)
                  and [{k: p.get(k) for k in seeded[0]} for p in points[:len(seeded)]] == seeded, text[:200])
            check(f"{run['way']}: nothing of the run is left running", run["started"] and left is True,
                  (run["started"], left))
            stray = stray_in_home(run["home"])
            check(f"{run['way']}: nothing is written into the home folder but the program's own files", not stray, stray)
    finally:
        for run in runs:
            if run["proc"].poll() is None:
                os.killpg(run["proc"].pid, signal.SIGKILL)
                run["proc"].wait()
            for pid in marked(run["mark"]):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(run["here"], ignore_errors=True)


def launcher_built():
    """scripts/run.sh starts build/velmora, the tree `make run` builds."""
    if os.path.exists(os.path.join(os.path.dirname(TESTS), "build", "velmora")):
        return True
    print("note: no build/velmora, so the launcher of `make run` is not run")
    return False


def launcher():
    if launcher_built():
        launcher_shows_window()
        launcher_ctrl_c()


def helpers(pid, name):
    """The program's WebKit helpers of one kind (WebKitWebProcess, WebKitNetworkProcess)."""
    return [child for child in children(pid) if running(child, name)]


ENDED = 'the web process of window "main" ended (it crashed or was killed)'


def page_back(wd, proc, log_path, ended, ends, percent):
    """After the web process `ended`, the `ends`-th end the test caused: a fresh one shows the
    page, which answers commands as at start. Returns what went wrong, or None."""
    fresh = wait_until(lambda: [pid for pid in helpers(proc.pid, "WebKitWebProcess") if pid != ended] or proc.poll() is not None)
    if not isinstance(fresh, list):
        return ("no fresh web process", proc.poll())
    # WebKit ended the driver's session with the page.
    wd.reconnect()
    if not wait_for_start(wd, proc, log_path, lambda: all(t in page_text(wd) for t in (f"{percent}%", "Descargando")),
                          web_process_ends=ends):
        return ("the page does not show the reading", page_text(wd)[:300])
    ok, info = wd.invoke("battery_info")
    if not ok or info["percent"] != percent:
        return ("battery_info", ok, info)
    if wd.script("return window.beforeTheEnd === true"):
        return "the page was kept, not loaded again"
    return None


def web_process_ends(app):
    """The web view's web process ends under the running program (SIGKILL, as the kernel's OOM
    killer sends): the page is loaded again in a fresh one, answers, and gets the program's
    events; an end soon after that waits a moment first. The network process that WebKit ends
    (it ends one that leaves a request unanswered for 6 s) takes nothing from the page."""
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        tree = os.path.join(desktop.tmp, "sysfs")
        shutil.copytree(os.path.join(FIXTURES, "sysfs", "laptop-discharging"), tree, symlinks=True)
        log_path = os.path.join(desktop.tmp, "velmora.log")
        log = open(log_path, "w")
        proc, wd = start_driven(desktop, [app], stand_ins.env(tree), log)
        try:
            loaded = wait_for_start(wd, proc, log_path, lambda: all(t in page_text(wd) for t in ("57%", "Descargando")))
            wd.script("window.beforeTheEnd = true;")
            first = helpers(proc.pid, "WebKitWebProcess")
            check("the page loads in the program's web process", loaded and len(first) == 1, (first, page_text(wd)[:200]))
            os.kill(first[0], signal.SIGKILL)
            fault = page_back(wd, proc, log_path, first[0], 1, 57)
            check("after a SIGKILL of its web process the page is loaded again in a fresh one and answers", not fault,
                  (fault, tail(log_path)))
            check("the end is logged once, with its reason", tail(log_path, 100_000).count(ENDED) == 1
                  and f"{ENDED}: loading the page again" in tail(log_path), tail(log_path))
            if fault:
                return
            write_sysfs(os.path.join(tree, "class", "power_supply", "BAT0", "capacity"), "56")
            check("the fresh page gets the program's next reading", wait_text(wd, "56%"), page_text(wd)[:300])

            # A second end right after the restart: the page is loaded again after a wait.
            wd.script("window.beforeTheEnd = true;")
            second = helpers(proc.pid, "WebKitWebProcess")
            os.kill(second[0], signal.SIGKILL)
            fault = page_back(wd, proc, log_path, second[0], 2, 56)
            check("an end soon after a restart is logged with its wait, and the page comes back after it",
                  not fault and f"{ENDED} again soon after a restart: loading the page again in 1 s" in tail(log_path),
                  (fault, tail(log_path)))
            if fault:
                return

            # The network process ends: the page keeps its document and goes on answering.
            wd.script("window.beforeTheEnd = true;")
            network = helpers(proc.pid, "WebKitNetworkProcess")
            os.kill(network[0], signal.SIGKILL)
            # WebKit ended the driver's session with it.
            wd.reconnect()
            ok, info = wd.invoke("battery_info")
            kept = wd.script("return window.beforeTheEnd === true")
            check("after a SIGKILL of the network process the page keeps its document and answers",
                  ok and info["percent"] == 56 and kept and tail(log_path, 100_000).count(ENDED) == 2, (ok, info, kept, tail(log_path)))
            # WebKit starts the next network process when it is needed, as the page's storage needs it.
            stored = wd.script("localStorage.setItem('velmora-probe', 'sí'); return localStorage.getItem('velmora-probe');")
            check("the page's storage works on, in a new network process", stored == "sí" and wait_until(
                lambda: [pid for pid in helpers(proc.pid, "WebKitNetworkProcess") if pid != network[0]]),
                (stored, helpers(proc.pid, "WebKitNetworkProcess")))

            # A fresh web process asks the network process for a connection as it starts; one that
            # hangs is replaced by WebKit after 6 s, which ends the driver's session once more.
            network = helpers(proc.pid, "WebKitNetworkProcess")
            third = helpers(proc.pid, "WebKitWebProcess")
            if not network:
                return
            # Marked first: the page may wait on the hung network process too.
            wd.script("window.beforeTheEnd = true;")
            os.kill(network[0], signal.SIGSTOP)
            try:
                os.kill(third[0], signal.SIGKILL)
                fault = page_back(wd, proc, log_path, third[0], 3, 56)
            finally:
                try:
                    os.kill(network[0], signal.SIGCONT)
                except ProcessLookupError:  # ended by WebKit, as it should be
                    pass
            check("a web process that starts while the network process hangs shows the page once WebKit replaced it",
                  not fault and network[0] not in helpers(proc.pid, "WebKitNetworkProcess"), (fault, tail(log_path)))
        finally:
            wd.close()
            log.close()


def held_signals(pid):
    """The signals sent to the process and held for it (ShdPnd in /proc), as a bit mask."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("ShdPnd:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def terminal_closes_under_nohup(app):
    """Started as `nohup` leaves a program (SIGHUP ignored, in the terminal's job), the terminal
    closes: a SIGHUP to the whole process group. The program goes on, and so do WebKit's web and
    network processes, which hold the signal unanswered: the page keeps its document and the
    window works. A SIGTERM to the group later (a logout) ends the program, and its helpers
    with it."""
    with Desktop() as desktop:
        stand_ins = StandIns(desktop)
        log_path = os.path.join(desktop.tmp, "velmora.log")
        log = open(log_path, "w")
        # A process group of its own, as the shell gives a job.
        proc, wd = start_driven(desktop, ["nohup", app], stand_ins.env(os.path.join(FIXTURES, "sysfs", "laptop-discharging")),
                                log, start_new_session=True)
        try:
            loaded = wait_for_start(wd, proc, log_path, lambda: all(t in page_text(wd) for t in ("57%", "Descargando")))
            wd.script("window.beforeTheEnd = true;")
            before = helpers(proc.pid, "WebKitWebProcess") + helpers(proc.pid, "WebKitNetworkProcess")
            check("under nohup the page loads, with a web and a network process", loaded and len(before) == 2, before)
            os.killpg(proc.pid, signal.SIGHUP)
            held = wait_until(lambda: all(held_signals(pid) >> (signal.SIGHUP - 1) & 1 for pid in before))
            check("the terminal's SIGHUP reaches WebKit's helpers, which hold it, and the program goes on",
                  held and proc.poll() is None and sorted(before) == sorted(children(proc.pid)),
                  ([hex(held_signals(pid)) for pid in before], children(proc.pid), proc.poll()))
            ok, info = wd.invoke("battery_info")
            kept = wd.script("return window.beforeTheEnd === true")
            check("after the terminal closed the page keeps its document and answers", ok and info["percent"] == 57 and kept,
                  (ok, info, kept, tail(log_path)))
            open_tab(wd, "Historial")
            check("after the terminal closed a click works", wait_text(wd, "Carga a lo largo del tiempo"), page_text(wd)[:300])

            os.killpg(proc.pid, signal.SIGTERM)
            code = ended(proc)
            left = wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in before))
            check("a SIGTERM to the group ends the program with exit code 0, and WebKit's helpers with it",
                  code == 0 and left, (code, [pid for pid in before if os.path.exists(f"/proc/{pid}")], tail(log_path)))
        finally:
            wd.close()
            log.close()


# The runs by group, each group a CTest entry of its own so that they run side by side.
GROUPS = {
    "window": lambda app, fakes: (lenovo_window(app, fakes), tray_and_exit(app, fakes)),
    "session": lambda app, fakes: (session_ends(app, fakes), no_tray_host(app)),
    "launcher": lambda app, fakes: launcher(),
    "display": lambda app, fakes: display_lost(app, fakes),
    "gnome": lambda app, fakes: (compositor_goes(app, fakes), gnome_without_tray(app)),
    "launcher_ends": lambda app, fakes: launcher_built() and launcher_ends(),
    "tray_gone": lambda app, fakes: (tray_goes_on_the_bus(app, fakes), tray_goes_from_x(app, fakes),
                                     tray_goes_in_two_steps(app, fakes)),
    "web_process": lambda app, fakes: (web_process_ends(app), terminal_closes_under_nohup(app)),
    "sway": lambda app, fakes: desktops.on_sway(app, fakes),
    "late_tray": lambda app, fakes: desktops.late_tray_at_login(app, fakes),
    "tray_later": lambda app, fakes: desktops.tray_much_later(app, fakes),
    "cannot_minimize": lambda app, fakes: desktops.cannot_minimize(app, fakes),
    "plasma": lambda app, fakes: plasma_tray_goes(app, fakes),
}


def main():
    """run_program_e2e.py PROGRAM DESKTOP_FAKES [GROUP...]: every group when none is named."""
    app = os.path.abspath(sys.argv[1])
    fakes_binary = os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or list(GROUPS)
    unknown = [name for name in names if name not in GROUPS]
    if unknown:
        print(f"no such group: {' '.join(unknown)}; there are: {' '.join(GROUPS)}")
        return 2
    started = time.time()
    for name in names:
        GROUPS[name](app, fakes_binary)
    passed = sum(results)
    failed = len(results) - passed
    print(f"{passed} passed, {failed} failed in {time.time() - started:.1f} s")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
