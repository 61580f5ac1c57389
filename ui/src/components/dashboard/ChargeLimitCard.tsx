import { memo, useEffect, useRef, useState } from "react";
import { CircleAlert, KeyRound, Shield } from "lucide-react";
import { m } from "motion/react";
import { api } from "../../lib/api";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/ipc";
import type { VendorInfo } from "../../lib/types";
import { ADMIN_ERROR_PATTERN } from "./admin";
import { limitPreset } from "./limit-preset";

const DEFAULT_LIMITS = [60, 80, 100];

const LIMIT_ADVICE =
  "Limitar la carga máxima prolonga significativamente la vida útil de la batería. Se recomienda 80 % para uso diario y 60 % si el portátil está siempre enchufado.";

const ADMIN_ADVICE =
  "Los fabricantes exponen el control de carga solo a procesos elevados. Reinicia la app como administrador (solo una vez) y podrás aplicar el límite.";

export interface ChargeLimitCardProps {
  vendor: VendorInfo | null;
  onChange: () => void | Promise<void>;
}

function ChargeLimitCardBody({ vendor, onChange }: ChargeLimitCardProps) {
  const [applying, setApplying] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [elevated, setElevated] = useState<boolean | null>(null);
  // A second click can land before the disabled state is drawn.
  const busy = useRef(false);

  useEffect(() => {
    api.isElevated().then(
      (answer) => setElevated(answer === true ? true : answer === false ? false : null),
      () => {},
    );
  }, []);

  if (!vendor) {
    return (
      <div className="card lg:col-span-2">
        <p className="text-sm text-text-muted">Detectando fabricante...</p>
      </div>
    );
  }

  if (!vendor.chargeLimitSupported) {
    return (
      <div className="card flex items-start gap-3 lg:col-span-2">
        <CircleAlert className="size-5 shrink-0 text-warning" aria-hidden />
        <div>
          <div className="text-sm font-semibold">Límite de carga no soportado</div>
          <p className="text-xs text-text-muted">
            {`Tu equipo (${vendor.manufacturer || "desconocido"}) no expone control del umbral de carga por hardware. Puedes configurar avisos en Ajustes para recibir notificaciones al 80 %.`}
          </p>
        </div>
      </div>
    );
  }

  const limits = vendor.supportedLimits.length > 0 ? vendor.supportedLimits : DEFAULT_LIMITS;
  const showAdmin = elevated === false || (error !== null && ADMIN_ERROR_PATTERN.test(error));

  const apply = async (n: number) => {
    if (busy.current) return;
    busy.current = true;
    setApplying(n);
    setError(null);
    try {
      await api.setChargeLimit(n);
      void onChange();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busy.current = false;
      setApplying(null);
    }
  };

  const relaunch = () => {
    api.relaunchAsAdmin().catch((e: unknown) => setError(errorText(e)));
  };

  return (
    <div className="card flex flex-col gap-4 lg:col-span-2">
      <div className="flex items-center justify-between gap-2">
        <div className="flex items-center gap-2 text-sm font-semibold">
          <Shield className="size-4 text-accent" aria-hidden />
          Límite de carga
        </div>
        <span className="text-xs text-text-muted">
          {vendor.vendor === "lenovo" ? "Lenovo Conservation Mode" : "ASUS Battery Health"}
        </span>
      </div>
      <p className="text-xs text-text-muted">{LIMIT_ADVICE}</p>

      {showAdmin && (
        <div
          data-testid="admin-notice"
          className="flex items-center gap-3 rounded-lg border border-warning/40 bg-warning/10 p-3"
        >
          <KeyRound className="size-4 shrink-0 text-warning" aria-hidden />
          <div className="flex-1">
            <div className="text-xs font-medium text-warning">Necesita permisos de administrador</div>
            <p className="text-[11px] text-text-muted">{ADMIN_ADVICE}</p>
          </div>
          <button type="button" className="btn-ghost shrink-0 px-2.5 py-1.5 text-xs" onClick={relaunch}>
            Reiniciar como admin
          </button>
        </div>
      )}

      <div className="grid grid-cols-3 gap-2">
        {limits.map((n, i) => (
          <PresetButton
            key={`${i}-${n}`}
            n={n}
            selected={n === vendor.currentLimit}
            applyingThis={applying === n}
            disabled={applying !== null}
            onClick={() => void apply(n)}
          />
        ))}
      </div>

      {error !== null && (
        <div role="alert" className="rounded-lg border border-danger/30 bg-danger/10 px-3 py-2 text-xs text-danger">
          {error}
        </div>
      )}
    </div>
  );
}

interface PresetButtonProps {
  n: number;
  selected: boolean;
  applyingThis: boolean;
  disabled: boolean;
  onClick: () => void;
}

function PresetButton({ n, selected, applyingThis, disabled, onClick }: PresetButtonProps) {
  const preset = limitPreset(n);
  const Icon = preset.icon;
  return (
    <m.button
      type="button"
      aria-pressed={selected}
      disabled={disabled}
      onClick={onClick}
      whileTap={{ scale: 0.97 }}
      className={cn(
        "relative rounded-xl border p-3 text-left transition-colors",
        selected
          ? "border-accent/50 bg-accent/10 ring-1 ring-accent/25"
          : "border-border bg-bg-raised hover:border-border-muted hover:bg-bg-hover",
      )}
    >
      {selected && !applyingThis && (
        <span className="absolute top-2 right-2 size-2 rounded-full bg-accent shadow-[0_0_8px_var(--color-accent)]" />
      )}
      <div
        className={cn("flex items-center gap-1.5 text-xs font-semibold tracking-wide uppercase", preset.color)}
      >
        <Icon className="size-3.5" aria-hidden />
        {preset.title}
      </div>
      <div className="text-2xl font-bold">{`${n}%`}</div>
      <div className="text-[10px] text-text-muted">{preset.description}</div>
      {applyingThis && (
        <div className="absolute inset-0 flex items-center justify-center rounded-xl bg-bg/60 text-xs text-accent">
          Aplicando...
        </div>
      )}
    </m.button>
  );
}

// A battery reading arrives every few seconds; this card does not depend on it.
export const ChargeLimitCard = memo(ChargeLimitCardBody);
