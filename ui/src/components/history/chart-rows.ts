import type { HistoryPoint } from "../../lib/types";

export interface ChartRow extends HistoryPoint {
  time: string;
}

const two = (n: number) => (n < 10 ? `0${n}` : String(n));

// The local time of day as "es-ES" writes it with two-digit hour and minute
// ("07:03"); written by hand because Intl takes tens of milliseconds for a
// week of points.
export function timeOfDay(timestamp: number): string {
  const d = new Date(timestamp);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function toChartRows(points: HistoryPoint[]): ChartRow[] {
  return points.map((p) => ({ ...p, time: timeOfDay(p.timestamp) }));
}
