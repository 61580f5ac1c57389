// Records as the program's commands and events carry them (JSON keys as sent).

export type ChargeState = "charging" | "discharging" | "full" | "idle" | "unknown";

export interface BatteryInfo {
  percent: number;
  state: ChargeState | string;
  timeRemainingMinutes: number | null;
  timeToFullMinutes: number | null;
  powerWatts: number;
  voltage: number;
  chemistry: string;
  onAc: boolean;
  temperatureC: number | null;
}

export interface BatteryHealth {
  designCapacityMwh: number;
  fullChargeCapacityMwh: number;
  healthPercent: number;
  cycleCount: number | null;
  manufacturer: string;
  deviceName: string;
  serialNumber: string;
  manufactureDate: null;
}

export type VendorKind = "lenovo" | "asus" | "generic";

export interface VendorInfo {
  vendor: VendorKind | string;
  manufacturer: string;
  model: string;
  chargeLimitSupported: boolean;
  supportedLimits: number[];
  currentLimit: number | null;
}

export interface HistoryPoint {
  timestamp: number;
  percent: number;
  state: ChargeState | string;
  powerWatts: number;
}

export interface PowerPlan {
  guid: string;
  name: string;
  active: boolean;
}

export interface UsageEntry {
  date: string;
  active: string;
  suspended: string;
}

export interface BatteryReport {
  generatedAt: string;
  htmlPath: string;
  cycleCount: number | null;
  designCapacityMwh: number;
  fullChargeCapacityMwh: number;
  recentUsage: UsageEntry[];
}

export interface AppSettings {
  chargeLimit: number | null;
  startWithWindows: boolean;
  notifyLowBattery: boolean;
  lowBatteryThreshold: number;
  notifyFullCharge: boolean;
  notifyHighTemp: boolean;
  highTempThreshold: number;
  theme: string;
  language: string;
  startMinimized: boolean;
  minimizeToTray: boolean;
  autoSwitchPowerPlan: boolean;
  powerPlanOnAc: string | null;
  powerPlanOnBattery: string | null;
}
