import type { HistoryPoint } from "../../lib/types";

export interface ChartRow extends HistoryPoint {
  time: string;
}

const TIME_OF_DAY = new Intl.DateTimeFormat("es-ES", { hour: "2-digit", minute: "2-digit" });

export function toChartRows(points: HistoryPoint[]): ChartRow[] {
  return points.map((p) => ({ ...p, time: TIME_OF_DAY.format(new Date(p.timestamp)) }));
}
