import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

export interface SettingsGroupProps {
  icon: LucideIcon;
  title: string;
  children: ReactNode;
}

export function SettingsGroup({ icon: Icon, title, children }: SettingsGroupProps) {
  return (
    <section className="card flex flex-col gap-4">
      <h2 className="flex items-center gap-2 text-sm font-semibold">
        <Icon className="size-4 text-accent" aria-hidden />
        {title}
      </h2>
      <div className="flex flex-col gap-3">{children}</div>
    </section>
  );
}
