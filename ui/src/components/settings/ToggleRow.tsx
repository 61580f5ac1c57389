import { useId } from "react";
import { cn } from "../../lib/cn";

export interface ToggleRowProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

export function ToggleRow({ label, checked, onChange }: ToggleRowProps) {
  const id = useId();
  return (
    <div className="flex cursor-pointer items-center justify-between gap-4" onClick={() => onChange(!checked)}>
      <span id={id} className="text-sm text-text">
        {label}
      </span>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-labelledby={id}
        onClick={(e) => {
          e.stopPropagation();
          onChange(!checked);
        }}
        className={cn(
          // The off-state border is drawn inside the track so the knob keeps its place.
          "relative h-6 w-10 shrink-0 rounded-full transition-colors duration-150",
          checked ? "bg-accent" : "bg-bg-raised inset-ring inset-ring-border",
        )}
      >
        <span
          className={cn(
            "absolute top-0.5 left-0.5 size-5 rounded-full bg-white shadow-sm transition-transform duration-150",
            checked && "translate-x-4",
          )}
        />
      </button>
    </div>
  );
}
