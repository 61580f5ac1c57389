import { useEffect, useState } from "react";
import { ChartColumn } from "lucide-react";
import { api } from "../../lib/api";
import { cn } from "../../lib/cn";
import { HISTORY_RANGES } from "./history-ranges";
import { toChartRows, type ChartRow } from "./chart-rows";
import { HistoryChart } from "./HistoryChart";

export function HistoryView() {
  const [range, setRange] = useState(24);
  const [rows, setRows] = useState<ChartRow[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    // Answers for a range that is no longer chosen, or for a view that is gone, are dropped.
    let current = true;
    setLoading(true);
    api
      .history(range)
      .then(
        (points) => {
          if (current && Array.isArray(points)) setRows(toChartRows(points));
        },
        () => {},
      )
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [range]);

  return (
    <div className="card">
      <div className="flex items-center justify-between gap-3">
        <div className="flex items-center gap-2 text-sm font-semibold">
          <ChartColumn className="size-4 text-accent" aria-hidden />
          Carga a lo largo del tiempo
        </div>
        <div className="flex gap-1 rounded-lg border border-border bg-bg-raised p-1">
          {HISTORY_RANGES.map(({ label, hours }) => (
            <button
              key={hours}
              type="button"
              aria-pressed={hours === range}
              onClick={() => setRange(hours)}
              className={cn(
                "rounded-md px-3 py-1 text-xs font-medium transition-colors",
                hours === range ? "bg-accent text-bg" : "text-text-muted hover:text-text",
              )}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <div className="mt-4 h-72">
        {loading ? (
          <Centered>Cargando histórico...</Centered>
        ) : rows.length === 0 ? (
          <Centered>Aún no hay datos. El histórico se va construyendo mientras la app está en ejecución.</Centered>
        ) : (
          <HistoryChart rows={rows} />
        )}
      </div>
    </div>
  );
}

function Centered({ children }: { children: string }) {
  return <div className="flex h-full items-center justify-center text-center text-sm text-text-muted">{children}</div>;
}
