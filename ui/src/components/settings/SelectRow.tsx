import { useId } from "react";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectRowProps {
  label: string;
  value: string;
  onChange: (value: string) => void;
  options: readonly SelectOption[];
}

export function SelectRow({ label, value, onChange, options }: SelectRowProps) {
  const id = useId();
  // A stored value that is not offered shows the first option, "—".
  const shown = options.some((o) => o.value === value) ? value : "";
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-xs text-text-muted">
        {label}
      </label>
      <select
        id={id}
        value={shown}
        onChange={(e) => onChange(e.target.value)}
        className="w-full rounded-lg border border-border bg-bg-raised px-3 py-2 text-sm text-text focus:border-accent focus:outline-none"
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}
