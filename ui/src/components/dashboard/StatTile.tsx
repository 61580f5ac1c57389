import { memo } from "react";
import type { LucideIcon } from "lucide-react";

export interface StatTileProps {
  icon?: LucideIcon;
  label: string;
  value: string;
}

function StatTileBody({ icon: Icon, label, value }: StatTileProps) {
  return (
    <div className="rounded-lg border border-border bg-bg-raised px-3 py-2.5">
      <div className="flex items-center gap-1.5 text-[10px] font-medium tracking-wide text-text-muted uppercase">
        {Icon && <Icon className="size-3" aria-hidden />}
        {label}
      </div>
      <div className="text-lg font-semibold text-text tabular-nums">{value}</div>
    </div>
  );
}

export const StatTile = memo(StatTileBody);
