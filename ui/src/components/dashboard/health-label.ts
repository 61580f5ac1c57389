export function healthLabel(percent: number): string {
  if (percent >= 90) return "Excelente";
  if (percent >= 80) return "Buena";
  if (percent >= 65) return "Aceptable";
  if (percent >= 50) return "Degradada";
  return "Crítica";
}
