import type uPlot from "uplot";
import type { ChartRow } from "./chart-rows";
import { tooltipPlugin } from "./tooltip-plugin";

const AXIS_TEXT = "#8b96a8";
const AXIS_LINE = "#1f2733";
const LINE = "#22d3ee";
const FONT = '11px "Segoe UI Variable", "Segoe UI", system-ui, sans-serif';

// Whole steps only: x is a row index, and only whole indices have a label.
const INDEX_STEPS = [1, 2, 3, 5, 10, 15, 20, 30, 50, 60, 100, 120, 200, 300, 500, 600, 1000, 1500, 2000, 3000, 5000];

export function xLabels(rows: readonly ChartRow[], splits: number[]): string[] {
  return splits.map((i) => (Number.isInteger(i) && rows[i] ? rows[i].time : ""));
}

export function yLabels(splits: number[]): string[] {
  return splits.map((v) => `${v}%`);
}

export function chartData(rows: readonly ChartRow[]): uPlot.AlignedData {
  return [rows.map((_, i) => i), rows.map((r) => r.percent)];
}

function areaFill(u: uPlot): CanvasGradient | string {
  const { top, height } = u.bbox;
  if (!Number.isFinite(top) || !Number.isFinite(height) || height <= 0) return "transparent";
  const g = u.ctx.createLinearGradient(0, top, 0, top + height);
  g.addColorStop(0, "rgba(34, 211, 238, 0.45)");
  g.addColorStop(1, "rgba(34, 211, 238, 0)");
  return g;
}

// `spline` is uPlot's own path builder, handed in by the chart that loaded uPlot.
export function chartOptions(
  rows: readonly ChartRow[],
  width: number,
  height: number,
  spline: () => uPlot.Series.PathBuilder,
): uPlot.Options {
  const axis = {
    stroke: AXIS_TEXT,
    font: FONT,
    ticks: { show: false },
    border: { show: true, stroke: AXIS_LINE, width: 1 },
  };
  return {
    width,
    height,
    legend: { show: false },
    cursor: { y: false, drag: { x: false, y: false } },
    select: { show: false, left: 0, top: 0, width: 0, height: 0 },
    scales: {
      x: { time: false },
      y: { range: [0, 100] },
    },
    axes: [
      {
        ...axis,
        grid: { show: false },
        incrs: INDEX_STEPS,
        space: 64,
        size: 28,
        gap: 8,
        values: (_u, splits) => xLabels(rows, splits),
      },
      {
        ...axis,
        grid: { show: true, stroke: AXIS_LINE, width: 1, dash: [3, 3] },
        splits: () => [0, 25, 50, 75, 100],
        values: (_u, splits) => yLabels(splits),
        size: 44,
      },
    ],
    series: [
      {},
      {
        label: "percent",
        stroke: LINE,
        width: 2,
        fill: areaFill,
        paths: spline(),
        points: { show: false },
      },
    ],
    plugins: [tooltipPlugin((i) => rows[i]?.time ?? "")],
  };
}
