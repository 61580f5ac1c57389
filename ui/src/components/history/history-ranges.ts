export interface HistoryRange {
  label: string;
  hours: number;
}

export const HISTORY_RANGES: readonly HistoryRange[] = [
  { label: "1 h", hours: 1 },
  { label: "6 h", hours: 6 },
  { label: "24 h", hours: 24 },
  { label: "7 d", hours: 168 },
];
