import { memo } from "react";
import { Battery, RefreshCw } from "lucide-react";
import { cn } from "../../lib/cn";
import { vendorChip } from "./vendor-chip";

export interface AppHeaderProps {
  vendor: string;
  manufacturer: string;
  model: string;
  onRefresh: () => void;
  refreshing: boolean;
}

function AppHeaderBody({ vendor, manufacturer, model, onRefresh, refreshing }: AppHeaderProps) {
  const chip = vendorChip(vendor);
  return (
    <header className="drag-region flex items-center justify-between border-b border-border bg-bg-raised/80 px-5 py-3 backdrop-blur-[8px]">
      <div className="flex items-center gap-3">
        <div className="flex size-8 items-center justify-center rounded-lg bg-linear-to-br from-accent to-[#0891b2]">
          <Battery className="size-4 text-bg" aria-hidden />
        </div>
        <div className="leading-tight">
          <div className="text-sm font-semibold text-text">Velmora</div>
          <div className="text-xs text-text-muted">
            <a
              href="https://velmora.dev"
              target="_blank"
              rel="noreferrer"
              className="no-drag hover:underline"
            >
              velmora.dev
            </a>
            {manufacturer === "" ? (
              " · Detectando…"
            ) : (
              <>
                {` · ${manufacturer}`}
                {model !== "" && ` · ${model}`}
              </>
            )}
          </div>
        </div>
      </div>
      <div className="no-drag flex items-center gap-2">
        <span className={cn("chip border", chip.className)}>{chip.word}</span>
        <button
          type="button"
          className="btn-ghost"
          title="Actualizar"
          aria-label="Actualizar"
          onClick={onRefresh}
        >
          <RefreshCw className={cn("size-4", refreshing && "animate-spin")} aria-hidden />
        </button>
      </div>
    </header>
  );
}

export const AppHeader = memo(AppHeaderBody);
