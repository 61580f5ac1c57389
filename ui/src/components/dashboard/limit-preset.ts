import { Leaf, Shield, Zap, type LucideIcon } from "lucide-react";

export interface LimitPreset {
  icon: LucideIcon;
  title: string;
  description: string;
  color: string;
}

export function limitPreset(n: number): LimitPreset {
  if (n <= 65) return { icon: Leaf, title: "Máx. vida", description: "Portátil siempre enchufado", color: "text-success" };
  if (n <= 85) return { icon: Shield, title: "Balance", description: "Uso diario recomendado", color: "text-accent" };
  return { icon: Zap, title: "Máx. capacidad", description: "Viajes y autonomía", color: "text-warning" };
}
