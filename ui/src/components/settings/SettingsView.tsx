import { useEffect, useRef, useState } from "react";
import { Bell, Power, Sparkles } from "lucide-react";
import { api } from "../../lib/api";
import { cn } from "../../lib/cn";
import { errorText } from "../../lib/ipc";
import type { AppSettings, PowerPlan } from "../../lib/types";
import { SelectRow, type SelectOption } from "./SelectRow";
import { SettingsGroup } from "./SettingsGroup";
import { SliderRow } from "./SliderRow";
import { ToggleRow } from "./ToggleRow";

const SAVED_MESSAGE_MS = 1500;

export function SettingsView() {
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [plans, setPlans] = useState<PowerPlan[]>([]);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  // Saves may overlap: a change made while one is pending builds on the record
  // asked for last, so it never undoes the other change; the shown copy takes
  // only the newest successful answer.
  const requested = useRef<AppSettings | null>(null);
  const pending = useRef(0);
  const seq = useRef(0);
  const appliedSeq = useRef(0);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    Promise.all([api.getSettings(), api.powerPlans().catch(() => [] as PowerPlan[])]).then(
      ([s, p]) => {
        if (!alive.current) return;
        setSettings(s);
        setPlans(Array.isArray(p) ? p : []);
      },
      () => {},
    );
    return () => {
      alive.current = false;
      for (const t of timers.current.splice(0)) clearTimeout(t);
    };
  }, []);

  if (!settings) {
    return (
      <div className="card">
        <p className="text-sm text-text-muted">Cargando ajustes...</p>
      </div>
    );
  }

  const update = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) => {
    const base = pending.current > 0 && requested.current ? requested.current : settings;
    const next: AppSettings = { ...base, [key]: value };
    requested.current = next;
    pending.current += 1;
    const mine = ++seq.current;
    setSaving(true);
    api.saveSettings(next).then(
      () => {
        if (!alive.current) return;
        if (mine > appliedSeq.current) {
          appliedSeq.current = mine;
          setSettings(next);
        }
        setMessage("Guardado");
        timers.current.push(setTimeout(() => setMessage(null), SAVED_MESSAGE_MS));
      },
      (e: unknown) => {
        if (!alive.current) return;
        setMessage(errorText(e));
      },
    ).finally(() => {
      pending.current -= 1;
      if (alive.current && pending.current === 0) setSaving(false);
    });
  };

  const planOptions: SelectOption[] = [
    { value: "", label: "—" },
    ...plans.map((p) => ({ value: p.guid, label: p.name })),
  ];

  return (
    <>
      <div className="flex max-w-3xl flex-col gap-5">
        <SettingsGroup icon={Bell} title="Notificaciones">
          <ToggleRow
            label="Avisar cuando la batería esté baja"
            checked={settings.notifyLowBattery}
            onChange={(v) => update("notifyLowBattery", v)}
          />
          {settings.notifyLowBattery && (
            <SliderRow
              label="Umbral de batería baja"
              value={settings.lowBatteryThreshold}
              onChange={(v) => update("lowBatteryThreshold", v)}
              min={5}
              max={50}
              step={5}
              suffix="%"
            />
          )}
          <ToggleRow
            label="Avisar al cargar completamente"
            checked={settings.notifyFullCharge}
            onChange={(v) => update("notifyFullCharge", v)}
          />
          <ToggleRow
            label="Avisar si la temperatura sube demasiado"
            checked={settings.notifyHighTemp}
            onChange={(v) => update("notifyHighTemp", v)}
          />
          {settings.notifyHighTemp && (
            <SliderRow
              label="Umbral de temperatura"
              value={settings.highTempThreshold}
              onChange={(v) => update("highTempThreshold", v)}
              min={35}
              max={60}
              step={1}
              suffix=" °C"
            />
          )}
        </SettingsGroup>

        <SettingsGroup icon={Power} title="Perfiles de energía automáticos">
          <ToggleRow
            label="Cambiar perfil al conectar/desconectar AC"
            checked={settings.autoSwitchPowerPlan}
            onChange={(v) => update("autoSwitchPowerPlan", v)}
          />
          {settings.autoSwitchPowerPlan && plans.length > 0 && (
            <div className="-mt-1 grid grid-cols-2 gap-3">
              <SelectRow
                label="Con cargador"
                value={settings.powerPlanOnAc ?? ""}
                onChange={(v) => update("powerPlanOnAc", v === "" ? null : v)}
                options={planOptions}
              />
              <SelectRow
                label="Con batería"
                value={settings.powerPlanOnBattery ?? ""}
                onChange={(v) => update("powerPlanOnBattery", v === "" ? null : v)}
                options={planOptions}
              />
            </div>
          )}
        </SettingsGroup>

        <SettingsGroup icon={Sparkles} title="Aplicación">
          <ToggleRow
            label="Iniciar con Windows"
            checked={settings.startWithWindows}
            onChange={(v) => update("startWithWindows", v)}
          />
          <ToggleRow
            label="Iniciar minimizado en la bandeja"
            checked={settings.startMinimized}
            onChange={(v) => update("startMinimized", v)}
          />
          <ToggleRow
            label="Al cerrar la ventana, minimizar a la bandeja"
            checked={settings.minimizeToTray}
            onChange={(v) => update("minimizeToTray", v)}
          />
        </SettingsGroup>
      </div>

      {message !== null && (
        <div
          role="status"
          className={cn(
            "fixed right-4 bottom-4 z-50 rounded-lg border px-3 py-2 text-xs shadow-lg",
            saving
              ? "border-border bg-bg-raised text-text-muted"
              : // The tint lies on the page colour so the controls under the box do not show through.
                "border-success/30 bg-bg bg-linear-to-b from-success/20 to-success/20 text-success",
          )}
        >
          {message}
        </div>
      )}
    </>
  );
}
