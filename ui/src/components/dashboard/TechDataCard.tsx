import { memo } from "react";
import { Heart } from "lucide-react";
import { cn } from "../../lib/cn";
import { DASH } from "../../lib/format";
import type { BatteryHealth } from "../../lib/types";

export interface TechRowProps {
  label: string;
  value: string;
  truncate?: boolean;
}

export function TechRow({ label, value, truncate = false }: TechRowProps) {
  return (
    <div className="flex items-center justify-between gap-3">
      <span className="shrink-0 text-text-muted">{label}</span>
      <span className={cn("font-medium text-text tabular-nums", truncate && "max-w-[160px] truncate")}>
        {value}
      </span>
    </div>
  );
}

function text(v: string | null | undefined): string {
  return v ? v : DASH;
}

function volts(v: number | null | undefined): string {
  return typeof v === "number" && Number.isFinite(v) && v !== 0 ? `${v.toFixed(2)} V` : DASH;
}

// Only the two values it shows are taken from the reading, so a new reading
// with the same chemistry and voltage leaves the card as it is.
export interface TechDataCardProps {
  chemistry: string | null | undefined;
  voltage: number | null | undefined;
  health: BatteryHealth | null;
}

function TechDataCardBody({ chemistry, voltage, health }: TechDataCardProps) {
  return (
    <div className="card flex flex-col gap-3">
      <div className="flex items-center gap-2 text-sm font-semibold">
        <Heart className="size-4 text-accent" aria-hidden />
        Datos técnicos
      </div>
      <div className="flex flex-col gap-2 text-sm">
        <TechRow label="Química" value={text(chemistry)} />
        <TechRow label="Voltaje" value={volts(voltage)} />
        <TechRow label="Fabricante" value={text(health?.manufacturer)} />
        <TechRow label="Modelo" value={text(health?.deviceName)} />
        <TechRow label="Serie" value={text(health?.serialNumber)} truncate />
      </div>
    </div>
  );
}

export const TechDataCard = memo(TechDataCardBody);
