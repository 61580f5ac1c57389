import { useId } from "react";

export interface SliderRowProps {
  label: string;
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step: number;
  suffix: string;
}

export function SliderRow({ label, value, onChange, min, max, step, suffix }: SliderRowProps) {
  const id = useId();
  return (
    <div className="pl-2">
      <div className="flex items-center justify-between text-xs">
        <label htmlFor={id} className="text-text-muted">
          {label}
        </label>
        <span className="font-semibold text-text tabular-nums">{`${value}${suffix}`}</span>
      </div>
      <input
        id={id}
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.target.value))}
        className="mt-2 w-full accent-accent"
      />
    </div>
  );
}
