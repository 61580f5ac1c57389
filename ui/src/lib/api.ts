import { invoke, listen } from "./ipc";
import type {
  AppSettings,
  BatteryHealth,
  BatteryInfo,
  BatteryReport,
  HistoryPoint,
  PowerPlan,
  VendorInfo,
} from "./types";

export const api = {
  batteryInfo: () => invoke<BatteryInfo>("battery_info"),
  batteryHealth: () => invoke<BatteryHealth>("battery_health"),
  vendorInfo: () => invoke<VendorInfo>("vendor_info"),
  history: (rangeHours: number) => invoke<HistoryPoint[]>("history", { rangeHours }),
  setChargeLimit: (limit: number) => invoke<null>("set_charge_limit", { limit }),
  getChargeLimit: () => invoke<number | null>("get_charge_limit"),
  generateReport: () => invoke<BatteryReport>("generate_report"),
  powerPlans: () => invoke<PowerPlan[]>("power_plans"),
  setActivePowerPlan: (guid: string) => invoke<null>("set_active_power_plan", { guid }),
  getSettings: () => invoke<AppSettings>("get_settings"),
  saveSettings: (settings: AppSettings) => invoke<null>("save_settings", { settings }),
  openReportHtml: (path: string) => invoke<null>("open_report_html", { path }),
  showWindow: () => invoke<null>("show_window"),
  hideWindow: () => invoke<null>("hide_window"),
  quitApp: () => invoke<null>("quit_app"),
  isElevated: () => invoke<boolean>("is_elevated"),
  relaunchAsAdmin: () => invoke<null>("relaunch_as_admin"),
};

export function onBatteryUpdate(handler: (info: BatteryInfo) => void): Promise<() => void> {
  return listen<BatteryInfo>("battery://update", handler);
}

export function onVendorUpdate(handler: (payload: unknown) => void): Promise<() => void> {
  return listen<unknown>("vendor://update", handler);
}
