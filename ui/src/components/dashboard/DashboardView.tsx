import { Clock, Thermometer, Zap } from "lucide-react";
import { useLayoutTween } from "../../hooks/use-layout-tween";
import { cn } from "../../lib/cn";
import { DASH, chargeColor, formatMinutes, formatWatts, isCharging } from "../../lib/format";
import type { BatteryHealth, BatteryInfo, VendorInfo } from "../../lib/types";
import { BatteryRing } from "./BatteryRing";
import { ChargeLimitCard } from "./ChargeLimitCard";
import { HealthCard } from "./HealthCard";
import { StatTile } from "./StatTile";
import { StateChip } from "./StateChip";
import { TechDataCard } from "./TechDataCard";

export interface DashboardViewProps {
  info: BatteryInfo | null;
  health: BatteryHealth | null;
  vendor: VendorInfo | null;
  onLimitChange: () => void | Promise<void>;
}

function statusLine(info: BatteryInfo | null): string {
  switch (info?.state) {
    case "charging":
      return `Cargando · ${formatMinutes(info.timeToFullMinutes)} hasta el máximo`;
    case "discharging":
      return `Descargando · ${formatMinutes(info.timeRemainingMinutes)} restantes`;
    case "full":
      return "Batería llena";
    case "idle":
      return "Inactiva (enchufada)";
    default:
      return "Estado desconocido";
  }
}

export function DashboardView({ info, health, vendor, onLimitChange }: DashboardViewProps) {
  const percent = info?.percent ?? 0;
  const state = info?.state ?? "unknown";
  const charging = isCharging(state);
  const minutes = state === "charging" ? info?.timeToFullMinutes : info?.timeRemainingMinutes;
  const temp = info?.temperatureC;
  const hero = useLayoutTween<HTMLDivElement>();

  return (
    <div className="grid grid-cols-1 gap-5 lg:grid-cols-3">
      <div ref={hero} className="card flex min-h-[260px] items-center gap-8 lg:col-span-2">
        <BatteryRing percent={percent} state={state} size={200} />
        <div className="flex min-w-0 flex-1 flex-col">
          <div>
            <StateChip state={state} onAc={info?.onAc ?? false} />
          </div>
          <div
            data-testid="hero-percent"
            className={cn("mt-2 text-4xl font-bold tabular-nums", chargeColor(percent, charging))}
          >
            {info ? `${Math.round(info.percent)}%` : DASH}
          </div>
          <div className="text-sm text-text-muted">{statusLine(info)}</div>
          <div className="mt-4 grid grid-cols-3 gap-3">
            <StatTile icon={Zap} label="Potencia" value={info ? formatWatts(info.powerWatts) : DASH} />
            <StatTile icon={Clock} label="Tiempo" value={formatMinutes(minutes)} />
            <StatTile
              icon={Thermometer}
              label="Temp."
              value={typeof temp === "number" && Number.isFinite(temp) ? `${Math.round(temp)} °C` : DASH}
            />
          </div>
        </div>
      </div>
      <HealthCard health={health} />
      <ChargeLimitCard vendor={vendor} onChange={onLimitChange} />
      <TechDataCard chemistry={info?.chemistry} voltage={info?.voltage} health={health} />
    </div>
  );
}
