// Times the history chart with a full week of points (one every minute), the
// most the store keeps: building the rows, building and drawing the chart, and
// following the pointer. Each figure is the median of several runs.
import "uplot/dist/uPlot.min.css";
import uPlot from "uplot";
import { chartData, chartOptions } from "../src/components/history/chart-options";
import { toChartRows } from "../src/components/history/chart-rows";
import type { HistoryPoint } from "../src/lib/types";

const POINTS = 10080;
const RUNS = 7;
const MOVES = 200;

const now = Date.now();
const points: HistoryPoint[] = Array.from({ length: POINTS }, (_, i) => ({
  timestamp: now - (POINTS - i) * 60_000,
  percent: 50 + 40 * Math.sin(i / 90),
  state: "discharging",
  powerWatts: -8,
}));
const el = document.getElementById("area")!;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const nextFrame = () => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now())));

async function run() {
  const rowsMs: number[] = [];
  const drawMs: number[] = [];
  const frameMs: number[] = [];
  let plot: uPlot | null = null;
  for (let i = 0; i < RUNS; i++) {
    plot?.destroy();
    await nextFrame();
    const t0 = performance.now();
    const rows = toChartRows(points);
    const t1 = performance.now();
    plot = new uPlot(chartOptions(rows, el.clientWidth, el.clientHeight, uPlot.paths.spline!), chartData(rows), el);
    plot.redraw(false, true);
    const t2 = performance.now();
    const t3 = await nextFrame();
    rowsMs.push(t1 - t0);
    drawMs.push(t2 - t1);
    frameMs.push(t3 - t0);
  }
  const cursor: number[] = [];
  for (let i = 0; i < MOVES; i++) {
    const s = performance.now();
    plot!.setCursor({ left: (i / MOVES) * plot!.over.clientWidth, top: 100 });
    cursor.push(performance.now() - s);
  }
  (window as unknown as { benchResult: unknown }).benchResult = {
    points: POINTS,
    runs: RUNS,
    rowsMs: +median(rowsMs).toFixed(2),
    buildAndDrawMs: +median(drawMs).toFixed(2),
    answerToFrameMs: +median(frameMs).toFixed(2),
    cursorMedianMs: +median(cursor).toFixed(3),
    cursorMaxMs: +Math.max(...cursor).toFixed(3),
  };
}

// Started once the page has loaded and painted, so only the chart is timed.
setTimeout(() => void run(), 500);
