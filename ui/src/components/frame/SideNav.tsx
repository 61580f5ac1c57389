import { memo } from "react";
import { cn } from "../../lib/cn";
import { NAV_ITEMS, type TabId } from "./nav-items";

export interface SideNavProps {
  active: TabId;
  onChange: (id: TabId) => void;
}

function SideNavBody({ active, onChange }: SideNavProps) {
  return (
    <nav className="flex w-44 shrink-0 flex-col gap-1 border-r border-border bg-bg-raised/60 px-2 py-4">
      {NAV_ITEMS.map(({ id, label, icon: Icon }) => (
        <button
          key={id}
          type="button"
          aria-current={id === active ? "page" : undefined}
          onClick={() => onChange(id)}
          className={cn(
            "flex w-full items-center gap-3 rounded-lg border px-3 py-2 text-sm transition-colors",
            id === active
              ? "border-accent/20 bg-accent/10 text-accent"
              : "border-transparent text-text-muted hover:bg-bg-hover hover:text-text",
          )}
        >
          <Icon className="size-4" aria-hidden />
          {label}
        </button>
      ))}
    </nav>
  );
}

export const SideNav = memo(SideNavBody);
