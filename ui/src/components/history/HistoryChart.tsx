import { useEffect, useRef } from "react";
import type uPlot from "uplot";
import { chartData, chartOptions } from "./chart-options";
import type { ChartRow } from "./chart-rows";

// uPlot is set up the first time a chart is drawn, not while the page starts: its
// module does work of its own on loading. The build keeps it in the one script.
function loadUPlot(): Promise<typeof uPlot> {
  return import("uplot").then((module) => module.default);
}

export function HistoryChart({ rows }: { rows: ChartRow[] }) {
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    let gone = false;
    let plot: uPlot | null = null;
    const resize = new ResizeObserver(() => {
      if (plot && el.clientWidth > 0 && el.clientHeight > 0) plot.setSize({ width: el.clientWidth, height: el.clientHeight });
    });
    loadUPlot().then((UPlot) => {
      if (gone) return;
      plot = new UPlot(chartOptions(rows, el.clientWidth, el.clientHeight, UPlot.paths.spline!), chartData(rows), el);
      resize.observe(el);
    });
    return () => {
      gone = true;
      resize.disconnect();
      plot?.destroy();
    };
  }, [rows]);

  return <div ref={area} data-testid="history-chart" className="h-full w-full overflow-hidden" />;
}
