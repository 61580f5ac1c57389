// Development stand-in for the desktop shell's page interface, so the interface
// can be looked at in an ordinary browser. Query parameters:
//   tab=Historial|Informe|Ajustes   open that tab after start
//   click=<button text>             then click that button (may repeat)
//   elevated=0                      answer is_elevated with false
//   fail=<command>                  reject that command with a sample text
//   failagain=<command>             answer that command once, then reject it
//   vendor=lenovo|asus|generic      which machine to play
import type { AppSettings, BatteryHealth, BatteryInfo, HistoryPoint, PowerPlan, VendorInfo } from "../src/lib/types";

const params = new URLSearchParams(location.search);
const vendorKind = params.get("vendor") ?? "lenovo";

const info: BatteryInfo = {
  percent: 76,
  state: "charging",
  timeRemainingMinutes: null,
  timeToFullMinutes: 48,
  powerWatts: 23.6,
  voltage: 15.44,
  chemistry: "LiP",
  onAc: true,
  temperatureC: 34.2,
};

const health: BatteryHealth = {
  designCapacityMwh: 60000,
  fullChargeCapacityMwh: 54720,
  healthPercent: 91.2,
  cycleCount: 214,
  manufacturer: "Sunwoda",
  deviceName: "L20M4PC1",
  serialNumber: "SN-0000-1111-2222-3333-4444",
  manufactureDate: null,
};

let vendor: VendorInfo =
  vendorKind === "generic"
    ? { vendor: "generic", manufacturer: "Dell Inc.", model: "XPS 13 9310", chargeLimitSupported: false, supportedLimits: [], currentLimit: null }
    : vendorKind === "asus"
      ? { vendor: "asus", manufacturer: "ASUSTeK COMPUTER INC.", model: "UX425EA", chargeLimitSupported: true, supportedLimits: [60, 80, 100], currentLimit: 80 }
      : { vendor: "lenovo", manufacturer: "LENOVO", model: "82JW", chargeLimitSupported: true, supportedLimits: [60, 80, 100], currentLimit: 80 };

let settings: AppSettings = {
  chargeLimit: 80,
  startWithWindows: false,
  notifyLowBattery: true,
  lowBatteryThreshold: 20,
  notifyFullCharge: true,
  notifyHighTemp: true,
  highTempThreshold: 45,
  theme: "dark",
  language: "es",
  startMinimized: false,
  minimizeToTray: true,
  autoSwitchPowerPlan: true,
  powerPlanOnAc: "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c",
  powerPlanOnBattery: "a1841308-3541-4fab-bc81-f71556f20b4a",
};

const plans: PowerPlan[] = [
  { guid: "381b4222-f694-41f0-9685-ff5bb260df2e", name: "Equilibrado", active: true },
  { guid: "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", name: "Alto rendimiento", active: false },
  { guid: "a1841308-3541-4fab-bc81-f71556f20b4a", name: "Economizador", active: false },
];

// One point a minute: a discharge and a charge, over the last seven days.
function history(rangeHours: number): HistoryPoint[] {
  const now = Date.now();
  const points: HistoryPoint[] = [];
  const count = Math.min(10080, rangeHours * 60);
  for (let i = count - 1; i >= 0; i--) {
    const t = now - i * 60_000;
    const phase = (t / 60_000) % 360;
    const charging = phase >= 240;
    const percent = charging ? 20 + ((phase - 240) / 120) * 70 : 90 - (phase / 240) * 70;
    points.push({
      timestamp: t,
      percent: Math.round(percent * 10) / 10,
      state: charging ? "charging" : "discharging",
      powerWatts: charging ? 25 : -9,
    });
  }
  return points;
}

const SAMPLE_ERRORS: Record<string, string> = {
  set_charge_limit: "Comando del sistema fallido: Access denied (0x80070005)",
  generate_report: "Comando del sistema fallido: powercfg no encontrado",
  battery_info: "WMI: HRESULT Call failed with: 0x80041010",
  save_settings: "IO: Permission denied (os error 13)",
};

const listeners = new Map<number, { event: string; handler: (e: { event: string; id: number; payload: unknown }) => void }>();
let nextId = 1;

function emit(event: string, payload: unknown) {
  for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

const answered = new Set<string>();

async function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const failAgain = params.get("failagain") === cmd && answered.has(cmd);
  answered.add(cmd);
  if (params.get("fail") === cmd || failAgain) {
    await wait(300);
    throw SAMPLE_ERRORS[cmd] ?? `Fallo simulado de ${cmd}`;
  }
  switch (cmd) {
    case "battery_info":
      return info;
    case "battery_health":
      return health;
    case "vendor_info":
      return vendor;
    case "history":
      return history(args.rangeHours as number);
    case "is_elevated":
      return params.get("elevated") !== "0";
    case "set_charge_limit":
      await wait(1200);
      vendor = { ...vendor, currentLimit: args.limit as number };
      settings = { ...settings, chargeLimit: args.limit as number };
      emit("vendor://update", null);
      return null;
    case "get_charge_limit":
      return vendor.currentLimit;
    case "power_plans":
      return plans;
    case "get_settings":
      return settings;
    case "save_settings":
      settings = args.settings as AppSettings;
      return null;
    case "generate_report":
      await wait(800);
      return {
        generatedAt: new Date().toISOString(),
        htmlPath: "/tmp/battery-report.html",
        cycleCount: 214,
        designCapacityMwh: 60000,
        fullChargeCapacityMwh: 54720,
        recentUsage: [],
      };
    case "open_report_html":
    case "show_window":
    case "hide_window":
    case "quit_app":
    case "relaunch_as_admin":
      return null;
    default:
      throw `Comando ${cmd} no encontrado`;
  }
}

window.__SHELL_IPC__ = Object.freeze({
  invoke: (cmd: string, args: object) => answer(cmd, args as Record<string, unknown>),
  listen: async (event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) => {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return id;
  },
  unlisten: async (_event: string, id: number) => {
    listeners.delete(id);
  },
});

// Clicks, in order, the buttons named by tab= and then by each click=.
const clicks = [params.get("tab"), ...params.getAll("click")].filter((t): t is string => t !== null);
function clickNext(i: number) {
  if (i >= clicks.length) return;
  const button = [...document.querySelectorAll("button")].find((b) => b.textContent === clicks[i]);
  if (button instanceof HTMLButtonElement) {
    button.click();
    setTimeout(() => clickNext(i + 1), 500);
  } else setTimeout(() => clickNext(i), 50);
}
setTimeout(() => clickNext(0), 100);
