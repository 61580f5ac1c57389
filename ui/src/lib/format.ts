// Numbers use a point and no grouping, whatever the locale; absent values read "--".
export const DASH = "--";

function finite(v: number | null | undefined): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

export function formatMinutes(m: number | null | undefined): string {
  if (!finite(m) || m < 0) return DASH;
  const h = Math.floor(m / 60);
  const r = Math.round(m % 60);
  if (h === 0) return `${r} min`;
  return `${h}h ${String(r).padStart(2, "0")}m`;
}

export function formatWatts(w: number | null | undefined): string {
  if (!finite(w)) return DASH;
  return `${w > 0 ? "+" : ""}${w.toFixed(1)} W`;
}

export function formatEnergy(e: number | null | undefined): string {
  if (!finite(e)) return DASH;
  if (e >= 1000) return `${(e / 1000).toFixed(2)} Wh`;
  return `${Math.round(e)} mWh`;
}

export function chargeColor(percent: number, charging: boolean): string {
  if (charging) return "text-success";
  if (percent <= 15) return "text-danger";
  if (percent <= 30) return "text-warning";
  return "text-accent";
}

export function healthColor(percent: number): string {
  if (percent >= 85) return "text-success";
  if (percent >= 65) return "text-accent";
  if (percent >= 45) return "text-warning";
  return "text-danger";
}

export function isCharging(state: string): boolean {
  return state === "charging" || state === "full";
}
