import { memo } from "react";
import { BatteryCharging, BatteryLow, Plug, type LucideIcon } from "lucide-react";
import { cn } from "../../lib/cn";
import { GREY_CHIP_CLASS } from "../frame/vendor-chip";

interface ChipLook {
  icon: LucideIcon;
  word: string;
  className: string;
}

const PLUGGED: ChipLook = { icon: Plug, word: "Enchufada", className: "border-accent/30 bg-accent/10 text-accent" };

function chipLook(state: string, onAc: boolean): ChipLook {
  switch (state) {
    case "charging":
      return { icon: BatteryCharging, word: "Cargando", className: "border-success/30 bg-success/10 text-success" };
    case "full":
    case "idle":
      return PLUGGED;
    case "discharging":
      return { icon: BatteryLow, word: "Descargando", className: "border-warning/30 bg-warning/10 text-warning" };
    case "unknown":
      return { icon: BatteryLow, word: onAc ? "Enchufada" : "Desconocido", className: GREY_CHIP_CLASS };
    default:
      return { icon: BatteryLow, word: "Desconocido", className: GREY_CHIP_CLASS };
  }
}

export interface StateChipProps {
  state: string;
  onAc: boolean;
}

function StateChipBody({ state, onAc }: StateChipProps) {
  const { icon: Icon, word, className } = chipLook(state, onAc);
  return (
    <span className={cn("chip border", className)}>
      <Icon className="size-3" aria-hidden />
      {word}
    </span>
  );
}

export const StateChip = memo(StateChipBody);
