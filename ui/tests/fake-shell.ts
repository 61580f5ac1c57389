// A stand-in for the object the desktop shell injects into the page.
import type { ShellEvent } from "../src/lib/ipc";
import type { AppSettings, BatteryHealth, BatteryInfo, VendorInfo } from "../src/lib/types";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function installFakeShell() {
  const calls: Call[] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<number, { event: string; handler: (e: ShellEvent) => void }>();
  let nextId = 1;

  window.__SHELL_IPC__ = Object.freeze({
    invoke(cmd: string, args: object): Promise<unknown> {
      const a = args as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const h = handlers.get(cmd);
      if (!h) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(h(a));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    async listen(event: string, handler: (e: ShellEvent) => void): Promise<number> {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async unlisten(_event: string, id: number): Promise<void> {
      listeners.delete(id);
    },
  });

  return {
    calls,
    callsOf: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    on(cmd: string, h: Handler) {
      handlers.set(cmd, h);
    },
    answer(cmd: string, value: unknown) {
      handlers.set(cmd, () => value);
    },
    fail(cmd: string, text: string) {
      handlers.set(cmd, () => Promise.reject(text));
    },
    emit(event: string, payload: unknown) {
      for (const [id, l] of [...listeners]) if (l.event === event) l.handler({ event, id, payload });
    },
    listenerCount: (event: string) => [...listeners.values()].filter((l) => l.event === event).length,
  };
}

export type FakeShell = ReturnType<typeof installFakeShell>;

export const INFO: BatteryInfo = {
  percent: 72.4,
  state: "discharging",
  timeRemainingMinutes: 185,
  timeToFullMinutes: null,
  powerWatts: -9.84,
  voltage: 11.55,
  chemistry: "LiP",
  onAc: false,
  temperatureC: 36.6,
};

export const HEALTH: BatteryHealth = {
  designCapacityMwh: 57000,
  fullChargeCapacityMwh: 51870,
  healthPercent: 91,
  cycleCount: 132,
  manufacturer: "Sunwoda",
  deviceName: "L20M4PC1",
  serialNumber: "1234",
  manufactureDate: null,
};

export const VENDOR: VendorInfo = {
  vendor: "lenovo",
  manufacturer: "LENOVO",
  model: "82JW",
  chargeLimitSupported: true,
  supportedLimits: [60, 80, 100],
  currentLimit: 80,
};

export const SETTINGS: AppSettings = {
  chargeLimit: 80,
  startWithWindows: false,
  notifyLowBattery: true,
  lowBatteryThreshold: 20,
  notifyFullCharge: true,
  notifyHighTemp: false,
  highTempThreshold: 45,
  theme: "dark",
  language: "es",
  startMinimized: false,
  minimizeToTray: true,
  autoSwitchPowerPlan: false,
  powerPlanOnAc: null,
  powerPlanOnBattery: null,
};
