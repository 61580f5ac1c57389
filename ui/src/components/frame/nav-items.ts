import { Activity, ChartColumn, FileText, Settings, type LucideIcon } from "lucide-react";

export type TabId = "dashboard" | "history" | "report" | "settings";

export interface NavItem {
  id: TabId;
  label: string;
  icon: LucideIcon;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: "dashboard", label: "Panel", icon: Activity },
  { id: "history", label: "Historial", icon: ChartColumn },
  { id: "report", label: "Informe", icon: FileText },
  { id: "settings", label: "Ajustes", icon: Settings },
];
