import { memo } from "react";
import { m } from "motion/react";
import { chargeColor, isCharging } from "../../lib/format";
import { cn } from "../../lib/cn";

const STROKE = 14;

export interface BatteryRingProps {
  percent: number;
  state: string;
  size?: number;
}

function BatteryRingBody({ percent, state, size = 200 }: BatteryRingProps) {
  const r = (size - STROKE) / 2;
  const c = 2 * Math.PI * r;
  const p = Math.min(100, Math.max(0, percent));
  const charging = isCharging(state);
  const color = chargeColor(p, charging);
  const shown = Math.round(p);

  return (
    <div
      role="img"
      aria-label={`Batería ${shown} por ciento`}
      className="relative shrink-0"
      style={{ width: size, height: size }}
    >
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} className="-rotate-90">
        <circle
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          strokeWidth={STROKE}
          className="stroke-border"
        />
        <m.circle
          data-testid="ring-arc"
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          stroke="currentColor"
          strokeWidth={STROKE}
          strokeLinecap="round"
          strokeDasharray={c}
          initial={{ strokeDashoffset: c }}
          animate={{ strokeDashoffset: c * (1 - p / 100) }}
          transition={{ type: "spring", stiffness: 90, damping: 20 }}
          className={cn("transition-colors duration-150", color)}
        />
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">
        <div className={cn("font-bold tabular-nums transition-colors duration-150", color)}>
          <span className="text-5xl">{shown}</span>
          <span className="text-2xl">%</span>
        </div>
        {charging && <div className="animate-pulse-soft text-xs text-text-muted">⚡ cargando</div>}
      </div>
    </div>
  );
}

export const BatteryRing = memo(BatteryRingBody);
