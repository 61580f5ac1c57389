import { memo } from "react";
import { Activity, Heart } from "lucide-react";
import { m } from "motion/react";
import { cn } from "../../lib/cn";
import { DASH, formatEnergy, healthColor } from "../../lib/format";
import type { BatteryHealth } from "../../lib/types";
import { healthLabel } from "./health-label";

function HealthCardBody({ health }: { health: BatteryHealth | null }) {
  const h = health?.healthPercent ?? 0;
  const color = healthColor(h);
  const fill = Math.min(100, Math.max(0, h));

  return (
    <div className="card flex flex-col gap-4">
      <div className="flex items-center justify-between gap-2">
        <div className="flex items-center gap-2 text-sm font-semibold">
          <Heart className="size-4 text-accent" aria-hidden />
          Salud de la batería
        </div>
        <span data-testid="health-chip" className={cn("chip border border-border bg-bg-raised", color)}>
          <Activity className="size-3" aria-hidden />
          {health ? healthLabel(h) : DASH}
        </span>
      </div>
      <div>
        <div data-testid="health-value" className={cn("text-4xl font-bold tabular-nums", color)}>
          {health ? `${Math.round(h)}%` : DASH}
        </div>
        <div className="text-xs text-text-muted">Capacidad actual frente a la de diseño</div>
      </div>
      <div>
        <div className="h-2 overflow-hidden rounded-full bg-bg-raised">
          <m.div
            data-testid="health-bar"
            className={cn("h-full rounded-full bg-current", color)}
            initial={{ width: "0%" }}
            animate={{ width: `${fill}%` }}
            transition={{ duration: 0.8, ease: "easeOut" }}
          />
        </div>
        <div className="mt-2 flex justify-between text-xs text-text-muted">
          <span>Actual: {formatEnergy(health?.fullChargeCapacityMwh)}</span>
          <span>Diseño: {formatEnergy(health?.designCapacityMwh)}</span>
        </div>
      </div>
      {health && health.cycleCount !== null && health.cycleCount !== undefined && (
        <div className="flex items-center justify-between border-t border-border pt-3">
          <span className="text-xs text-text-muted">Ciclos de carga</span>
          <span className="text-sm font-semibold tabular-nums">{health.cycleCount}</span>
        </div>
      )}
    </div>
  );
}

// A battery reading arrives every few seconds; this card does not depend on it.
export const HealthCard = memo(HealthCardBody);
