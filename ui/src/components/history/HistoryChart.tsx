import { useEffect, useRef } from "react";
import uPlot from "uplot";
import { chartData, chartOptions } from "./chart-options";
import type { ChartRow } from "./chart-rows";

export function HistoryChart({ rows }: { rows: ChartRow[] }) {
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const plot = new uPlot(chartOptions(rows, el.clientWidth, el.clientHeight), chartData(rows), el);
    const resize = new ResizeObserver(() => {
      if (el.clientWidth > 0 && el.clientHeight > 0) plot.setSize({ width: el.clientWidth, height: el.clientHeight });
    });
    resize.observe(el);
    return () => {
      resize.disconnect();
      plot.destroy();
    };
  }, [rows]);

  return <div ref={area} data-testid="history-chart" className="h-full w-full overflow-hidden" />;
}
